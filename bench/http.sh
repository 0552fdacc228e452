#!/usr/bin/env bash
# Throughput and latency of GetStatus with a new connection per request,
# against nginx serving the same bytes with the same headers and against the
# floor (BUILD_DIR/bench/http_floor: one epoll loop per core that accepts,
# reads the request head, writes our captured answer byte for byte and
# closes), all three measured alternately in the same run; then our resident
# memory (idle and under load) and CPU use while idle.
#
#   bench/http.sh BUILD_DIR [--host [--scenario FILE]] [--baseline OTHER_BUILD_DIR]
#                 [--duration S] [--rounds N] [--concurrency "1 8 64 256"] [--idle S]
#                 [--floor-mode reuseport|exclusive] [--floor-threads N]
#
# Builds nothing (the native preset builds http_floor with the rest). By
# default the server under test is the web library alone,
# BUILD_DIR/web/callerid_web_testserver (any build with tests on; use a
# Release or RelWithDebInfo build for numbers).
#   --host      measures the Linux host instead, BUILD_DIR/bin/callerid-service
#               with the simulated device (target callerid-service and
#               DllOrvaneCaller): under load it plays --scenario (default
#               devicesim/scenarios/demo.sim); idle memory and CPU are taken
#               afterwards from a fresh host whose box connects and then stays
#               quiet (bench/quiet.sim).
#   --baseline  also runs the test server of another build in the same
#               alternating rounds (before/after comparisons of a change).
#   --floor-mode, --floor-threads  how the floor's loops share the port
#               (bench/http_floor.cpp): an SO_REUSEPORT listener per loop
#               (default) or one listener shared with EPOLLEXCLUSIVE; how many
#               loops (default two per core, the faster here).
# Needs wrk and nginx. All traffic stays on 127.0.0.1; every run is bounded
# by --duration and the script stops what it started, by PID.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: $0 BUILD_DIR [--host [--scenario FILE]] [--baseline OTHER_BUILD_DIR] [--duration S] [--rounds N]" \
       "[--concurrency \"1 8 64 256\"] [--idle S] [--floor-mode reuseport|exclusive] [--floor-threads N]" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
BUILD_DIR=$1; shift
DURATION=10
ROUNDS=3
CONCURRENCY="1 8 64 256"
IDLE=30
HOST=0
SCENARIO=$ROOT/devicesim/scenarios/demo.sim
BASELINE_DIR=""
FLOOR_MODE=reuseport
FLOOR_THREADS=$((2 * $(nproc)))
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --concurrency) CONCURRENCY=$2; shift 2 ;;
    --idle) IDLE=$2; shift 2 ;;
    --host) HOST=1; shift ;;
    --scenario) SCENARIO=$(realpath "$2"); shift 2 ;;
    --baseline) BASELINE_DIR=$2; shift 2 ;;
    --floor-mode) FLOOR_MODE=$2; shift 2 ;;
    --floor-threads) FLOOR_THREADS=$2; shift 2 ;;
    *) usage ;;
  esac
done

TEST_SERVER=$BUILD_DIR/web/callerid_web_testserver
HOST_BIN=$BUILD_DIR/bin/callerid-service
FLOOR_BIN=$BUILD_DIR/bench/http_floor
[[ -x $FLOOR_BIN ]] || { echo "missing $FLOOR_BIN (build the target http_floor)" >&2; exit 2; }
if (( HOST )); then
  [[ -x $HOST_BIN ]] || { echo "missing $HOST_BIN (build the targets callerid-service and DllOrvaneCaller)" >&2; exit 2; }
  [[ -f $SCENARIO ]] || { echo "missing scenario $SCENARIO" >&2; exit 2; }
else
  [[ -x $TEST_SERVER ]] || { echo "missing $TEST_SERVER (build the target callerid_web_testserver)" >&2; exit 2; }
fi
BASE_SERVER=""
if [[ -n $BASELINE_DIR ]]; then
  BASE_SERVER=$BASELINE_DIR/web/callerid_web_testserver
  [[ -x $BASE_SERVER ]] || { echo "missing $BASE_SERVER" >&2; exit 2; }
