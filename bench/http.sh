#!/usr/bin/env bash
# Throughput and latency of GetStatus with a new connection per request,
# against nginx serving the same bytes with the same headers, measured
# alternately in the same run; then our resident memory (idle and under
# load) and CPU use while idle.
#
#   bench/http.sh BUILD_DIR [--duration S] [--rounds N] [--concurrency "1 8 64 256"] [--idle S]
#
# Builds nothing: BUILD_DIR must hold web/callerid_web_testserver (any
# build with tests on; use a Release or RelWithDebInfo build for numbers).
# Needs wrk and nginx. All traffic stays on 127.0.0.1; every run is bounded
# by --duration and the script stops what it started, by PID.
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR [--duration S] [--rounds N] [--concurrency \"1 8 64 256\"] [--idle S]" >&2; exit 2; }
[[ $# -ge 1 ]] || usage
BUILD_DIR=$1; shift
DURATION=10
ROUNDS=3
CONCURRENCY="1 8 64 256"
IDLE=30
while [[ $# -gt 0 ]]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --concurrency) CONCURRENCY=$2; shift 2 ;;
    --idle) IDLE=$2; shift 2 ;;
    *) usage ;;
  esac
done

SERVER_BIN=$BUILD_DIR/web/callerid_web_testserver
[[ -x $SERVER_BIN ]] || { echo "missing $SERVER_BIN (build the target callerid_web_testserver)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/callerid-bench.XXXXXX)
chmod 755 "$WORK"
OUR_PID=""
NGINX_PID=""
cleanup() {
  [[ -n $OUR_PID ]] && kill "$OUR_PID" 2>/dev/null && wait "$OUR_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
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

OUR_PORT=$(free_port)
"$SERVER_BIN" --port "$OUR_PORT" --status "$(status_text)" --local-address 127.0.0.1 > "$WORK/server.out" 2>&1 &
OUR_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$WORK/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$WORK/server.out" || { echo "our server did not start:"; cat "$WORK/server.out"; exit 1; }

PATH_REST=/Dravolin/Pexar/CallerID/GetStatus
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

echo "HTTP benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores"
echo "server under test: tests/browser test server (the web library alone; the Linux host"
echo "  callerid-service is not measured here yet), port $OUR_PORT; peer: nginx $("$NGINX" -v 2>&1 | sed 's/.*\///'), worker_processes auto"
echo "request: GET $PATH_REST, Connection: close, body $(stat -c %s "$WORK/body.json") bytes;"
echo "  wrk -t2 (-t1 at one connection), ${DURATION}s per run, $ROUNDS alternating rounds, medians shown"
echo
IDLE_RSS=$(rss_kb "$OUR_PID")

printf '%-6s %12s %12s %8s | %9s %9s %9s %9s | %8s %8s\n' conns our_req/s nginx_req/s ratio our_p50 ngx_p50 our_p99 ngx_p99 p50x errors
for c in $CONCURRENCY; do
  : > "$WORK/ours"; : > "$WORK/theirs"
  for _ in $(seq "$ROUNDS"); do
    run_wrk "$OUR_PORT" "$c" >> "$WORK/ours"
    run_wrk "$NGINX_PORT" "$c" >> "$WORK/theirs"
  done
  o_rps=$(cut -d' ' -f1 "$WORK/ours" | median);   n_rps=$(cut -d' ' -f1 "$WORK/theirs" | median)
  o_p50=$(cut -d' ' -f2 "$WORK/ours" | median);   n_p50=$(cut -d' ' -f2 "$WORK/theirs" | median)
  o_p99=$(cut -d' ' -f3 "$WORK/ours" | median);   n_p99=$(cut -d' ' -f3 "$WORK/theirs" | median)
  errs=$(cut -d' ' -f4 "$WORK/ours" | sort -u | paste -sd';')
  ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  p50x=$(awk -v a="$o_p50" -v b="$n_p50" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-6s %12.0f %12.0f %8s | %9s %9s %9s %9s | %8s %8s\n' "$c" "$o_rps" "$n_rps" "$ratio" \
    "$o_p50" "$n_p50" "$o_p99" "$n_p99" "$p50x" "$errs"
done
echo "(ratio = our/nginx requests per second; p50x = our/nginx median latency; latencies in ms)"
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
echo "resident memory: idle at start $((IDLE_RSS / 1024)).$(( (IDLE_RSS % 1024) * 10 / 1024 )) MiB," \
     "under load (c=64) up to $((LOAD_RSS / 1024)).$(( (LOAD_RSS % 1024) * 10 / 1024 )) MiB," \
     "after load $((AFTER_RSS / 1024)).$(( (AFTER_RSS % 1024) * 10 / 1024 )) MiB, peak $(( $(hwm_kb "$OUR_PID") / 1024 )) MiB"

# CPU while idle: nothing connects. (The test server's main thread wakes
# every 50 ms to look for a stop signal; that is part of what is measured.)
sleep 2
HZ=$(getconf CLK_TCK)
T0=$(cpu_ticks "$OUR_PID")
sleep "$IDLE"
T1=$(cpu_ticks "$OUR_PID")
awk -v t=$((T1 - T0)) -v hz="$HZ" -v s="$IDLE" \
  'BEGIN {printf "CPU while idle over %ds: %.3f%% of one core (%d ticks)\n", s, 100 * t / hz / s, t}'
