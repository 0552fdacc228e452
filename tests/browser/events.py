#!/usr/bin/env python3
"""The operations listener's event stream in headless Chromium: the real
Linux host with the simulated device and OpsPort set, a page of the listener
(its index, same origin) with an EventSource on /events, and a caller on
line 3. Checks that the page gets the texts at connect and that the ring
reaches it within 150 ms of its publication, and prints the delay.

    events.py HOST_BIN WORK_DIR

The publication time is taken from the local HTTP interface: GetStatus is
asked every few milliseconds, and the ring counts as published no earlier
than the request before the first answer that shows it was sent (so the
delay printed is an upper bound). Exits 1 on a failure; every connection is
to 127.0.0.1.
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "wine"))
import cdp  # noqa: E402

LIMIT_MS = 150
NUMBER = "5551234"
SCENARIO = """wait 1s
device-connect count=8 status=33333333 serial=SIM-EVENTS
idle 20
wait 8s
caller 3 5551234
idle 1000000
"""
# Records every status event with the page's clock (the same wall clock).
PAGE_SCRIPT = """
window.__events = [];
const source = new EventSource('/events');
for (const name of ['status', 'history'])
  source.addEventListener(name, e => window.__events.push({name, t: Date.now(), data: e.data}));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout_s=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout_s) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8")
    except OSError:
        return None, ""


def main():
    host_bin, work = sys.argv[1], Path(sys.argv[2])
    port, ops_port = free_port(), free_port()
    (work / "drive_c").mkdir(parents=True, exist_ok=True)
    (work / "events.reg").write_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n"
        f'"Port"=dword:{port:08x}\r\n"OpsPort"=dword:{ops_port:08x}\r\n')
    (work / "events.sim").write_text(SCENARIO)
    env = dict(os.environ, CALLERID_REGISTRY_FILE=str(work / "events.reg"),
               CALLERID_DRIVE_C=str(work / "drive_c"), CALLERID_LOCAL_ADDRESS="127.0.0.1",
               ORVANE_SIM_SCENARIO=str(work / "events.sim"))
    out = open(work / "events-host.out", "wb")
    host = subprocess.Popen([host_bin], env=env, stdout=out, stderr=subprocess.STDOUT)
    browser = None
    try:
        ops = f"http://127.0.0.1:{ops_port}"
        deadline = time.monotonic() + 10
        while get(ops + "/healthz")[0] is None and time.monotonic() < deadline:
            time.sleep(0.05)
        browser = cdp.Browser(str(work), "events")
        browser.open(ops + "/", before_scripts=[PAGE_SCRIPT])
        deadline = time.monotonic() + 10
        while not browser.evaluate("window.__events && window.__events.length >= 2"):
            if time.monotonic() > deadline:
                print("FAIL events: the page got no texts at connect")
                return 1
            time.sleep(0.05)
        first = browser.evaluate("window.__events.slice(0, 2).map(e => e.name)")
        if first != ["status", "history"]:
            print(f"FAIL events: the first events were {first}")
            return 1
        if NUMBER in json.dumps(browser.evaluate("window.__events")):
            print("FAIL events: the ring came before the page was ready (machine too slow?)")
            return 1

        # Watch the local HTTP interface for the publication of the ring.
        rest = f"http://127.0.0.1:{port}/Dravolin/Pexar/CallerID/GetStatus"
        previous_sent = None
        published_ms = None
        deadline = time.monotonic() + 30
        while published_ms is None and time.monotonic() < deadline:
            sent = time.time() * 1000
            if NUMBER in get(rest)[1]:
                published_ms = previous_sent if previous_sent is not None else sent
            previous_sent = sent
            time.sleep(0.003)
        if published_ms is None:
            print("FAIL events: the ring was never published")
            return 1
        deadline = time.monotonic() + 5
        arrived = None
        while arrived is None and time.monotonic() < deadline:
            for e in browser.evaluate("window.__events") or []:
                if e["name"] == "status" and NUMBER in e["data"]:
                    arrived = e["t"]
                    break
            time.sleep(0.02)
        if arrived is None:
            print("FAIL events: the ring never reached the page")
            return 1
        delay = arrived - published_ms
        print(f"# event stream: publication -> page within {delay:.0f} ms (upper bound)")
        if delay > LIMIT_MS:
            print(f"FAIL events: the ring reached the page {delay:.0f} ms after its publication")
            return 1
        print("PASS events: texts at connect, the ring within "
              f"{LIMIT_MS} ms of its publication")
        return 0
    finally:
        if browser:
            browser.close()
        host.terminate()
        try:
            host.wait(10)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait(10)
        out.close()


if __name__ == "__main__":
    sys.exit(main())