fi
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/callerid-bench.XXXXXX)
chmod 755 "$WORK"
OUR_PID=""
BASE_PID=""
NGINX_PID=""
FLOOR_PID=""
stop_pid() { [[ -n $1 ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }
cleanup() {
  stop_pid "$OUR_PID"; stop_pid "$BASE_PID"; stop_pid "$NGINX_PID"; stop_pid "$FLOOR_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

ulimit -n 20000 2>/dev/null || true

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A status text of the size the service publishes for a connected box with
# eight lines (about 1.5 KB).
status_text() {
  local lines="" n
  for n in 1 2 3 4 5 6 7 8; do
    lines+=",\"Line$n\":{\"Code\":3,\"Status\":\"Idle\",\"ID\":\"0\",\"Number\":\"\",\"Date\":\"04\\/03\\/2026 00:00:00\",\"Sent\":0}"
  done
  printf '{"Service":{"Code":1,"Description":"OK","Version":1,"IP":"127.0.0.1","Port":13647},"Device":{"Code":1,"Description":"Connected","LineCount":8,"Serial":"SIM-0001","Firmware":"1.0","Index":0,"Model":" "}%s}' "$lines"
}

# Starts a test server binary on a free port; sets STARTED_PID and STARTED_PORT.
start_test_server() {
  local bin=$1 log=$2
  STARTED_PORT=$(free_port)
  "$bin" --port "$STARTED_PORT" --status "$(status_text)" --local-address 127.0.0.1 > "$log" 2>&1 &
  STARTED_PID=$!
  for _ in $(seq 100); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "listening on" "$log" || { echo "$bin did not start:"; cat "$log"; exit 1; }
}

# Starts the Linux host with the simulated device playing scenario $1, in a
# scratch folder $2 of its own; waits until GetStatus shows a connected box.
start_host() {
  local scenario=$1 dir=$2
  mkdir -p "$dir/drive_c"
  : > "$dir/drive_c/CallHistory.json"
  STARTED_PORT=$(free_port)
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"Port"=dword:%08x\r\n"CallHistoryFilePath"="c:\\\\CallHistory.json"\r\n' \
    "$STARTED_PORT" > "$dir/settings.reg"
  CALLERID_REGISTRY_FILE="$dir/settings.reg" CALLERID_DRIVE_C="$dir/drive_c" CALLERID_LOCAL_ADDRESS=127.0.0.1 \
    ORVANE_SIM_SCENARIO="$scenario" "$HOST_BIN" > "$dir/host.out" 2>&1 &
  STARTED_PID=$!
  for _ in $(seq 200); do
    curl -s "http://127.0.0.1:$STARTED_PORT$PATH_REST" 2>/dev/null | grep -q 'Connected' && return 0
    sleep 0.05
  done
  echo "the host did not come up with a connected box:"; cat "$dir/host.out"; curl -s "http://127.0.0.1:$STARTED_PORT$PATH_REST"; exit 1
}

PATH_REST=/Dravolin/Pexar/CallerID/GetStatus
if (( HOST )); then
  start_host "$SCENARIO" "$WORK/host-load"
  SERVER_NAME="the Linux host callerid-service with the simulated device ($(basename "$SCENARIO"))"
else
  start_test_server "$TEST_SERVER" "$WORK/server.out"
  SERVER_NAME="tests/browser test server (the web library alone)"
fi
OUR_PID=$STARTED_PID
OUR_PORT=$STARTED_PORT
if [[ -n $BASE_SERVER ]]; then
  start_test_server "$BASE_SERVER" "$WORK/baseline.out"
  BASE_PID=$STARTED_PID
  BASE_PORT=$STARTED_PORT
fi

# nginx serves exactly our body with our headers (the session id in Pragma
# varies per request; nginx sends one of the same length).
curl -s "http://127.0.0.1:$OUR_PORT$PATH_REST" > "$WORK/body.json"
[[ -s $WORK/body.json ]] || { echo "GetStatus gave no body"; exit 1; }
NGINX_PORT=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server_tokens off;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location = $PATH_REST {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, POST, PUT, DELETE, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With" always;
      add_header Pragma "dssession=123456.123456.123456,dssessionexpires=1500" always;
      alias $WORK/body.json;
    }
  }
}
CONF
mkdir -p "$WORK/logs"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT$PATH_REST" && break; sleep 0.05; done
cmp -s "$WORK/body.json" <(curl -s "http://127.0.0.1:$NGINX_PORT$PATH_REST") || { echo "nginx does not serve the same body"; exit 1; }

# The floor writes one whole answer of ours, as it came off the wire: status
# line, headers (a Date of the same length, a session id in Pragma) and body.
python3 - "$OUR_PORT" "$PATH_REST" > "$WORK/answer.bin" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(f"GET {sys.argv[2]} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
sys.stdout.buffer.write(answer)
PY
head -c 15 "$WORK/answer.bin" | grep -q '^HTTP/1.1 200 ' || { echo "GetStatus did not answer 200:"; head -c 300 "$WORK/answer.bin"; exit 1; }
FLOOR_PORT=$(free_port)
"$FLOOR_BIN" --port "$FLOOR_PORT" --answer "$WORK/answer.bin" --mode "$FLOOR_MODE" --threads "$FLOOR_THREADS" > "$WORK/floor.out" 2>&1 &
FLOOR_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$WORK/floor.out" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$WORK/floor.out" || { echo "the floor server did not start:"; cat "$WORK/floor.out"; exit 1; }
cmp -s "$WORK/body.json" <(curl -s "http://127.0.0.1:$FLOOR_PORT$PATH_REST") || { echo "the floor does not serve the same body"; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

to_ms() {  # wrk latency text (123.45us, 1.23ms, 1.02s) -> ms
  awk -v v="$1" 'BEGIN {
    n = v + 0;
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000;
    printf "%.3f", n }'
}

# One wrk run: prints "req_per_s p50_ms p99_ms errors".
run_wrk() {
  local port=$1 conns=$2 out threads=2
  (( conns < 2 )) && threads=1  # wrk needs a connection per thread
  out=$(timeout $((DURATION + 30)) wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency -H 'Connection: close' \
        "http://127.0.0.1:$port$PATH_REST" 2>&1) || true
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {print $0}' <<<"$out" | sed 's/^ *Socket errors: //; s/ /_/g')
  echo "${rps:-0} $(to_ms "${p50:-0ms}") $(to_ms "${p99:-0ms}") ${errors:-none}"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print a[int((NR + 1) / 2)]}'; }

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

echo "HTTP benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores"
echo "server under test: $SERVER_NAME, port $OUR_PORT"
echo "peer: nginx $("$NGINX" -v 2>&1 | sed 's/.*\///'), worker_processes auto"
echo "floor: $(sed 's/^listening on [^,]*, //' "$WORK/floor.out") (bench/http_floor), port $FLOOR_PORT"
[[ -n $BASE_SERVER ]] && echo "baseline: $BASE_SERVER, port $BASE_PORT"
echo "request: GET $PATH_REST, Connection: close, body $(stat -c %s "$WORK/body.json") bytes," \
     "whole answer $(stat -c %s "$WORK/answer.bin") bytes;"
echo "  wrk -t2 (-t1 at one connection), ${DURATION}s per run, $ROUNDS alternating rounds, medians shown"
echo
IDLE_RSS=$(rss_kb "$OUR_PID")

# Column of one server's medians: "req_per_s p50 p99".
medians() {
  echo "$(cut -d' ' -f1 "$1" | median) $(cut -d' ' -f2 "$1" | median) $(cut -d' ' -f3 "$1" | median)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

header=$(printf '%-6s %10s %10s %10s %8s %8s | %8s %8s %8s %8s %8s %8s | %6s' conns our_req/s nginx_req/s floor_req/s \
  ratio ours/flr our_p50 ngx_p50 flr_p50 our_p99 ngx_p99 flr_p99 p50x)
[[ -n $BASE_SERVER ]] && header+=$(printf ' | %12s %8s %9s %9s' base_req/s ratio base_p50 base_p99)
echo "$header $(printf '%8s' errors)"
for c in $CONCURRENCY; do
  : > "$WORK/ours"; : > "$WORK/theirs"; : > "$WORK/floor"; : > "$WORK/base"
  for _ in $(seq "$ROUNDS"); do
    run_wrk "$OUR_PORT" "$c" >> "$WORK/ours"
    run_wrk "$NGINX_PORT" "$c" >> "$WORK/theirs"
    run_wrk "$FLOOR_PORT" "$c" >> "$WORK/floor"
    [[ -n $BASE_SERVER ]] && run_wrk "$BASE_PORT" "$c" >> "$WORK/base"
  done
  read -r o_rps o_p50 o_p99 < <(medians "$WORK/ours")
  read -r n_rps n_p50 n_p99 < <(medians "$WORK/theirs")
  read -r f_rps f_p50 f_p99 < <(medians "$WORK/floor")
  errs=$(cut -d' ' -f4 "$WORK/ours" | sort -u | paste -sd';')
  line=$(printf '%-6s %10.0f %10.0f %10.0f %8s %8s | %8s %8s %8s %8s %8s %8s | %6s' "$c" "$o_rps" "$n_rps" "$f_rps" \
    "$(ratio "$o_rps" "$n_rps")" "$(ratio "$o_rps" "$f_rps")" \
    "$o_p50" "$n_p50" "$f_p50" "$o_p99" "$n_p99" "$f_p99" "$(ratio "$o_p50" "$n_p50")")
  if [[ -n $BASE_SERVER ]]; then
    read -r b_rps b_p50 b_p99 < <(medians "$WORK/base")
    line+=$(printf ' | %12.0f %8s %9s %9s' "$b_rps" "$(ratio "$b_rps" "$n_rps")" "$b_p50" "$b_p99")
  fi
  echo "$line $(printf '%8s' "$errs")"
done
echo "(ratio = requests per second over nginx's; ours/flr = over the floor's, the most this machine"
echo " gives with a connection per request; p50x = our/nginx median latency; latencies in ms;"
echo " errors = wrk's socket errors against the server under test)"
echo

# Memory under load: the peak while a 64-connection run goes on.
LOAD_RSS=0
timeout $((DURATION + 30)) wrk -t2 -c64 -d"${DURATION}s" -H 'Connection: close' "http://127.0.0.1:$OUR_PORT$PATH_REST" > /dev/null 2>&1 &
WRK_PID=$!
while kill -0 "$WRK_PID" 2>/dev/null; do
  r=$(rss_kb "$OUR_PID"); (( r > LOAD_RSS )) && LOAD_RSS=$r
  sleep 0.2
done
wait "$WRK_PID" 2>/dev/null || true
AFTER_RSS=$(rss_kb "$OUR_PID")
PEAK_RSS=$(hwm_kb "$OUR_PID")

if (( HOST )); then
  # Idle figures from a fresh host whose box connects and then stays quiet:
  # what a service with eight silent lines costs all day.
  echo "resident memory under load (c=64): up to $(mib "$LOAD_RSS"), after load $(mib "$AFTER_RSS"), peak $(mib "$PEAK_RSS")"
  stop_pid "$OUR_PID"; OUR_PID=""
  start_host "$ROOT/bench/quiet.sim" "$WORK/host-quiet"
  OUR_PID=$STARTED_PID
  sleep 5
  echo "quiet host (bench/quiet.sim): resident memory $(mib "$(rss_kb "$OUR_PID")") after 5 s"
else
  echo "resident memory: idle at start $(mib "$IDLE_RSS"), under load (c=64) up to $(mib "$LOAD_RSS")," \
       "after load $(mib "$AFTER_RSS"), peak $(mib "$PEAK_RSS")"
  # (The test server's main thread sleeps in sigwait; what is measured is
  # the server's own.)
  sleep 2
fi

# CPU while idle: nothing connects.
HZ=$(getconf CLK_TCK)
T0=$(cpu_ticks "$OUR_PID")
sleep "$IDLE"
T1=$(cpu_ticks "$OUR_PID")
awk -v t=$((T1 - T0)) -v hz="$HZ" -v s="$IDLE" \
  'BEGIN {printf "CPU while idle over %ds: %.3f%% of one core (%d ticks)\n", s, 100 * t / hz / s, t}'
(( HOST )) && echo "resident memory after the idle period: $(mib "$(rss_kb "$OUR_PID")")"
exit 0
