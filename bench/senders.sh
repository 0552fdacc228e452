#!/usr/bin/env bash
# The Linux host under a call-log service that accepts connections and never
# answers, with the simulated device reporting an event at every poll (the
# host's fastest, about ten a second): once a second, the host's open
# descriptors (/proc/<pid>/fd), its threads (/proc/<pid>/task) and whether
# GetStatus answers within 2 s. With the bound on event senders the counts
# level off; without it they grow by one sender per event until the
# descriptor limit stops the local interface.
#
#   bench/senders.sh BUILD_DIR [--duration S] [--timeout S] [--nofile N]
#
#   --duration  how long the events come (default 30 s)
#   --timeout   CallLogTimeout, 1..60 (default 60)
#   --nofile    soft descriptor limit the host is started with, as a shell
#               would (default 1024; a host that raises its own limit
#               ignores it)
# Builds nothing (targets callerid-service and DllOrvaneCaller). Not run by
# scripts/test.sh. All traffic stays on 127.0.0.1; the run is bounded by
# --duration and the script stops what it started, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 BUILD_DIR [--duration S] [--timeout S] [--nofile N]" >&2; exit 2; }
[[ $# -ge 1 ]] || usage
BUILD_DIR=$(realpath "$1"); shift
DURATION=30
TIMEOUT=60
NOFILE=1024
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --nofile) NOFILE=$2; shift 2 ;;
    *) usage ;;
  esac
done
HOST_BIN=$BUILD_DIR/bin/callerid-service
[[ -x $HOST_BIN ]] || { echo "missing $HOST_BIN (build the targets callerid-service and DllOrvaneCaller)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

WORK=$(mktemp -d /tmp/callerid-senders.XXXXXX)
HOST_PID=""
SILENT_PID=""
stop_pid() { [[ -n $1 ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }
cleanup() {
  stop_pid "$HOST_PID"; stop_pid "$SILENT_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The silent call-log service: listens, never accepts; the system completes
# each connection and the request waits there unread.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    time.sleep(3600)
' "$WORK/calllog.port" &
SILENT_PID=$!
for _ in $(seq 100); do [[ -s $WORK/calllog.port ]] && break; sleep 0.05; done
CALLLOG_PORT=$(cat "$WORK/calllog.port")

cat > "$WORK/events.sim" <<'EOF'
device-connect count=8 status=33333333 serial=SIM-SENDERS-0001
idle 16
repeat
  line-disconnect 1
  line-connect 1
end
EOF
PORT=$(free_port)
mkdir -p "$WORK/drive_c"
: > "$WORK/drive_c/CallerIDLog.txt"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"Port"=dword:%08x\r\n"CallLogBaseURL"="http://127.0.0.1:%s/"\r\n"CallLogResource"="EVENTS"\r\n"CallLogTimeout"=dword:%08x\r\n' \
  "$PORT" "$CALLLOG_PORT" "$TIMEOUT" > "$WORK/settings.reg"

(
  ulimit -Sn "$NOFILE"
  exec env CALLERID_REGISTRY_FILE="$WORK/settings.reg" CALLERID_DRIVE_C="$WORK/drive_c" \
    CALLERID_LOCAL_ADDRESS=127.0.0.1 ORVANE_SIM_SCENARIO="$WORK/events.sim" "$HOST_BIN"
) > "$WORK/host.out" 2>&1 &
HOST_PID=$!

STATUS_URL="http://127.0.0.1:$PORT/Dravolin/Pexar/CallerID/GetStatus"
for _ in $(seq 100); do curl -s -m 1 "$STATUS_URL" | grep -q SIM-SENDERS && break; sleep 0.1; done

count() { ls "/proc/$HOST_PID/$1" 2>/dev/null | wc -l; }
limit=$(awk '/^Max open files/ {print $4}' "/proc/$HOST_PID/limits")
echo "host $HOST_BIN, pid $HOST_PID, soft descriptor limit $limit, CallLogTimeout $TIMEOUT s"
printf '%4s %12s %8s %10s\n' "s" "descriptors" "threads" "GetStatus"
unanswered=0
max_fd=0
max_task=0
for t in $(seq 1 "$DURATION"); do
  sleep 1
  kill -0 "$HOST_PID" 2>/dev/null || { echo "the host has ended"; break; }
  fd=$(count fd); task=$(count task)
  if curl -s -m 2 "$STATUS_URL" | grep -q SIM-SENDERS; then ok=yes; else ok=NO; unanswered=$((unanswered + 1)); fi
  (( fd > max_fd )) && max_fd=$fd
  (( task > max_task )) && max_task=$task
  printf '%4d %12d %8d %10s\n' "$t" "$fd" "$task" "$ok"
done
events=$(grep -c -e 'Service GetLineDisconnect OK :' -e 'Service GetLineConnect OK :' "$WORK/drive_c/CallerIDLog.txt" || true)
dropped=$(grep -c 'Service EventThread Queue Full' "$WORK/drive_c/CallerIDLog.txt" || true)
echo "events $events in ${DURATION} s; descriptors at most $max_fd, threads at most $max_task;" \
     "GetStatus unanswered $unanswered times; records dropped $dropped"
