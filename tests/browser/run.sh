#!/usr/bin/env bash
# The monitor page in headless Chromium against the web library's test
# server on 127.0.0.1: tiles, colours, texts and opacity after the page has
# polled GetStatus for a while of virtual time; and the operations
# listener's event stream in a live page (events.py).
#
#   tests/browser/run.sh BUILD_DIR
#
# Builds nothing (BUILD_DIR must hold web/callerid_web_testserver). Exits
# non-zero on a failure; prints SKIPPED and exits 0 only when Chromium is
# not installed.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD_DIR=$1
HERE=$(cd "$(dirname "$0")" && pwd)
CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $CHROMIUM ]]; then
  echo "SKIPPED: chromium is not installed (apt-get install chromium)"
  exit 0
fi
SERVER_BIN=$BUILD_DIR/web/callerid_web_testserver
[[ -x $SERVER_BIN ]] || { echo "FAILED: missing $SERVER_BIN (build the target callerid_web_testserver)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/callerid-browser.XXXXXX)
SERVER_PID=""
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
trap 'stop_server; rm -rf "$WORK"' EXIT

# start_server STATUS_TEXT LOCAL_ADDRESS -> sets SERVER_PID and PORT
start_server() {
  printf '%s' "$1" > "$WORK/status.txt"
  : > "$WORK/server.out"
  "$SERVER_BIN" --port 0 --status-file "$WORK/status.txt" --local-address "$2" > "$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do grep -q "listening on" "$WORK/server.out" && break; sleep 0.05; done
  PORT=$(awk '/listening on/ {print $3}' "$WORK/server.out")
  [[ -n $PORT ]] || { echo "FAILED: test server did not start: $(cat "$WORK/server.out")"; exit 1; }
}

# dump URL OUT: the DOM after 3 s of virtual time (about 60 polls).
dump() {
  local profile
  profile=$(mktemp -d "$WORK/profile.XXXXXX")
  timeout 90 "$CHROMIUM" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-quic \
    --user-data-dir="$profile" --virtual-time-budget=3000 --dump-dom "$1" > "$2" 2> "$WORK/chromium.err" || {
      echo "FAILED: chromium could not load $1"; tail -5 "$WORK/chromium.err"; exit 1; }
}

line() {  # line N CODE STATUS NUMBER
  printf '"Line%s":{"Code":%s,"Status":"%s","ID":"0","Number":"%s","Date":"04\\/03\\/2026","Sent":0}' "$1" "$2" "$3" "$4"
}
model() {
  printf '{"Service":{"Code":1,"Description":"OK","Version":1,"IP":"127.0.0.1","Port":13647},%s,%s,%s,%s,%s,%s,%s,%s}' \
    "$(line 1 3 Idle '')" "$(line 2 6 Ring 5551234)" "$(line 3 -1 Inaccessible '')" "$(line 4 8 Answer 5550000)" \
    "$(line 5 1 'Hang Up' '')" "$(line 6 2 Disconnect '')" "$(line 7 4 Dial 0123)" "$(line 8 3 Idle '')"
}
CHECK="python3 $HERE/check_dom.py"
LIVE_TILES=("1:Idle::rgb(211, 211, 211):1" "2:Ring:5551234:rgb(127, 255, 0):1" "3:Inaccessible::rgb(184, 184, 184):0.4"
            "4:Answer:5550000:rgb(255, 99, 71):1" "5:Hang Up::rgb(255, 255, 224):1" "6:Disconnect::rgb(128, 128, 128):1"
            "7:Dial:0123:rgb(255, 69, 0):1" "8:Idle::rgb(211, 211, 211):1")
failures=0
scenario() {  # scenario NAME DOM CHECK-ARGS...
  local name=$1; shift
  if out=$($CHECK "$@" 2>&1); then echo "PASS $name ($out)"; else echo "FAIL $name: $out"; failures=$((failures + 1)); fi
}

# 1. A model with every status: each tile takes its colour, texts and opacity.
start_server "$(model)" 127.0.0.1
dump "http://127.0.0.1:$PORT/" "$WORK/live.html"
scenario "statuses and colours" "$WORK/live.html" "${LIVE_TILES[@]}"

# 2. Loaded through another host name than the local address: the page
# still asks the local address, cross-origin, and the CORS header lets the
# answer through.
dump "http://localhost:$PORT/index.html" "$WORK/cross.html"
scenario "cross-origin poll" "$WORK/cross.html" "2:Ring:5551234:rgb(127, 255, 0):1"
stop_server

# 3. Right after start the status is not JSON: tiles stay as created.
start_server "initializing." 127.0.0.1
dump "http://127.0.0.1:$PORT/" "$WORK/init.html"
idle=(); for n in 1 2 3 4 5 6 7 8; do idle+=("$n:Idle:-:none:none"); done
scenario "initializing keeps tiles" "$WORK/init.html" "${idle[@]}"
stop_server

# 4. No local address known: the page polls the server it came from.
start_server "$(model)" ""
dump "http://127.0.0.1:$PORT/" "$WORK/noaddress.html"
scenario "empty local address" "$WORK/noaddress.html" "2:Ring:5551234:rgb(127, 255, 0):1" "3:Inaccessible::rgb(184, 184, 184):0.4"
stop_server

# 5. The real Linux host with the simulated device: "initializing." while
# the device is silent, then a device connect (line 8 reported unusable) and
# a caller number on line 3 that keeps it ringing.
HOST_BIN=$BUILD_DIR/bin/callerid-service
scenarios=4
if [[ -x $HOST_BIN ]]; then
  scenarios=7
  mkdir -p "$WORK/drive_c"
  HOST_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"Port"=dword:%08x\r\n' \
    "$HOST_PORT" > "$WORK/host.reg"
  cat > "$WORK/host.sim" <<'SIM'
wait 15s
device-connect count=8 status=33333330 serial=SIM-BROWSER
idle 20
caller 3 5551234
idle 1000000
SIM
  CALLERID_REGISTRY_FILE="$WORK/host.reg" CALLERID_DRIVE_C="$WORK/drive_c" CALLERID_LOCAL_ADDRESS=127.0.0.1 \
    ORVANE_SIM_SCENARIO="$WORK/host.sim" "$HOST_BIN" > "$WORK/host.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$HOST_PORT/" && break; sleep 0.05; done
  dump "http://127.0.0.1:$HOST_PORT/" "$WORK/host-init.html"
  if curl -s "http://127.0.0.1:$HOST_PORT/Dravolin/Pexar/CallerID/GetStatus" | grep -q 'initializing\.'; then
    scenario "host: initializing keeps tiles" "$WORK/host-init.html" "${idle[@]}"
  else
    echo "FAIL host: the device connected before the page was read (machine too slow?)"
    failures=$((failures + 1))
  fi
  for _ in $(seq 400); do
    curl -s "http://127.0.0.1:$HOST_PORT/Dravolin/Pexar/CallerID/GetStatus" | grep -q 5551234 && break
    sleep 0.1
  done
  dump "http://127.0.0.1:$HOST_PORT/" "$WORK/host-ring.html"
  scenario "host: ringing line and inaccessible line" "$WORK/host-ring.html" \
    "3:Ring:5551234:rgb(127, 255, 0):1" "8:Inaccessible::rgb(184, 184, 184):0.4" "1:Idle::rgb(211, 211, 211):1"
  stop_server

  # 7. The operations listener's event stream: an EventSource page gets the
  # texts at connect and a ring within 150 ms of its publication.
  if out=$(python3 "$HERE/events.py" "$HOST_BIN" "$WORK" 2>&1); then
    echo "$out"
  else
    echo "FAIL event stream: $out"
    failures=$((failures + 1))
  fi
else
  echo "note: $HOST_BIN not built; the host scenarios were not run"
fi

echo "browser: $((scenarios - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
