#!/usr/bin/env bash
# Runs the Linux host with the simulated device and its looping demo scenario.
# Monitor page: http://127.0.0.1:13647/   Stop with Ctrl-C.
#   --record   also start a local recording server on 127.0.0.1 and point the
#              call-log, status and call-history URLs at it (its requests are
#              printed to scratch/demo/recorder.log)
#   CALLERID_DEMO_DIR  scratch folder (default: scratch/demo in the repository)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
record=0
for arg in "$@"; do
  case "$arg" in
    --record) record=1 ;;
    *) echo "usage: scripts/run.sh [--record]" >&2; exit 2 ;;
  esac
done

CALLERID_SETUP_MINIMAL=1 scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "${CALLERID_JOBS:-2}" --target callerid-service DllOrvaneCaller

demo=${CALLERID_DEMO_DIR:-$root/scratch/demo}
mkdir -p "$demo/drive_c"
: > "$demo/drive_c/CallerIDLog.txt"          # its presence switches the diagnostic log on
[ -f "$demo/drive_c/CallHistory.json" ] || : > "$demo/drive_c/CallHistory.json"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

urls=""
if [ "$record" = 1 ]; then
  port_file="$demo/recorder.port"
  rm -f "$port_file"
  python3 scripts/recorder.py --port-file "$port_file" >"$demo/recorder.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  rport=$(cat "$port_file")
  urls=$(printf '"CallLogBaseURL"="http://127.0.0.1:%s"\r\n"CallLogResource"="events"\r\n"StatusBaseURL"="http://127.0.0.1:%s"\r\n"StatusResource"="status"\r\n"StatusInterval"=dword:00000005\r\n"CallHistoryBaseURL"="http://127.0.0.1:%s"\r\n"CallHistoryResource"="history"\r\n"CallHistoryInterval"=dword:0000000a\r\n' "$rport" "$rport" "$rport")
fi

printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"Port"=dword:0000354f\r\n"CallHistoryFilePath"="c:\\\\CallHistory.json"\r\n%s' "$urls" > "$demo/settings.reg"

echo "demo folder:     $demo"
echo "settings:        $demo/settings.reg"
echo "diagnostic log:  $demo/drive_c/CallerIDLog.txt"
echo "history file:    $demo/drive_c/CallHistory.json"
[ "$record" = 1 ] && echo "recorded posts:  $demo/recorder.log"
echo "monitor page:    http://127.0.0.1:13647/   (Ctrl-C stops)"

CALLERID_REGISTRY_FILE="$demo/settings.reg" \
CALLERID_DRIVE_C="$demo/drive_c" \
CALLERID_LOCAL_ADDRESS=127.0.0.1 \
ORVANE_SIM_SCENARIO="$root/devicesim/scenarios/demo.sim" \
  build/native/bin/callerid-service &
pids+=($!)
wait "${pids[-1]}"
