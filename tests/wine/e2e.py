#!/usr/bin/env python3
"""End-to-end run of the cross-built CallerIDService.exe under Wine.

The executable is installed, started, paused, continued, stopped and removed
through Wine's service control manager, with the simulated device library
playing one answered call. Everything the service sends or serves is checked
from Linux on 127.0.0.1 only: the REST answers, the monitor page's text, the
event records, status and call-history posts received by a recording server,
the history file and the diagnostic log under the prefix's drive C, the
message boxes (from a relay trace) and the event-log lines (from Wine's
err:eventlog channel). The operations listener (OpsPort) answers health,
metrics and its event stream beside the local interface, and follows the
pause and the continue.

After the stop, two checks of signed, durable event posts: the HMAC-SHA256
that signs them, through the Windows crypto (hmaccheck.exe), against a
published known answer; and durable delivery on the service: with the
call-log service refusing connections the call's records wait in the
journal, and once it answers they all arrive, in order, with consecutive
sequence numbers and signatures that verify.

Between the call checks and the pause, the local interface is loaded the
way users and attackers load it: two and four clients polling GetStatus at
20 requests/s each for 60 s, the monitor page open in two headless Chromium
instances for 30 s (only inside the network namespace that run.sh makes,
where the service's own address is a test address), 300 idle connections
held open while 50 GetStatus calls run, and a flood of 1,000 connections that
never send a byte, for 10 s. Every request must be answered.

Usage: e2e.py <windows-build-dir> [--load-only]   (normally through tests/wine/run.sh)
  --load-only            install, start, run the load checks, stop (development)
Environment:
  CALLERID_WINE_KEEP=1   keep the scratch prefix (about 600 MB) after the run
  CALLERID_WINE_NETNS=1  set by run.sh inside its network namespace
  CALLERID_WINE_LOAD_SCALE=F  multiply the load durations by F (development)
Prints "ok - ..." / "not ok - ..." per check and "N passed, N failed" at the end.
"""

import fcntl
import hashlib
import hmac
import json
import ntpath
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import cdp
import load

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "outbox"))
import harness  # noqa: E402  (the outbox checks' receiver and post checks)
from harness import Fatal, Results, eventually, free_port  # noqa: E402

SERVICE = "CallerID_Service"
DISPLAY_NAME = "OrvaneCallerID Dravolin Pexar"
DESCRIPTION = ("Watches the caller-ID box's telephone lines and publishes calls to the "
               "call-log, status and history services")
# The running service's errors and the process's own are reported under
# these two sources; /INSTALL registers both with the exe's message table.
EVENT_SOURCES = (SERVICE, "CallerIDService.exe")
EVENT_PROBE = "Service failed on start: Invalid data type for 'Port'"
KEY = r"HKLM\Software\DravolinPexar\OrvaneCallerID\v1"
# A directory with a blank, so the registered path must be quoted.
APP_DIR = r"C:\Program Files\CallerID"
EXE = APP_DIR + r"\CallerIDService.exe"
SVCCTL = r"C:\callerid-test\svcctl.exe"
HISTORY_FILE = r"C:\CallerID\history.json"
SERIAL = "SIM-CALL-0001"
CALLER = "5551234"
BASIC_ADMIN = "Basic YWRtaW46cXVpcnQ="  # admin:quirt, the uploaders' preset credentials
ACCEPT = "application/json, text/plain; q=0.9, text/html;q=0.8,"
ACCEPT_CHARSET = "utf-8, *;q=0.8"
REST = "/Dravolin/Pexar/CallerID/"

ROOT = Path(__file__).resolve().parents[2]
SCENARIO = ROOT / "devicesim" / "scenarios" / "call.sim"
# Played during the load checks: line 3 changes every 600 ms, so an open page
# shows its tile change all the time.
LOAD_SCENARIO = f"""device-connect count=8 line-no=-1 status=33333333 serial={SERIAL}
idle 16
repeat
  caller 3 5550303
  wait 600ms
  answer 3
  wait 600ms
  hook-on 3
  wait 600ms
end
"""
# Played by the durable-delivery check: two calls, and the records they make.
DURABLE_SCENARIO = f"""device-connect count=8 line-no=-1 status=33333333 serial={SERIAL}
idle 16
caller 2 5550401
answer 2
hook-on 2
caller 3 5550402
answer 3
hook-on 3
"""
DURABLE_CODES = ["13", "6", "12", "10", "6", "12", "10"]
HMAC_RFC4231_CASE2 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"
LOAD_SCALE = float(os.environ.get("CALLERID_WINE_LOAD_SCALE", "1"))

DATE_RE = r"\d\d/\d\d/\d{4}"
TIME_RE = r"\d\d:\d\d:\d\d"
GUID_RE = r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
RECORD_KEYS = ["ID", "Serial", "Line", "Number", "StartDate", "StartTime", "EndDate", "EndTime",
               "Code", "Status", "Type"]


# --------------------------------------------------------------------------
# The three remote services, played by one recording server on 127.0.0.1.

