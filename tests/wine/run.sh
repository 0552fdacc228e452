#!/usr/bin/env bash
# End-to-end run of the Windows build under Wine: installs, drives and removes
# CallerIDService.exe through Wine's service control manager in a fresh
# prefix and checks what it serves and sends, on 127.0.0.1 only.
#   tests/wine/run.sh <windows-build-dir> [--load-only]
# Needs wine (32-bit), python3 and the cross-built bin/CallerIDService.exe,
# bin/DllOrvaneCaller.dll, bin/svcctl.exe and bin/hmaccheck.exe. The first run initialises a
# template prefix under the build directory (about 15 s); later runs copy it.
# CALLERID_WINE_KEEP=1 keeps the scratch prefix for a look afterwards.
# Then, when build/packages holds the installer, its silent install and
# uninstall round trip (tests/wine/installer.py).
#
# As root, the run happens in a network namespace of its own whose only
# Ethernet-type interface carries a loopback-range address: the service
# takes it as its own address, so the monitor page (which polls that
# address) can be opened in a browser with nothing leaving the namespace.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <windows-build-dir> [--load-only]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ "${CALLERID_WINE_NETNS:-0}" != 1 ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- env CALLERID_WINE_NETNS=1 bash -c '
    set -e
    ip link set lo up
    ip link add eth0 type veth peer name eth1
    ip addr add 127.0.0.2/32 dev eth0
    ip link set eth0 up
    ip link set eth1 up
    exec "$0" "$@"' "$0" "$@"
fi
# The whole run is bounded; TERM lets the script end its wineserver first.
rc=0
timeout --signal=TERM --kill-after=60 1200 python3 "$here/e2e.py" "$@" || rc=$?
# The installer's round trip, in a prefix of its own, when the packages are
# built (scripts/package-windows.sh).
case " $* " in *" --load-only "*) exit $rc ;; esac
setup=$(ls "$1"/../packages/CallerIDService-*-setup.exe 2>/dev/null | tail -n 1 || true)
if [ -n "$setup" ]; then
  timeout --signal=TERM --kill-after=30 300 python3 "$here/installer.py" "$1" "$setup" || rc=$?
else
  echo "# installer round trip skipped: no $1/../packages/CallerIDService-*-setup.exe (scripts/package-windows.sh)"
fi
exit $rc
