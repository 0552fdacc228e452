#!/usr/bin/env bash
# Runs the Linux host with the simulated device and its looping demo scenario.
# Installs only what the demo needs (scripts/setup.sh --demo) and builds the
# host and the device library. Stop with Ctrl-C.
#   --port N          serve on port N (default: CALLERID_DEMO_PORT, else 13647)
#   --scenario NAME   play devicesim/scenarios/NAME.sim, or a scenario file by
#                     path (default: demo)
#   --record          also start a local recording server on 127.0.0.1 and point
#                     the call-log, status and call-history URLs at it (its
#                     requests are printed to scratch/demo/recorder.log)
#   --durable         with --record: durable event delivery (CallLogDelivery 1)
#                     and signed posts under a demo key; the recorder checks
#                     each signature and listens on a fixed port (the demo
#                     port + 1) so it can be stopped and started again
#   CALLERID_DEMO_DIR  scratch folder (default: scratch/demo in the repository)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--port N] [--scenario NAME|FILE] [--record [--durable]]

  --port N          serve the monitor page and the REST methods on port N
                    (default: $CALLERID_DEMO_PORT, else 13647)
  --scenario NAME   the simulated box's script: devicesim/scenarios/NAME.sim
                    or a file (default: demo; "retries" plays a box that
                    needs a moment after connecting)
  --record          also run a local recording server and point the call-log,
                    status and call-history posts at it
  --durable         with --record: durable event delivery and signed posts
                    (demo key "demo-signing-key"); the recorder listens on
                    port N+1 and prints "signature: ok" under each event post.
                    Stop it and start it again with the command run.sh prints:
                    the events made meanwhile arrive once it is back.
  CALLERID_DEMO_DIR scratch folder (default: scratch/demo)

What the diagnostic log shows: with the demo scenario every step of the
device connect says OK. With --scenario retries it shows five
"Service Get_Line_NO Error" lines and one "Service GetLineStatus Error : Not Found"
before the OK lines: the host retrying a box that is slow to answer after it
connects, as real boxes are. That is the retry path working, not a fault.
TEXT
}

