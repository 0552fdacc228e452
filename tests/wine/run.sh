#!/usr/bin/env bash
# End-to-end run of the Windows build under Wine: installs, drives and removes
# CallerIDService.exe through Wine's service control manager in a fresh
# prefix and checks what it serves and sends, on 127.0.0.1 only.
#   tests/wine/run.sh <windows-build-dir>     (e.g. build/windows)
# Needs wine (32-bit), python3 and the cross-built bin/CallerIDService.exe,
# bin/DllOrvaneCaller.dll and bin/svcctl.exe. The first run initialises a
# template prefix under the build directory (about 15 s); later runs copy it.
# CALLERID_WINE_KEEP=1 keeps the scratch prefix for a look afterwards.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <windows-build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# The whole run is bounded; TERM lets the script end its wineserver first.
exec timeout --signal=TERM --kill-after=60 900 python3 "$here/e2e.py" "$1"
