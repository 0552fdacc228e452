#!/usr/bin/env bash
# GetStatus of the Windows executable under Wine against Wine's floor: how
# much of the gap to the Linux host is Wine's and how much is ours.
#
#   bench/wine-http.sh WINDOWS_BUILD_DIR [--linux NATIVE_BUILD_DIR] [--duration S]
#                      [--rounds N] [--concurrency "8 64"] [--scenario FILE]
#                      [--floor-mode accept|handoff|thread] [--floor-threads N]
#
# e.g. bench/wine-http.sh build/windows --linux build/native --duration 10 --rounds 3
#
# Builds nothing: the windows preset builds what it needs into
# WINDOWS_BUILD_DIR/bin (CallerIDService.exe, DllOrvaneCaller.dll, svcctl.exe,
# winsock_floor.exe); --linux needs bin/callerid-service and bench/http_floor
# of a native build.
#
# In a scratch copy of the Wine end-to-end run's template prefix (made under
# WINDOWS_BUILD_DIR on first use, about 15 s), CallerIDService.exe is
# installed and started as a service with the simulated device playing
# --scenario (default devicesim/scenarios/demo.sim), and winsock_floor.exe
# (bench/winsock_floor.cpp: blocking accept, read the request head, write the
# service's own captured GetStatus answer, close) runs beside it as a console
# program. wrk measures both with "Connection: close" at each concurrency in
# alternating rounds and prints the medians and the ratio service/floor;
# with --linux, the Linux host and its floor (bench/http_floor) too, in the
# same rounds.
#
# A server that stops answering (checked by a lone GetStatus with a 3 s
# limit after each of its runs) is reported as "stopped", with what wrk saw,
# and not measured again; the script then exits with 3 (1 when the set-up
# failed, 0 when every server answered throughout). Needs wine, wrk and
# python3. All traffic stays on 127.0.0.1; every wrk run is bounded by
# --duration, the whole run by a timeout; the scratch prefix, its wineserver
# and everything the run started are ended and removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Generous: set-up about 30 s, each wrk run --duration plus a probe.
exec timeout --signal=TERM --kill-after=60 3600 python3 "$here/wine_http.py" "$@"