record=0
durable=0
port=${CALLERID_DEMO_PORT:-13647}
scenario=demo
while [ $# -gt 0 ]; do
  case "$1" in
    --record) record=1 ;;
    --durable) durable=1 ;;
    --port)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      port=$2; shift ;;
    --port=*) port=${1#--port=} ;;
    --scenario)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      scenario=$2; shift ;;
    --scenario=*) scenario=${1#--scenario=} ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

# The host takes the port from the settings as a 16-bit number: anything else
# would quietly become another port.
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$((10#$port))" -lt 1 ] || [ "$((10#$port))" -gt 65535 ]; then
  echo "run.sh: the port must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi
port=$((10#$port))
if [ "$durable" = 1 ] && [ "$record" != 1 ]; then
  echo "run.sh: --durable needs --record (the recorder is the call-log service it delivers to)" >&2
  exit 2
fi
if [ "$durable" = 1 ] && [ "$port" = 65535 ]; then
  echo "run.sh: with --durable the recorder takes port N+1; choose a port below 65535" >&2
  exit 2
fi

case "$scenario" in
  */*|*.sim) scenario_file=$scenario ;;
  *) scenario_file=$root/devicesim/scenarios/$scenario.sim ;;
esac
if [ ! -f "$scenario_file" ]; then
  echo "run.sh: no scenario $scenario_file; shipped ones: $(cd devicesim/scenarios && ls ./*.sim | sed 's|^\./||; s|\.sim$||' | tr '\n' ' ')" >&2
  exit 2
fi
scenario_file=$(cd "$(dirname "$scenario_file")" && pwd)/$(basename "$scenario_file")

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_taken() {
  echo "run.sh: port $port is already in use (another demo or program listens on it)." >&2
  echo "        Stop that program, or choose another port:" >&2
  echo "          scripts/run.sh --port $((port == 65535 ? port - 1 : port + 1))   or   CALLERID_DEMO_PORT=$((port == 65535 ? port - 1 : port + 1)) scripts/run.sh" >&2
  exit 1
}
# Checked before the build, which takes a while on a fresh clone.
listening "$port" && port_taken
if [ "$durable" = 1 ] && listening "$((port + 1))"; then
  echo "run.sh: port $((port + 1)) (the recorder's with --durable) is already in use; choose another --port" >&2
  exit 1
fi

scripts/setup.sh --demo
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
demo_key=demo-signing-key
if [ "$record" = 1 ]; then
  port_file="$demo/recorder.port"
  rm -f "$port_file"
  recorder_args=(--port-file "$port_file")
  [ "$durable" = 1 ] && recorder_args+=(--port "$((port + 1))" --key "$demo_key")
  python3 scripts/recorder.py "${recorder_args[@]}" >"$demo/recorder.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  [ -s "$port_file" ] || { echo "run.sh: the recorder did not start; see $demo/recorder.log" >&2; exit 1; }
  rport=$(cat "$port_file")
  urls=$(printf '"CallLogBaseURL"="http://127.0.0.1:%s"\r\n"CallLogResource"="events"\r\n"StatusBaseURL"="http://127.0.0.1:%s"\r\n"StatusResource"="status"\r\n"StatusInterval"=dword:00000005\r\n"CallHistoryBaseURL"="http://127.0.0.1:%s"\r\n"CallHistoryResource"="history"\r\n"CallHistoryInterval"=dword:0000000a\r\n' "$rport" "$rport" "$rport")
  if [ "$durable" = 1 ]; then
    # $urls lost its last line feed to the command substitution above.
    printf -v durable_values '\n"CallLogDelivery"=dword:00000001\r\n"CallLogSigningKey"="%s"\r' "$demo_key"
    urls+=$durable_values
  fi
fi

printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"Port"=dword:%08x\r\n"CallHistoryFilePath"="c:\\\\CallHistory.json"\r\n%s' "$port" "$urls" > "$demo/settings.reg"

echo "demo folder:     $demo"
echo "settings:        $demo/settings.reg"
echo "scenario:        $scenario_file"
echo "diagnostic log:  $demo/drive_c/CallerIDLog.txt"
echo "history file:    $demo/drive_c/CallHistory.json"
[ "$record" = 1 ] && echo "recorded posts:  $demo/recorder.log"
if [ "$durable" = 1 ]; then
  echo "durable mode:    outbox journal $demo/drive_c/CallLogOutbox.journal, signing key $demo_key"
  echo "                 to stop the call log for a while: kill the recorder (pid ${pids[0]}), then start it again:"
  echo "                 python3 scripts/recorder.py --port $rport --key $demo_key >>$demo/recorder.log 2>&1 &"
  echo "                 (a recorder started by hand is yours to stop when the demo ends)"
fi
if [ "$(basename "$scenario_file")" = retries.sim ]; then
  echo "note:            the log's five \"Get_Line_NO Error\" lines and \"GetLineStatus Error : Not Found\""
  echo "                 are this scenario's slow box: the retry path working, not a fault"
fi

CALLERID_REGISTRY_FILE="$demo/settings.reg" \
CALLERID_DRIVE_C="$demo/drive_c" \
CALLERID_LOCAL_ADDRESS=127.0.0.1 \
ORVANE_SIM_SCENARIO="$scenario_file" \
  build/native/bin/callerid-service &
host=$!
pids+=($host)

# The URL is printed once the host really serves it; a host that ends first
# (the port taken meanwhile, a bad setting) has said why on stderr.
for _ in $(seq 100); do
  if ! kill -0 "$host" 2>/dev/null; then
    status=0
    wait "$host" || status=$?
    listening "$port" && port_taken
    echo "run.sh: the host ended at its start (exit $status); its reason is above" >&2
    exit 1
  fi
  listening "$port" && break
  sleep 0.1
done
if ! listening "$port"; then
  echo "run.sh: the host is not answering on port $port after 10 s; see $demo/drive_c/CallerIDLog.txt" >&2
  exit 1
fi
echo "monitor page:    http://127.0.0.1:$port/   (Ctrl-C stops)"
echo "REST methods:    http://127.0.0.1:$port/Dravolin/Pexar/CallerID/GetStatus"
echo "                 http://127.0.0.1:$port/Dravolin/Pexar/CallerID/GetCallHistory"
wait "$host"
