#!/usr/bin/env python3
"""A real Prometheus scrapes the operations listener of the Linux host.

The host runs with OpsPort set and the simulated device ringing; a
Prometheus server (the Debian package's binary, its own scratch storage,
loopback only) scrapes /metrics every second. The check passes when the
target is up and the query API returns a poll counter that grows and the
ring events by code. Without the prometheus binary it says SKIPPED.

Usage: prometheus_scrape.py BUILD_DIR"""

import json
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "outbox"))
from harness import Fatal, Host, Results, eventually, free_port  # noqa: E402

SCENARIO = Path(__file__).resolve().parents[1] / "outbox" / "busy.sim"
PROMETHEUS_CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: callerid
    static_configs:
      - targets: ["127.0.0.1:{ops_port}"]
"""


def query(prom_port, expr):
    """The query API's result vector, or None while it is not there yet."""
    url = (f"http://127.0.0.1:{prom_port}/api/v1/query?" +
           urllib.parse.urlencode({"query": expr}))
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            body = json.load(r)
    except (OSError, ValueError):
        return None
    return body.get("data", {}).get("result") if body.get("status") == "success" else None


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    prometheus = shutil.which("prometheus")
    if not prometheus:
        print("SKIPPED: no prometheus binary (Debian package prometheus)")
        return 0
    r = Results()
    with tempfile.TemporaryDirectory(prefix="callerid-prom-") as scratch:
        scratch = Path(scratch)
        ops_port, prom_port = free_port(), free_port()
        host = Host(sys.argv[1], scratch / "host",
                    {"Port": free_port(), "OpsPort": ops_port, "OpsAddress": "127.0.0.1"})
        config = scratch / "prometheus.yml"
        config.write_text(PROMETHEUS_CONFIG.format(ops_port=ops_port))
        prom = None
        started = time.monotonic()
        try:
            host.start(SCENARIO)
            r.require(eventually(host.status, 10, 0.05), "the host serves")
            with open(scratch / "prometheus.out", "wb") as out:
                prom = subprocess.Popen(
                    [prometheus, f"--config.file={config}",
                     f"--storage.tsdb.path={scratch / 'data'}",
                     f"--web.listen-address=127.0.0.1:{prom_port}"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            up = []
            eventually(lambda: up.extend(query(prom_port, 'up{job="callerid"}') or []) or
                       any(s["value"][1] == "1" for s in up), 30, 0.25)
            r.check(any(s["value"][1] == "1" for s in up), "Prometheus sees the target up", up)

            polls = []
            def grown():
                got = query(prom_port, "callerid_polls_total") or []
                if got:
                    polls.append(float(got[0]["value"][1]))
                return len(polls) >= 2 and polls[-1] > polls[0]
            r.check(eventually(grown, 20, 0.5), "the poll counter is scraped and grows",
                    polls[-5:])
            events = query(prom_port, "callerid_device_events_total") or []
            r.check(any(float(s["value"][1]) > 0 for s in events),
                    "events are scraped by code",
                    [(s["metric"].get("code"), s["value"][1]) for s in events])
            print(f"# scrape round trip: {time.monotonic() - started:.1f} s; "
                  f"polls {polls[:1]} -> {polls[-1:]}; {len(events)} event series", flush=True)
        except Fatal:
            pass
        finally:
            if prom is not None:
                prom.send_signal(signal.SIGTERM)
                try:
                    prom.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    prom.kill()
                    prom.wait(timeout=10)
            host.kill(signal.SIGTERM)
            if r.failed:
                out = scratch / "prometheus.out"
                print(out.read_text(errors="replace")[-2000:] if out.exists() else "")
    print(f"{r.passed} passed, {r.failed} failed")
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