class Recorder:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                with recorder.lock:
                    recorder.requests.append({
                        "method": self.command, "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body})
                answer = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST = do_PUT = handle_any

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A service stopped or paused in the middle of a post breaks
                # its connection; that is expected, not worth a traceback.
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def received(self, method, path):
        with self.lock:
            return [r for r in self.requests if r["method"] == method and r["path"] == path]


# --------------------------------------------------------------------------
# Wine

class Wine:
    """Runs wine commands in one prefix; every output goes to a file in the
    log directory (a pipe could be inherited by a process that outlives the
    command, such as services.exe, and never reach end of file)."""

    def __init__(self, prefix, logs):
        self.prefix = Path(prefix)
        self.logs = Path(logs)
        self.count = 0
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(WINEPREFIX=str(self.prefix), WINEARCH="win32", WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree=;mshtml=")
        self.env = env

    def drive_c(self, windows_path=""):
        rel = windows_path[3:] if windows_path[:3].lower() == "c:\\" else windows_path
        return self.prefix / "drive_c" / rel.replace("\\", "/")

    def _files(self, label):
        self.count += 1
        stem = self.logs / f"{self.count:02d}-{re.sub(r'[^A-Za-z0-9]+', '-', label)[:40]}"
        return Path(f"{stem}.out"), Path(f"{stem}.err")

    def run(self, args, label, debug="-all", timeout=60, program="wine"):
        out, err = self._files(label)
        env = dict(self.env, WINEDEBUG=debug)
        with open(out, "wb") as o, open(err, "wb") as e:
            try:
                rc = subprocess.run([program, *args], env=env, stdin=subprocess.DEVNULL,
                                    stdout=o, stderr=e, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                rc = None
        return rc, out.read_text(errors="replace"), err.read_text(errors="replace")

    def svcctl(self, *args, timeout=60):
        rc, out, _ = self.run([SVCCTL, *args], "svcctl " + " ".join(args), timeout=timeout)
        return rc, out

    def reg_add(self, name, kind, data):
        rc, _, err = self.run(["reg", "add", KEY, "/v", name, "/t", kind, "/d", str(data), "/f",
                               "/reg:32"], f"reg {name}")
        if rc != 0:
            raise Fatal(f"reg add {name} failed: {err.strip()}")


def ensure_template(cache_dir, results):
    """An initialised win32 prefix kept under the build directory; rebuilt
    when Wine's version changes. Copying it saves the ~15 s of wineboot."""
    cache_dir.mkdir(parents=True, exist_ok=True)
    version = subprocess.run(["wine", "--version"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
    stamp_text = f"{version} win32\n"
    template = cache_dir / "wine-template"
    stamp = template / ".callerid-template"
    with open(cache_dir / "wine-template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists() and stamp.read_text() == stamp_text:
            return template
        fresh = cache_dir / f"wine-template.new.{os.getpid()}"
        shutil.rmtree(fresh, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(WINEPREFIX=str(fresh), WINEARCH="win32", WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree=;mshtml=")
        ok = False
        try:
            started = time.monotonic()
            boot = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, timeout=120)
            ok = boot.returncode == 0 and (fresh / "system.reg").exists()
            results.require(ok, f"template prefix initialised ({time.monotonic() - started:.0f} s)")
        finally:
            if not ok:
                subprocess.run(["wineserver", "-k"], env=env, timeout=30,
                               stderr=subprocess.DEVNULL)
                shutil.rmtree(fresh, ignore_errors=True)
        (fresh / ".callerid-template").write_text(stamp_text)
        shutil.rmtree(template, ignore_errors=True)
        os.rename(fresh, template)
        return template


# --------------------------------------------------------------------------
# Reading what the service shows

def parse_status_line(line):
    """'state=4 accepted=0x7 exit=0 ...' -> {'state': 4, 'accepted': 7, ...}"""
    fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
    return {k: int(v, 0) for k, v in fields.items()}


def status_lines(out):
    return [parse_status_line(l) for l in out.splitlines() if l.startswith("state=")]


def settled(state):
    """What every report of a settled state carries."""
    return {"state": state, "accepted": 0x7, "exit": 0, "specific": 0, "checkpoint": 0,
            "waithint": 5000}


def message_boxes(relay):
    """The MessageBoxW calls in a relay trace: (text, caption, flags), with
    the text as Wine escapes it (\\" \\r \\n \\\\)."""
    pattern = re.compile(r'Call user32\.MessageBoxW\([0-9a-f]{8},[0-9a-f]{8} L"((?:[^"\\]|\\.)*)",'
                         r'[0-9a-f]{8} L"((?:[^"\\]|\\.)*)",([0-9a-f]{8})\)')
    return [(m.group(1), m.group(2), int(m.group(3), 16)) for m in pattern.finditer(relay)]


def event_lines(stderr_text):
    """The strings of error events, as Wine's eventlog channel prints them."""
    return re.findall(r'err:eventlog:ReportEventW L"((?:[^"\\]|\\.)*)"', stderr_text)


MB_ICONERROR = 0x10
MB_ICONINFORMATION = 0x40


def failure_box_pattern(action, code):
    return re.compile(r'Service \\"' + re.escape(DISPLAY_NAME) + r'\\" failed to ' + action +
                      r' with error: \\"System Error\.  Code: ' + str(code) +
                      r'\.\\r\\n[^"\\]+\\"$')


def http_get(port, path, timeout=5):
    """(status, headers, body) or None when nothing answered."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout, OSError):
        return None


def rest_text(port, method):
    """The text inside {"result":[text]} of a REST method, or None."""
    answer = http_get(port, REST + method)
    if not answer or answer[0] != 200:
        return None
    try:
        envelope = json.loads(answer[2])
        return envelope["result"][0]
    except (ValueError, KeyError, IndexError, TypeError):
        return None


def parse_record(body):
    """Splits an event record into its eleven values; None unless the text is
    exactly the fixed pieces with a value after each."""
    pieces = ['{"ID" : "', '", "Serial" : "', '", "Line" : "', '", "Number" : "',
              '", "StartDate" : "', '" , "StartTime" : "', '", "EndDate" : "', '", "EndTime" : "',
              '", "Code" : "', '", "Status" : "', '", "Type" : "']
    pattern = "".join(re.escape(p) + r'([^"]*)' for p in pieces) + re.escape('"}')
    m = re.fullmatch(pattern, body)
    return dict(zip(RECORD_KEYS, m.groups())) if m else None


def record_text(values):
    return ('{"ID" : "%(ID)s", "Serial" : "%(Serial)s", "Line" : "%(Line)s", "Number" : '
            '"%(Number)s", "StartDate" : "%(StartDate)s" , "StartTime" : "%(StartTime)s", '
            '"EndDate" : "%(EndDate)s", "EndTime" : "%(EndTime)s", "Code" : "%(Code)s", '
            '"Status" : "%(Status)s", "Type" : "%(Type)s"}' % values)


# --------------------------------------------------------------------------
# The run

class Run:
    def __init__(self, build_dir, results):
        self.build = Path(build_dir).resolve()
        self.bin = self.build / "bin"
        self.r = results
        self.port = free_port()
        self.ops_port = free_port()

    # -- set-up -----------------------------------------------------------

    def prepare(self, scratch):
        for f in ("CallerIDService.exe", "DllOrvaneCaller.dll", "svcctl.exe"):
            self.r.require((self.bin / f).is_file(), f"{f} is built", f"missing: {self.bin / f}")
        self.r.require(SCENARIO.is_file(), "call scenario present", str(SCENARIO))

        template = ensure_template(self.build, self.r)
        prefix = scratch / "pfx"
        copy = subprocess.run(["cp", "-a", str(template), str(prefix)], timeout=120)
        self.r.require(copy.returncode == 0, "fresh prefix copied from the template")
        logs = scratch / "logs"
        logs.mkdir()
        self.wine = Wine(prefix, logs)
        self.services_stderr = logs / "services.stderr"

    def boot(self):
        # A persistent server first: without it the session, and the service
        # with it, ends a few seconds after the last ordinary wine process.
        rc, _, err = self.wine.run(["-p"], "wineserver -p", program="wineserver", timeout=30)
        self.r.require(rc == 0, "persistent wineserver started", err)
        # The command that boots the session hands services.exe (and every
        # service) its stderr and WINEDEBUG: error events land in this file.
        env = dict(self.wine.env, WINEDEBUG="-all,err+eventlog")
        with open(self.services_stderr, "ab") as e:
            rc = subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=e, timeout=120).returncode
        self.r.require(rc == 0, "Wine session booted")
        rc, _, err = self.wine.run(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                                    "/t", "REG_SZ", "/d", "user32.MessageBoxW", "/f"],
                                   "relay include")
        self.r.require(rc == 0, "relay trace limited to MessageBoxW", err)

    def install_files(self, recorder_port):
        w = self.wine
        app = w.drive_c(APP_DIR)
        app.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.bin / "CallerIDService.exe", app)
        shutil.copy2(self.bin / "DllOrvaneCaller.dll", app)
        shutil.copy2(SCENARIO, app / "DllOrvaneCaller.sim")
        tools = w.drive_c(ntpath.dirname(SVCCTL))
        tools.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.bin / "svcctl.exe", tools)
        # The log and the history file are used only when they exist.
        w.drive_c(r"C:\CallerIDLog.txt").write_bytes(b"")
        w.drive_c(HISTORY_FILE).parent.mkdir(parents=True, exist_ok=True)
        w.drive_c(HISTORY_FILE).write_bytes(b"")

        base = f"http://127.0.0.1:{recorder_port}"
        for name, kind, data in [
                ("CallHistoryFilePath", "REG_SZ", HISTORY_FILE),
                ("CallLogBaseURL", "REG_SZ", base),
                # The service upper-cases these two resources.
                ("CallLogResource", "REG_SZ", "calllog"),
                ("CallLogTimeout", "REG_DWORD", 5),
                ("StatusBaseURL", "REG_SZ", base),
                ("StatusResource", "REG_SZ", "status"),
                ("StatusInterval", "REG_DWORD", 1),
                # Trailing and leading slash: joined with exactly one.
                ("CallHistoryBaseURL", "REG_SZ", base + "/"),
                ("CallHistoryResource", "REG_SZ", "/history"),
                ("CallHistoryInterval", "REG_DWORD", 1),
                ("CallHistoryCount", "REG_DWORD", 200),
                # The operations listener, on loopback (its default address).
                ("OpsPort", "REG_DWORD", self.ops_port)]:
            w.reg_add(name, kind, data)

    def events(self):
        """Error events of the services so far (the session-booting stderr)."""
        return event_lines(self.services_stderr.read_text(errors="replace"))

    # -- install ----------------------------------------------------------

    def product(self, label, *switches):
        """Runs the product with switches under the MessageBoxW relay trace."""
        rc, _, relay = self.wine.run([EXE, *switches], label, debug="-all,+relay")
        return rc, message_boxes(relay)

    def install(self):
        rc, boxes = self.product("install silent", "/INSTALL", "/SILENT")
        self.r.require(rc == 0, "/INSTALL /SILENT succeeds", f"rc={rc}")
        self.r.equal(boxes, [], "/INSTALL /SILENT shows no message")

        rc, out = self.wine.svcctl("config", SERVICE)
        config = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
        self.r.equal(config, {
            "type": "0x10", "start": "2", "errorcontrol": "0",
            "path": '"' + EXE + '"', "group": "", "account": SERVICE,
            "display": DISPLAY_NAME, "description": DESCRIPTION},
            "registered identity (own process, auto start, quoted path) and description")
        self.event_sources_registered()

        rc, boxes = self.product("install again", "-install")
        self.r.equal(rc, 1, "installing twice fails")
        self.r.check(len(boxes) == 1 and failure_box_pattern("install", 1073).match(boxes[0][0])
                     and boxes[0][1:] == (DISPLAY_NAME, MB_ICONERROR),
                     "installing twice shows the failure box with the system error", boxes)

    def event_texts(self):
        """What an event viewer shows for event 0 of each source the
        executable reports under: {source: (rc, output)}."""
        return {source: self.wine.svcctl("eventtext", source, "0", EVENT_PROBE)
                for source in EVENT_SOURCES}

    def event_sources_registered(self):
        for source, (rc, out) in self.event_texts().items():
            self.r.check(rc == 0 and f"messagefile={EXE}" in out.splitlines() and
                         "types=7" in out.splitlines() and f"text=[{EVENT_PROBE}]" in out,
                         f"event source {source}: the message table in the exe gives the text "
                         "as reported", out)

    # -- running ----------------------------------------------------------

    def failed_start(self):
        """A Port stored as text: the start fails, the service ends STOPPED
        and the error is in the event log under the service name. A number
        where the history file's path belongs is reported by the process at
        creation, which goes on."""
        self.wine.reg_add("Port", "REG_SZ", "x")
        self.wine.reg_add("CallHistoryFilePath", "REG_DWORD", 1)
        rc, out = self.wine.svcctl("start", SERVICE)
        self.r.require(rc == 0, "start with a bad Port is accepted by the manager", out)
        rc, out = self.wine.svcctl("wait", SERVICE, "stopped", "20000")
        seen = status_lines(out)
        self.r.check(rc == 0 and seen and seen[-1] == dict(settled(1), exit=1066, specific=1),
                     "a failed start ends STOPPED with a service-specific exit code", out)
        self.expected_events = ["Invalid data type for 'CallHistoryFilePath'",
                                "Service failed on start: Invalid data type for 'Port'"]
        events = eventually(lambda: len(self.events()) >= 2 and self.events(), 5)
        self.r.equal(events, self.expected_events,
                     "error events: the creation's, then the failed start's")
        self.wine.reg_add("Port", "REG_DWORD", self.port)
        self.wine.reg_add("CallHistoryFilePath", "REG_SZ", HISTORY_FILE)

    def start(self):
        rc, out = self.wine.svcctl("start", SERVICE)
        self.r.require(rc == 0, "service started through the manager", out)
        rc, out = self.wine.svcctl("wait", SERVICE, "running", "20000")
        seen = status_lines(out)
        self.r.require(rc == 0, "service reaches RUNNING", out)
        self.r.equal(seen[-1], settled(4), "RUNNING report: controls 0x7, wait hint 5000, exit 0")
        pending = [s for s in seen if s["state"] == 2]
        self.r.check(all(s["accepted"] == 0 and s["waithint"] == 5000 for s in pending),
                     "START_PENDING accepts no controls", out)
        rc, out = self.wine.svcctl("query", SERVICE)
        self.r.equal(status_lines(out), [settled(4)], "query shows RUNNING")
        answered = eventually(lambda: http_get(self.port, REST + "GetStatus"), 10, 0.05)
        self.r.require(answered and answered[0] == 200, "GetStatus answers on 127.0.0.1",
                       answered)

    def call(self, recorder):
        """The scripted call reaches the call log, the models, the uploads and
        the history file."""
        def call_records():
            records = [parse_record(r["body"].decode("utf-8", "replace"))
                       for r in recorder.received("POST", "/CALLLOG")]
            return records if any(rec and rec["Code"] == "10" for rec in records) else None
        records = eventually(call_records, 30, 0.2)
        posts = recorder.received("POST", "/CALLLOG")
        self.r.require(records, "call records reach the call-log server",
                       [(r["method"], r["path"]) for r in recorder.requests])
        self.r.check(all(records), "every record is exactly the fixed record text",
                     [p["body"] for p in posts])
        by_code = {rec["Code"]: rec for rec in records if rec}
        self.r.equal(sorted(by_code), ["10", "12", "13", "6"],
                     "device connect, ring, call start and call end are posted")
        odd = [p["headers"] for p in posts
               if p["headers"].get("content-type") != "application/json"
               or p["headers"].get("user-agent") != "DravolinPexar/1.0"
               or p["headers"].get("accept") != ACCEPT
               or p["headers"].get("accept-charset") != ACCEPT_CHARSET
               or "authorization" in p["headers"]]
        self.r.equal(odd, [], "event posts: JSON, agent, accept headers, no credentials")

        call_id = by_code.get("6", {}).get("ID", "")
        self.r.check(re.fullmatch(GUID_RE, call_id), "the ring carries a fresh call ID", call_id)
        expected = {
            "13": dict(ID="", Serial=SERIAL, Line="", Number="", EndDate="", EndTime="",
                       Status="DeviceConnect", Type=""),
            "6": dict(ID=call_id, Serial=SERIAL, Line="2", Number=CALLER, EndDate="", EndTime="",
                      Status="Ring", Type="In"),
            "12": dict(ID=call_id, Serial=SERIAL, Line="2", Number=CALLER, EndDate="", EndTime="",
                       Status="CallStart", Type="In"),
            "10": dict(ID=call_id, Serial=SERIAL, Line="2", Number=CALLER, Status="CallEnd",
                       Type="In"),
        }
        for code, fields in expected.items():
            rec = by_code.get(code)
            if not rec:
                continue
            want = dict(rec, Code=code, **fields)
            self.r.equal(record_text(rec), record_text(want), f"record {code} {fields['Status']}")
            self.r.check(re.fullmatch(DATE_RE, rec["StartDate"]) and
                         re.fullmatch(TIME_RE, rec["StartTime"]),
                         f"record {code} start date and time", rec)
        end = by_code.get("10", {})
        self.r.check(re.fullmatch(DATE_RE, end.get("EndDate", "")) and
                     re.fullmatch(TIME_RE, end.get("EndTime", "")), "call end has its end", end)
        self.call_id = call_id

    def status_uploads(self, recorder):
        status_posts = eventually(lambda: len(recorder.received("POST", "/STATUS")) >= 2 and
                                  recorder.received("POST", "/STATUS"), 15, 0.2)
        self.r.require(status_posts, "status posts arrive every interval")
        h = status_posts[-1]["headers"]
        self.r.check(h.get("authorization") == BASIC_ADMIN and
                     h.get("user-agent") == "DravolinPexar/1.0" and
                     h.get("content-type") == "application/json",
                     "status post headers (preset credentials, agent, JSON)", h)
        connected = [p for p in status_posts if SERIAL.encode() in p["body"]]
        self.r.check(connected, "a status post carries the connected device",
                     [p["body"][:200] for p in status_posts])


    def history_uploads(self, recorder):
        """Checked after a continue: the uploader started by the first device
        connection may find nothing published yet and end at once (it reads
        the history before the monitor's first publication); the one started
        by the next run finds the history of the first."""
        def history_with_call():
            for p in recorder.received("POST", "/history"):
                try:
                    entry = json.loads(p["body"]).get(self.call_id)
                except (ValueError, AttributeError):
                    continue
                if entry and entry.get("EndTime"):
                    return p
            return None
        post = eventually(history_with_call, 15, 0.2)
        self.r.check(post, "a call-history post carries the ended call",
                     [p["body"][:200] for p in recorder.received("POST", "/history")] or
                     [r["path"] for r in recorder.requests])
        if post:
            self.r.equal(post["headers"].get("authorization"), BASIC_ADMIN,
                         "call-history post credentials")
            self.r.equal(post["headers"].get("user-agent"), "DravolinPexar/1.0",
                         "call-history post agent")

    def local_interface(self):
        status = rest_text(self.port, "GetStatus")
        try:
            model = json.loads(status)
        except (TypeError, ValueError):
            model = None
        self.r.require(isinstance(model, dict), "GetStatus carries the status model", status)
        self.r.equal(model.get("Service", {}).get("Port"), self.port, "status model names the port")
        device = model.get("Device", {})
        self.r.equal((device.get("Description"), device.get("LineCount"), device.get("Serial")),
                     ("Connected", 8, SERIAL), "status model has the connected device")
        self.r.equal(sorted(k for k in model if k.startswith("Line")),
                     [f"Line{n}" for n in range(1, 9)], "status model has eight lines")
        line2 = model.get("Line2", {})
        self.r.equal((line2.get("Status"), line2.get("ID"), line2.get("Number")),
                     ("Idle", "0", ""), "line 2 is idle again after the call")

        history_text = rest_text(self.port, "GetCallHistory")
        try:
            history = json.loads(history_text)
        except (TypeError, ValueError):
            history = None
        self.r.require(isinstance(history, dict), "GetCallHistory carries the history",
                       history_text)
        self.r.equal(list(history), [self.call_id], "the history holds the one call")
        entry = history.get(self.call_id, {})
        self.r.equal({k: entry.get(k) for k in ("Line", "Number", "Type")},
                     {"Line": 2, "Number": CALLER, "Type": "In"}, "history entry of the call")
        self.r.check(all(re.fullmatch(DATE_RE, entry.get(k, "")) for k in ("StartDate", "EndDate"))
                     and all(re.fullmatch(TIME_RE, entry.get(k, ""))
                             for k in ("StartTime", "EndTime")),
                     "history entry dates and times", entry)

        saved = self.wine.drive_c(HISTORY_FILE).read_bytes()
        self.r.equal(saved, history_text.encode("ascii", "replace") + b"\r\n",
                     "history file holds the published history and CR LF")

        page = http_get(self.port, "/")
        self.r.require(page and page[0] == 200, "monitor page served on other paths")
        text = page[2].decode("utf-8", "replace")
        ip = model.get("Service", {}).get("IP", "")
        # The page's own address comes from this machine's adapter: its text
        # is checked, nothing is ever sent to it.
        self.r.check(re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", ip) and
                     f"http://{ip}:{self.port}/Dravolin/Pexar/CallerID/GetStatus" in text and
                     "<#" not in text and "Realtime CallerID Monitor" in text,
                     "monitor page carries the local address and port", ip)

        log = self.wine.drive_c(r"C:\CallerIDLog.txt").read_text(errors="replace")
        self.r.check("Service Create : " in log and "Service Start : " in log,
                     "diagnostic log written under drive C", log[-2000:])

    def ops_listener(self):
        """The operations listener beside the local interface: health, the
        metrics page with what the run has counted, and the event stream's
        texts at connect."""
        health = http_get(self.ops_port, "/healthz")
        body = json.loads(health[2]) if health else None
        self.r.equal((health and health[0], body and body.get("status"),
                      body and body.get("device")), (200, "ok", "connected"),
                     "operations listener: healthy with the device connected")
        metrics = http_get(self.ops_port, "/metrics")
        text = metrics[2].decode("utf-8", "replace") if metrics else ""
        self.r.check(metrics and metrics[0] == 200 and
                     metrics[1].get("content-type", "").startswith("text/plain; version=0.0.4"),
                     "operations listener: metrics page in the text format", metrics and metrics[1])
        counted = {name: re.search(r"^" + re.escape(name) + r" (\d+)$", text, re.M)
                   for name in ('callerid_posts_total{stream="event",outcome="ok"}',
                                'callerid_http_requests_total{code="200"}',
                                "callerid_polls_total")}
        self.r.check(all(m and int(m.group(1)) > 0 for m in counted.values()),
                     "operations listener: posts, answers and polls are counted",
                     {k: m and m.group(1) for k, m in counted.items()})
        status = rest_text(self.port, "GetStatus")
        got = b""
        try:
            with socket.create_connection(("127.0.0.1", self.ops_port), timeout=5) as s:
                s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                deadline = time.monotonic() + 5
                while b"event: history" not in got and time.monotonic() < deadline:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except OSError as e:
            got += str(e).encode()
        text = got.decode("utf-8", "replace")
        self.r.check(text.startswith("HTTP/1.1 200 OK\r\n") and "text/event-stream" in text and
                     f"event: status\ndata: {status}\n\n" in text,
                     "operations listener: the event stream starts with the status text",
                     text[:400])

        # Clients that connect and say nothing must not cost the health
        # check: 100 held open, then every health request still answered.
        held = load.hold_idle(self.ops_port, 100)
        try:
            answered = sum(1 for _ in range(20)
                           if (http_get(self.ops_port, "/healthz", 5) or (0,))[0] == 200)
        finally:
            for s in held:
                s.close()
        self.r.equal((len(held), answered), (100, 20),
                     "operations listener: 100 idle connections held, 20 health checks answered")

    def play(self, scenario_text):
        """The simulator reads its scenario again when the file changes."""
        self.wine.drive_c(APP_DIR + r"\DllOrvaneCaller.sim").write_text(scenario_text)

    def load_checks(self):
        """The local interface under concurrent clients, idle connections and a
        flood: every request answered, and the service still answers after."""
        load.raise_descriptor_limit()
        self.play(LOAD_SCENARIO)

        for clients in (2, 4):
            seconds = 60 * LOAD_SCALE
            tally = load.poll_status(self.port, clients, seconds)
            print(f"# {clients} clients x 20/s for {seconds:.0f} s: {tally}", flush=True)
            self.r.check(tally["failed"] == 0 and tally["answered"] >= clients * seconds * 10,
                         f"{clients} clients polling GetStatus at 20/s: every request answered",
                         tally)

        self.two_pages()

        held = load.hold_idle(self.port, 300)
        try:
            answered = sum(load.status_answered(self.port) for _ in range(50))
        finally:
            for s in held:
                s.close()
        self.r.equal((len(held), answered), (300, 50),
                     "300 idle connections held: 50 GetStatus in a row all answered")

        # One client keeps polling while the flood runs.
        seconds = 10 * LOAD_SCALE
        during = {}
        poller = threading.Thread(
            target=lambda: during.update(load.poll_status(self.port, 1, seconds, rate_per_s=5)))
        poller.start()
        flood = load.idle_flood(self.port, 1000, seconds)
        poller.join()
        print(f"# idle flood of 1000 for {seconds:.0f} s: {flood}; GetStatus meanwhile: {during}",
              flush=True)
        self.r.check(during.get("failed") == 0 and during.get("answered", 0) >= seconds * 2,
                     "during a flood of idle connections: GetStatus answers", during)
        after = [load.status_answered(self.port) for _ in range(20)]
        self.r.equal(after.count(True), 20, "after a flood of idle connections: GetStatus answers")

        self.play(SCENARIO.read_text())

    def two_pages(self):
        if os.environ.get("CALLERID_WINE_NETNS") != "1" or not cdp.chromium_path():
            # The page polls the service's own address, which outside the test's
            # namespace is a real adapter's: nothing may be sent there.
            print("# SKIPPED: the monitor page in two browsers needs run.sh's network namespace "
                  "and chromium", flush=True)
            return
        def own_address():
            try:
                model = json.loads(rest_text(self.port, "GetStatus") or "{}")
            except ValueError:  # "initializing." before the device connects
                return None
            return isinstance(model, dict) and model.get("Service", {}).get("IP")
        ip = eventually(own_address, 10)
        if not self.r.check(ip, "the service knows its own address for the page", ip):
            return
        browsers = []
        try:
            for label in ("page1", "page2"):
                browsers.append(cdp.Browser(self.wine.logs, label))
            seconds = 30 * LOAD_SCALE
            pages = load.watch_pages(browsers, f"http://{ip}:{self.port}/", seconds)
        finally:
            for b in browsers:
                b.close()
        for i, page in enumerate(pages, 1):
            answers = page["answers"] or {}
            print(f"# page {i}: answers {answers}, {len(page['states'])} tile states", flush=True)
            line3 = {tiles[2] for tiles in page["states"] if len(tiles) == 8}
            self.r.check(answers.get("failed") == 0 and answers.get("ok", 0) >= seconds * 10 and
                         {"Ring/5550303", "Answer/5550303"} <= line3,
                         f"monitor page open twice for {seconds:.0f} s: page {i} answered and "
                         "its tiles follow the line", page)

    def pause_continue_stop(self, recorder):
        w = self.wine
        rc, out = w.svcctl("control", SERVICE, "pause")
        self.r.check(rc == 0, "pause accepted", out)
        rc, out = w.svcctl("wait", SERVICE, "paused", "20000")
        self.r.require(rc == 0, "service reaches PAUSED", out)
        self.r.equal(status_lines(out)[-1], settled(7), "PAUSED report")
        self.r.check(eventually(lambda: http_get(self.port, REST + "GetStatus", 1) is None, 5),
                     "paused service stops listening")
        self.r.check(http_get(self.ops_port, "/healthz", 1) is None,
                     "paused service stops the operations listener too")
        rc, out = w.svcctl("control", SERVICE, "interrogate")
        self.r.check(rc == 0 and status_lines(out) == [settled(7)], "interrogate leaves PAUSED", out)

        rc, out = w.svcctl("control", SERVICE, "continue")
        self.r.check(rc == 0, "continue accepted", out)
        rc, out = w.svcctl("wait", SERVICE, "running", "20000")
        self.r.require(rc == 0, "service is RUNNING again", out)
        answered = eventually(lambda: http_get(self.port, REST + "GetStatus"), 10, 0.05)
        self.r.check(answered and answered[0] == 200, "continued service listens again")
        self.r.check(http_get(self.ops_port, "/healthz") is not None,
                     "continued service starts the operations listener again")
        self.history_uploads(recorder)
        rc, out = w.svcctl("control", SERVICE, "200")
        rc, out = w.svcctl("query", SERVICE)
        self.r.equal(status_lines(out), [settled(4)], "an unknown control code changes nothing")

        rc, out = w.svcctl("control", SERVICE, "stop")
        self.r.check(rc == 0, "stop accepted", out)
        rc, out = w.svcctl("wait", SERVICE, "stopped", "20000")
        self.r.require(rc == 0, "service reaches STOPPED", out)
        self.r.equal(status_lines(out)[-1], settled(1), "STOPPED report with exit code 0")
        self.r.check(http_get(self.port, REST + "GetStatus", 1) is None, "stopped service is gone")

        log = w.drive_c(r"C:\CallerIDLog.txt").read_text(errors="replace")
        # The pause closed the log for the rest of that process.
        self.r.equal(log.count("Service Stop : "), 1, "one stop line: the pause closed the log")
        self.r.equal(self.events(), self.expected_events, "no error event from the running service")

    def hmac_known_answer(self):
        """The HMAC that signs event posts, through BCrypt as the service
        runs it: RFC 4231 test case 2, and the edges of the key's length
        against Python's own HMAC (an empty key, one longer than SHA-256's
        64-byte block, which must be hashed first)."""
        tool = self.wine.drive_c(ntpath.dirname(SVCCTL)) / "hmaccheck.exe"
        self.r.require((self.bin / "hmaccheck.exe").is_file(), "hmaccheck.exe is built")
        shutil.copy2(self.bin / "hmaccheck.exe", tool)
        cases = [("RFC 4231 case 2", "Jefe", "what do ya want for nothing?", HMAC_RFC4231_CASE2),
                 ("empty key and message", "", "", None),
                 ("a 100-byte key", "k" * 100, '1797000000.{"ID" : ""}', None)]
        for name, key, message, expected in cases:
            if expected is None:
                expected = hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()
            rc, out, err = self.wine.run([str(tool), key, message], f"hmaccheck {name}")
            self.r.equal((rc, out.strip()), (0, expected),
                         f"HMAC-SHA256 through the Windows crypto: {name}")

    def durable_delivery(self):
        """Durable mode on the stopped service: the call-log service refuses
        while a call happens, then comes up; every record arrives, in order,
        sequence numbers 1..n, signatures verifying."""
        w = self.wine
        receiver = harness.Receiver(key=harness.KEY, mode="refuse")
        try:
            for name, kind, data in [
                    ("CallLogDelivery", "REG_DWORD", 1),
                    ("CallLogSigningKey", "REG_SZ", harness.KEY),
                    ("CallLogBaseURL", "REG_SZ", f"http://127.0.0.1:{receiver.port}"),
                    ("CallLogResource", "REG_SZ", harness.RESOURCE.lower()),
                    ("CallLogTimeout", "REG_DWORD", 2)]:
                w.reg_add(name, kind, data)
            self.play(DURABLE_SCENARIO)
            journal = w.drive_c(ntpath.join(ntpath.dirname(HISTORY_FILE), "CallLogOutbox.journal"))
            rc, out = w.svcctl("start", SERVICE)
            rc2, out2 = w.svcctl("wait", SERVICE, "running", "20000")
            self.r.require(rc == 0 and rc2 == 0, "durable mode: the service runs", out + out2)
            made = len(DURABLE_CODES)
            kept = eventually(lambda: journal.exists() and
                              journal.read_bytes().count(b'"Code" : "') >= made, 40, 0.5)
            self.r.check(kept, f"durable mode: the {made} records wait in the journal while the "
                         "call log refuses", journal.exists() and journal.read_bytes()[-600:])
            refused = len(receiver.snapshot())
            receiver.set_mode("200")
            eventually(lambda: len(receiver.delivered()) >= made, 60, 0.2)
            posts = receiver.snapshot()
            figures, faults = harness.check_posts(posts, harness.KEY)
            print(f"# durable under Wine: {figures}", flush=True)
            self.r.check(refused == 0 and not faults and figures["accepted"] == made and
                         figures["duplicates"] == 0,
                         f"durable mode: the {made} records arrive once each after the call log "
                         "returns, sequence 1..n, signed", f"{figures}\n" + "\n".join(faults))
            codes = [(parse_record(p["body"].decode("utf-8", "replace")) or {}).get("Code")
                     for p in sorted(receiver.delivered(), key=harness.sequence)]
            self.r.equal(codes, DURABLE_CODES, "durable mode: the records in the order made")
            rc, out = w.svcctl("control", SERVICE, "stop")
            rc2, out2 = w.svcctl("wait", SERVICE, "stopped", "20000")
            self.r.check(rc == 0 and rc2 == 0, "durable mode: the service stops", out + out2)
        finally:
            receiver.stop()

    def started_from_prompt(self):
        started = time.monotonic()
        rc, _, text = self.wine.run([EXE], "started from prompt", debug="-all,err+eventlog,+relay")
        print(f"# dispatcher gave up after {time.monotonic() - started:.1f} s", flush=True)
        self.r.equal(rc, 1063 & 0xFF, "started from a prompt: ends with the dispatcher's error")
        events = event_lines(text)
        self.r.check(len(events) == 1 and events[0].startswith(r"System Error.  Code: 1063.\r\n"),
                     "started from a prompt: one error event", events)
        self.r.equal(message_boxes(text), [], "started from a prompt: nothing shown")

    def uninstall(self):
        rc, boxes = self.product("uninstall silent", "/UNINSTALL", "/SILENT")
        self.r.check(rc == 0 and boxes == [], "/UNINSTALL /SILENT succeeds silently", (rc, boxes))
        rc, out = self.wine.svcctl("query", SERVICE)
        self.r.check(rc == 1 and "error=1060" in out, "the service is gone", out)
        gone = {source: "failed=RegGetValueW" in out and "error=2" in out
                for source, (rc, out) in self.event_texts().items()}
        self.r.equal(gone, {source: True for source in EVENT_SOURCES},
                     "the event sources are unregistered with it")

        rc, boxes = self.product("uninstall missing", "/uninstall", "/silent")
        self.r.check(rc == 1 and len(boxes) == 1 and
                     failure_box_pattern("uninstall", 1060).match(boxes[0][0]) and
                     boxes[0][1:] == (DISPLAY_NAME, MB_ICONERROR),
                     "uninstalling a missing service shows its failure even with SILENT",
                     (rc, boxes))
        rc, boxes = self.product("install loud", "-Install")
        self.r.equal((rc, boxes), (0, [("Service installed successfully", DISPLAY_NAME,
                                        MB_ICONINFORMATION)]), "install without SILENT says so")
        rc, boxes = self.product("uninstall loud", "/UNINSTALL")
        self.r.equal((rc, boxes), (0, [("Service uninstalled successfully", DISPLAY_NAME,
                                        MB_ICONINFORMATION)]), "uninstall without SILENT says so")

    def main(self, scratch, load_only=False):
        self.prepare(scratch)
        self.boot()
        recorder = Recorder()
        try:
            self.install_files(recorder.port)
            if load_only:
                self.install()
                self.wine.reg_add("Port", "REG_DWORD", self.port)
                self.start()
                self.load_checks()
                return
            self.install()
            self.failed_start()
            self.start()
            self.call(recorder)
            self.status_uploads(recorder)
            self.local_interface()
            self.ops_listener()
            self.load_checks()
            self.pause_continue_stop(recorder)
            self.hmac_known_answer()
            self.durable_delivery()
            # Not alongside the service: this process holds the diagnostic
            # log open (other writers locked out) until the dispatcher gives up.
            self.started_from_prompt()
            self.uninstall()
        finally:
            recorder.stop()


def exit_on_signals():
    """TERM, INT and HUP end the run through SystemExit, so that the
    clean-up in `finally` (wineserver -k, scratch removal) still runs."""
    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)


def main():
    args = [a for a in sys.argv[1:] if a != "--load-only"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    exit_on_signals()

    results = Results()
    return run_in_scratch(lambda: Run(args[0], results), results, "callerid-wine-", "wine-e2e-logs",
                          "", lambda run, scratch: run.main(
                              scratch, load_only="--load-only" in sys.argv[1:]))


def run_in_scratch(make_run, results, prefix, logs_name, label, body):
    """Runs `body(run, scratch)` in a scratch folder, then ends the prefix's
    wineserver (and with it the service, if still up), keeps the logs under
    the build folder as `logs_name`, removes the scratch folder (unless
    CALLERID_WINE_KEEP=1) and prints the tally; returns the exit status."""
    started = time.monotonic()
    scratch = Path(tempfile.mkdtemp(prefix=prefix))
    run = make_run()
    try:
        body(run, scratch)
    except Fatal as e:
        print(f"# stopped after: {e}", flush=True)
    except subprocess.TimeoutExpired as e:
        results.check(False, f"command timed out: {e.cmd}")
    finally:
        wine = getattr(run, "wine", None)
        if wine is not None:
            subprocess.run(["wineserver", "-k"], env=wine.env, timeout=60,
                           stderr=subprocess.DEVNULL)
            kept_logs = run.build / logs_name
            shutil.rmtree(kept_logs, ignore_errors=True)
            shutil.copytree(wine.logs, kept_logs, dirs_exist_ok=True)
            print(f"# logs: {kept_logs}", flush=True)
        if os.environ.get("CALLERID_WINE_KEEP") == "1":
            print(f"# prefix kept: {scratch / 'pfx'}", flush=True)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"# {label}{time.monotonic() - started:.0f} s", flush=True)
    print(f"{results.passed} passed, {results.failed} failed", flush=True)
    return 0 if results.failed == 0 and results.passed > 0 else 1

if __name__ == "__main__":
    sys.exit(main())
