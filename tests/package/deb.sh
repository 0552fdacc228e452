#!/usr/bin/env bash
# The Debian package: builds it (cpack in the native build), installs it into
# a scratch root with dpkg, checks its files and its systemd unit (verify,
# and a security exposure of at most 3.0), that /INSTALL writes the same
# confinement, and starts the packaged host from the packaged paths with the
# unit's environment until it answers GetStatus on loopback.
#   tests/package/deb.sh [BUILD_DIR]     (default build/native, configured)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build/native}" && pwd)
max_exposure=3.0

fail() { echo "FAIL deb: $*" >&2; exit 1; }

work=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build" -j "${CALLERID_JOBS:-2}" --target callerid-service DllOrvaneCaller callerid-package-files
rm -f build/packages/callerid-service_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=(build/packages/callerid-service_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no build/packages/callerid-service_<version>_amd64.deb"
deb=${debs[0]}
echo "deb: $deb"

# Installed into an empty root: dpkg's database there knows no other
# package (hence --force-depends), and the maintainer scripts run outside a
# chroot with DPKG_ROOT set, which they take as "leave the running system alone".
target=$work/root
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
: > "$target/var/lib/dpkg/status"
dpkg --root="$target" --force-script-chrootless --force-depends --log=/dev/null -i "$deb" \
  > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i into a scratch root"; }
grep -q '^Status: install ok installed' "$target/var/lib/dpkg/status" || fail "package not configured"

for f in usr/bin/callerid-service usr/lib/callerid-service/libDllOrvaneCaller.so \
         etc/callerid/settings.reg lib/systemd/system/callerid-service.service \
         usr/share/callerid-service/scenarios/demo.sim usr/share/doc/callerid-service/linux-service.md; do
  [ -f "$target/$f" ] || fail "missing /$f"
done
[ -x "$target/usr/bin/callerid-service" ] || fail "/usr/bin/callerid-service is not executable"
grep -qx /etc/callerid/settings.reg "$target/var/lib/dpkg/info/callerid-service.conffiles" \
  || fail "/etc/callerid/settings.reg is not a conffile (an upgrade would overwrite the admin's settings)"
# Plain UTF-8 text: readable with grep and any editor.
grep -q '^"Port"=dword:0000354f$' "$target/etc/callerid/settings.reg" || fail "settings.reg is not UTF-8 text"
dpkg-deb -f "$deb" Depends | grep -q libcurl || fail "Depends lacks the HTTP library"

unit=$target/lib/systemd/system/callerid-service.service
grep -qx 'ExecStart="/usr/bin/callerid-service"' "$unit" || fail "ExecStart is not the packaged binary"

# verify also checks that ExecStart exists, so it reads a copy whose only
# change is the executable's place in the scratch root.
mkdir -p "$work/verify"
sed "s|^ExecStart=\"/usr/bin/|ExecStart=\"$target/usr/bin/|" "$unit" > "$work/verify/callerid-service.service"
[ "$(diff "$unit" "$work/verify/callerid-service.service" | grep -c '^[<>]')" = 2 ] || fail "verify copy differs in more than ExecStart"
systemd-analyze verify "$work/verify/callerid-service.service" || fail "systemd-analyze verify"

exposure_line=$(systemd-analyze security --offline=yes "$unit" 2>&1 | grep 'Overall exposure level')
echo "deb: ${exposure_line#→ }"
exposure=$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$exposure_line")
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e + 0 <= m + 0) }' \
  || fail "exposure $exposure is above $max_exposure"

# /INSTALL writes the same unit: only ExecStart and the library path (which
# /INSTALL needs not: the library sits beside its executable) may differ.
mkdir -p "$work/units"
CALLERID_SYSTEMD_DIR="$work/units" CALLERID_REGISTRY_FILE=/etc/callerid/settings.reg \
  CALLERID_DRIVE_C=/var/lib/callerid "$build/bin/callerid-service" /INSTALL /SILENT \
  || fail "/INSTALL into a scratch unit directory"
strip_local() { grep -v -e '^ExecStart=' -e '^Environment="LD_LIBRARY_PATH=' "$1"; }
diff <(strip_local "$unit") <(strip_local "$work/units/callerid-service.service") \
  || fail "/INSTALL's unit differs from the package's"

# The host from the packaged paths, with the unit's environment: the binary
# finds the simulated library only through the unit's LD_LIBRARY_PATH (it is
# not beside the binary), reads the packaged settings (with a free port and
# no posting services), and writes into a scratch state directory.
unit_env() { sed -nE "s/^Environment=\"$1=(.*)\"$/\1/p" "$unit"; }
lib_dir=$(unit_env LD_LIBRARY_PATH)
settings=$(unit_env CALLERID_REGISTRY_FILE)
[ -n "$lib_dir" ] && [ -n "$settings" ] && [ -n "$(unit_env CALLERID_DRIVE_C)" ] \
  || fail "the unit sets LD_LIBRARY_PATH, CALLERID_REGISTRY_FILE and CALLERID_DRIVE_C"
[ -f "$target$lib_dir/libDllOrvaneCaller.so" ] || fail "no simulated library in the unit's LD_LIBRARY_PATH"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -E -e "s/^\"Port\"=dword:[0-9a-f]+$/\"Port\"=dword:$(printf %08x "$port")/" \
    -e 's/^"(CallLog|Status|CallHistory)BaseURL"=".*"$/"\1BaseURL"=""/' \
    "$target$settings" > "$work/settings.reg"
grep -q "dword:$(printf %08x "$port")" "$work/settings.reg" || fail "port not set in the settings copy"
mkdir -p "$work/state"
: > "$work/state/CallerIDLog.txt"   # its presence switches the diagnostic log on
cat > "$work/start.sim" <<'SIM'
device-connect count=8 status=33333330 serial=SIM-PACKAGE
idle 1000000
SIM
env -i PATH=/usr/bin:/bin \
  LD_LIBRARY_PATH="$target$lib_dir" CALLERID_REGISTRY_FILE="$work/settings.reg" \
  CALLERID_DRIVE_C="$work/state" CALLERID_LOCAL_ADDRESS=127.0.0.1 ORVANE_SIM_SCENARIO="$work/start.sim" \
  "$target/usr/bin/callerid-service" > "$work/host.out" 2>&1 &
host_pid=$!
url="http://127.0.0.1:$port/Dravolin/Pexar/CallerID/GetStatus"
answered=""
for _ in $(seq 100); do
  kill -0 "$host_pid" 2>/dev/null || { cat "$work/host.out"; fail "the packaged host ended"; }
  answer=$(curl -s --max-time 2 "$url" || true)
  if grep -q SIM-PACKAGE <<<"$answer"; then answered=1; break; fi
  sleep 0.1
done
[ -n "$answered" ] || { cat "$work/host.out"; echo "$answer"; fail "no GetStatus answer naming the simulated device on port $port"; }
echo "deb: packaged host answered GetStatus on 127.0.0.1:$port"
[ -s "$work/state/CallerIDLog.txt" ] || fail "no diagnostic log in the state directory"
kill "$host_pid"
wait "$host_pid" || fail "the packaged host did not stop cleanly on SIGTERM"
host_pid=""
echo "deb: passed"
