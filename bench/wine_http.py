#!/usr/bin/env python3
"""GetStatus of the Windows build under Wine against Wine's own floor.

Runs through bench/wine-http.sh (which bounds the whole run); see its header
for usage. In one scratch Wine prefix (copied from the end-to-end run's
template) CallerIDService.exe runs as a service with the simulated device,
and bench/winsock_floor.exe runs as a console program on another port,
answering with the service's own GetStatus bytes. wrk measures both with a
new connection per request, in alternating rounds; medians are printed with
the ratio service/floor. With --linux, the Linux host and the Linux floor of
that build are measured in the same rounds for context.

Everything listens on and is sent to 127.0.0.1 only. The prefix, its
wineserver and every process started here end with the run.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(ROOT / "tests" / "wine"))
import e2e  # noqa: E402  (the end-to-end run's Wine pieces)

FLOOR_DIR = r"C:\bench"
FLOOR_EXE = FLOOR_DIR + r"\winsock_floor.exe"
FLOOR_ANSWER = FLOOR_DIR + r"\answer.bin"
HISTORY_FILE = r"C:\CallHistory.json"
GET_STATUS = e2e.REST + "GetStatus"


class Failures(e2e.Results):
    """The end-to-end checks the set-up reuses, printing only what failed."""

    def check(self, ok, name, detail=""):
        if ok:
            self.passed += 1
            return ok
        return super().check(ok, name, detail)


def raw_answer(port, timeout_s=5):
    """One whole GetStatus answer as it comes off the wire, or b"" if none."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
            s.sendall(f"GET {GET_STATUS} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            return answer
    except OSError:
        return b""


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


def wait_for_line(path, text, timeout_s):
    return e2e.eventually(lambda: path.exists() and text in path.read_text(errors="replace"),
                          timeout_s, 0.05)


def stop_process(proc):
    """Ends a process this run started, by its PID: TERM, then KILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text or "")
    if not m:
        return None
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


class Server:
    """One server measured in the rounds: its figures per concurrency."""

    def __init__(self, label, port, probe=None):
        self.label = label
        self.port = port
        self.probe = probe        # returns False once the server stopped answering
        self.stopped = None       # what was seen when it stopped answering
        self.stopped_at = None    # the concurrency during whose runs it stopped
        self.runs = {}            # concurrency -> list of wrk results

    def median(self, conns, key):
        values = [r[key] for r in self.runs.get(conns, []) if r[key] is not None]
        return statistics.median(values) if values else None


def run_wrk(port, conns, duration_s):
    """One bounded wrk run with a new connection per request."""
    threads = 1 if conns < 2 else 2
    try:
        out = subprocess.run(
            ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration_s}s", "--latency",
             "-H", "Connection: close", f"http://127.0.0.1:{port}{GET_STATUS}"],
            capture_output=True, text=True, timeout=duration_s + 30).stdout
    except subprocess.TimeoutExpired:
        out = ""
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    total = re.search(r"^\s*(\d+) requests in", out, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(rps.group(1)) if rps else 0.0,
            "requests": int(total.group(1)) if total else 0,
            "p50": to_ms(p50.group(1)) if p50 else None,
            "errors": errors.group(1).strip() if errors else "",
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


class Bench:
    def __init__(self, args, results):
        self.args = args
        self.r = results
        self.run = e2e.Run(args.windows_build, results)
        self.floor_proc = None
        self.linux_procs = []

    # -- Wine side ----------------------------------------------------------

    def start_service(self, scratch):
        run = self.run
        floor_exe = run.bin / "winsock_floor.exe"
        self.r.require(floor_exe.is_file(), "winsock_floor.exe is built", f"missing: {floor_exe}")
        run.prepare(scratch)
        run.boot()
        w = run.wine
        app = w.drive_c(e2e.APP_DIR)
        app.mkdir(parents=True, exist_ok=True)
        shutil.copy2(run.bin / "CallerIDService.exe", app)
        shutil.copy2(run.bin / "DllOrvaneCaller.dll", app)
        shutil.copy2(self.args.scenario, app / "DllOrvaneCaller.sim")
        tools = w.drive_c(r"C:\callerid-test")
        tools.mkdir(parents=True, exist_ok=True)
        shutil.copy2(run.bin / "svcctl.exe", tools)
        bench_dir = w.drive_c(FLOOR_DIR)
        bench_dir.mkdir(parents=True, exist_ok=True)
        shutil.copy2(floor_exe, bench_dir)
        # The history file is used only when it exists; no upload is set up.
        w.drive_c(HISTORY_FILE).write_bytes(b"")
        w.reg_add("Port", "REG_DWORD", run.port)
        w.reg_add("CallHistoryFilePath", "REG_SZ", HISTORY_FILE)
        rc, _ = run.product("install silent", "/INSTALL", "/SILENT")
        self.r.require(rc == 0, "service installed", f"rc={rc}")
        run.start()
        connected = e2e.eventually(lambda: b"Connected" in raw_answer(run.port), 30, 0.2)
        self.r.require(connected, "GetStatus shows the simulated box connected",
                       raw_answer(run.port)[:400])

    def start_floor(self, answer):
        w = self.run.wine
        w.drive_c(FLOOR_ANSWER).write_bytes(answer)
        port = e2e.free_port()
        out = w.logs / "winsock_floor.out"
        with open(out, "wb") as o:
            self.floor_proc = subprocess.Popen(
                ["wine", FLOOR_EXE, "--port", str(port), "--answer", FLOOR_ANSWER,
                 "--mode", self.args.floor_mode, "--threads", str(self.args.floor_threads)],
                env=w.env, stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT)
        self.r.require(wait_for_line(out, "listening on", 30), "winsock_floor.exe listens",
                       out.read_text(errors="replace"))
        self.r.require(body_of(raw_answer(port)) == body_of(answer),
                       "the Wine floor serves the service's answer")
        self.floor_line = out.read_text(errors="replace").strip().splitlines()[0]
        return port

    # -- Linux side (context) -------------------------------------------------

    def start_linux(self, scratch):
        """The Linux host with the same scenario, and the Linux floor with
        its answer, as bench/http.sh runs them."""
        build = Path(self.args.linux).resolve()
        host_bin, floor_bin = build / "bin" / "callerid-service", build / "bench" / "http_floor"
        for f in (host_bin, floor_bin):
            self.r.require(f.is_file(), f"{f.name} is built", f"missing: {f}")
        d = scratch / "linux-host"
        (d / "drive_c").mkdir(parents=True)
        (d / "drive_c" / "CallHistory.json").write_bytes(b"")
        host_port = e2e.free_port()
        (d / "settings.reg").write_text(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            f"[{e2e.KEY.replace('HKLM', 'HKEY_LOCAL_MACHINE')}]\r\n"
            f'"Port"=dword:{host_port:08x}\r\n"CallHistoryFilePath"="c:\\\\CallHistory.json"\r\n',
            newline="")
        env = dict(os.environ, CALLERID_REGISTRY_FILE=str(d / "settings.reg"),
                   CALLERID_DRIVE_C=str(d / "drive_c"), CALLERID_LOCAL_ADDRESS="127.0.0.1",
                   ORVANE_SIM_SCENARIO=str(self.args.scenario))
        with open(d / "host.out", "wb") as o:
            self.linux_procs.append(subprocess.Popen([str(host_bin)], env=env, stdin=subprocess.DEVNULL,
                                                     stdout=o, stderr=subprocess.STDOUT))
        connected = e2e.eventually(lambda: b"Connected" in raw_answer(host_port), 30, 0.1)
        self.r.require(connected, "the Linux host shows the simulated box connected",
                       (d / "host.out").read_text(errors="replace")[-2000:])
        (d / "answer.bin").write_bytes(raw_answer(host_port))
        floor_port = e2e.free_port()
        with open(d / "floor.out", "wb") as o:
            self.linux_procs.append(subprocess.Popen(
                [str(floor_bin), "--port", str(floor_port), "--answer", str(d / "answer.bin")],
                stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT))
        self.r.require(wait_for_line(d / "floor.out", "listening on", 10), "http_floor listens",
                       (d / "floor.out").read_text(errors="replace"))
        return host_port, floor_port

    # -- the rounds -----------------------------------------------------------

    def measure(self, servers):
        a = self.args
        for conns in a.concurrency:
            for _ in range(a.rounds):
                for s in servers:
                    if s.stopped:
                        # Its queue is full of connections nobody takes: a run
                        # would only wait out its timeouts. Counted as nothing.
                        s.runs.setdefault(conns, []).append(
                            {"rps": 0.0, "requests": 0, "p50": None, "errors": "", "non2xx": 0})
                        continue
                    result = run_wrk(s.port, conns, a.duration)
                    s.runs.setdefault(conns, []).append(result)
                    if s.probe and not s.probe():
                        s.stopped_at = conns
                        s.stopped = (f"stopped answering during a run at c={conns}: wrk counted "
                                     f"{result['requests']} answers in {a.duration} s "
                                     f"(socket errors: {result['errors'] or 'none'}), and a "
                                     f"GetStatus alone got no answer within 3 s afterwards")

    def report(self, svc, floor, linux):
        a = self.args

        def fmt(v, how):
            return "-" if v is None else format(v, how)

        def ratio(x, y):
            return None if not x or not y else x / y

        head = f"{'conns':<6} {'svc_req/s':>10} {'floor_req/s':>11} {'svc/floor':>9} | " \
               f"{'svc_p50':>8} {'flr_p50':>8}"
        if linux:
            head += f" | {'linux_req/s':>11} {'lfloor_req/s':>12} {'linux/lfloor':>12}"
        print(head + "   service errors (wrk)")
        for c in a.concurrency:
            s_rps, f_rps = svc.median(c, "rps"), floor.median(c, "rps")
            stopped = svc.stopped_at is not None and \
                a.concurrency.index(c) >= a.concurrency.index(svc.stopped_at)
            if stopped:
                s_rps = None
            line = f"{c:<6} {'stopped' if stopped else fmt(s_rps, '.0f'):>10} {fmt(f_rps, '.0f'):>11} " \
                   f"{fmt(ratio(s_rps, f_rps), '.2f'):>9} | " \
                   f"{fmt(None if stopped else svc.median(c, 'p50'), '.3f'):>8} {fmt(floor.median(c, 'p50'), '.3f'):>8}"
            if linux:
                l_rps, lf_rps = linux[0].median(c, "rps"), linux[1].median(c, "rps")
                line += f" | {fmt(l_rps, '.0f'):>11} {fmt(lf_rps, '.0f'):>12} " \
                        f"{fmt(ratio(l_rps, lf_rps), '.2f'):>12}"
            errs = sorted({r["errors"] for r in svc.runs[c] if r["errors"]} |
                          {f"non-2xx {r['non2xx']}" for r in svc.runs[c] if r["non2xx"]})
            print(line + "   " + ("; ".join(errs) or "none"))
        print("(medians of the rounds; requests per second with a new connection per request;")
        print(" svc/floor = the service's over the Wine floor's; latencies in ms)")
        for s in [svc, floor, *linux]:
            if s.stopped:
                print(f"{s.label} {s.stopped}; no figure from then on (shown as 'stopped').")

    def main(self, scratch):
        a = self.args
        self.start_service(scratch)
        answer = raw_answer(self.run.port)
        self.r.require(answer.startswith(b"HTTP/1.1 200 "), "the service answers GetStatus", answer[:300])
        floor_port = self.start_floor(answer)
        svc = Server("the service", self.run.port,
                     probe=lambda: raw_answer(self.run.port, timeout_s=3).startswith(b"HTTP/1.1 200 "))
        floor = Server("the Wine floor", floor_port,
                       probe=lambda: raw_answer(floor_port, timeout_s=3).startswith(b"HTTP/1.1 200 "))
        linux = []
        if a.linux:
            host_port, lfloor_port = self.start_linux(scratch)
            linux = [Server("the Linux host", host_port), Server("the Linux floor", lfloor_port)]

        wine_version = subprocess.run(["wine", "--version"], capture_output=True, text=True,
                                      timeout=30).stdout.strip()
        print(f"Wine HTTP benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%dT%H:%M:%SZ}, "
              f"{os.cpu_count()} cores, {wine_version}")
        print(f"service: CallerIDService.exe ({self.run.build}) as a service under Wine, "
              f"simulated device ({a.scenario.name}), port {self.run.port}")
        print(f"floor:   winsock_floor.exe under Wine as a console program, "
              f"{self.floor_line.split(', ', 1)[-1]}, port {floor_port}")
        if linux:
            print(f"linux:   callerid-service and http_floor of {Path(a.linux).resolve()}, "
                  f"ports {linux[0].port} and {linux[1].port} (context)")
        print(f"request: GET {GET_STATUS}, Connection: close; answer {len(answer)} bytes;")
        print(f"  wrk -t2 (-t1 at one connection), {a.duration} s per run, {a.rounds} alternating "
              f"rounds, medians shown")
        print(flush=True)
        self.measure([svc, floor, *linux])
        self.report(svc, floor, linux)
        return 3 if any(s.stopped for s in [svc, floor, *linux]) else 0

    def stop(self):
        stop_process(self.floor_proc)
        for p in self.linux_procs:
            stop_process(p)


def parse_args():
    p = argparse.ArgumentParser(prog="bench/wine-http.sh", description=__doc__.split("\n")[0])
    p.add_argument("windows_build", help="windows build directory (bin/CallerIDService.exe ...)")
    p.add_argument("--linux", metavar="NATIVE_BUILD_DIR",
                   help="also measure the Linux host and floor of this build, for context")
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds (default 3)")
    p.add_argument("--concurrency", default="8 64", help='connections, e.g. "1 8 64" (default "8 64")')
    p.add_argument("--scenario", type=Path, default=ROOT / "devicesim" / "scenarios" / "demo.sim")
    p.add_argument("--floor-mode", choices=["accept", "handoff", "thread"], default="accept")
    p.add_argument("--floor-threads", type=int, default=2)
    args = p.parse_args()
    args.concurrency = [int(c) for c in args.concurrency.split()]
    args.scenario = args.scenario.resolve()
    if not args.concurrency or min(args.concurrency) < 1 or args.duration < 1 or args.rounds < 1:
        p.error("concurrency, duration and rounds must be positive")
    return args


def main():
    args = parse_args()
    if not shutil.which("wrk"):
        print("wrk is not installed (apt-get install wrk)", file=sys.stderr)
        return 2

    e2e.exit_on_signals()

    results = Failures()
    scratch = Path(tempfile.mkdtemp(prefix="callerid-wine-bench-"))
    bench = Bench(args, results)
    started = time.monotonic()
    code = 0
    try:
        code = bench.main(scratch)
    except e2e.Fatal as e:
        print(f"# could not measure: {e}", flush=True)
        code = 1
    finally:
        bench.stop()
        wine = getattr(bench.run, "wine", None)
        if wine is not None:
            # Ends this prefix's server and with it the service, if still up.
            subprocess.run(["wineserver", "-k"], env=wine.env, timeout=60, stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"# {time.monotonic() - started:.0f} s", flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
