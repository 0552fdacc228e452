"""What the outbox checks share: a call-log receiver on 127.0.0.1 that can
refuse, fail, hang or accept, and the Linux host run with its settings file,
drive C and a scenario of the simulated device.

The receiver keeps every post it read, with its headers, body and what it
answered, and checks each signature when it knows the key. A post counts as
delivered only when it was answered 200."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from recorder import signature_problem  # noqa: E402

KEY = "outbox-check-key"
RESOURCE = "EVENTS"  # the host upper-cases the resource
GUID_RE = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")
MODES = ("refuse", "503", "hang", "200")


def eventually(condition, timeout_s, interval_s=0.1):
    """Polls `condition` until it returns a true value or the time is up."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval_s)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fatal(Exception):
    """A check whose failure makes the rest of the run meaningless."""


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, name, detail=""):
        if ok:
            self.passed += 1
            print(f"ok - {name}", flush=True)
        else:
            self.failed += 1
            print(f"not ok - {name}", flush=True)
            for line in str(detail)[:3000].splitlines()[:40]:
                print(f"    {line}", flush=True)
        return ok

    def require(self, ok, name, detail=""):
        if not self.check(ok, name, detail):
            raise Fatal(name)

    def equal(self, actual, expected, name):
        return self.check(actual == expected, name, f"expected: {expected!r}\nactual:   {actual!r}")


class Receiver:
    """The call-log service. `mode` says how the next connection is treated:
    refuse (nothing listens: connections are refused), 503, hang (the
    request is read and never answered; the connection is closed after
    `hang_s`) or 200."""

    def __init__(self, key=KEY, mode="200", hang_s=2.5):
        self.key = key
        self.hang_s = hang_s
        self.posts = []
        self.lock = threading.Lock()
        self.port = free_port()
        self.listener = None
        self.stopping = threading.Event()
        self.connections = []
        self.set_mode(mode)

    # -- listening ---------------------------------------------------------

    def set_mode(self, mode):
        assert mode in MODES
        self.mode = mode
        if mode == "refuse":
            self._close_listener()
        elif self.listener is None:
            self._open_listener()

    def _open_listener(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 5
        while True:
            try:
                s.bind(("127.0.0.1", self.port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.listen(64)
        self.listener = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _close_listener(self):
        s, self.listener = self.listener, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self, s):
        while not self.stopping.is_set():
            try:
                conn, addr = s.accept()
            except OSError:
                return  # closed: refusing from now on
            threading.Thread(target=self._serve, args=(conn, addr), daemon=True).start()

    def _serve(self, conn, addr):
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 10

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                mode = receiver.mode
                post = {"path": self.path, "headers": headers, "body": body, "mode": mode,
                        "answer": None, "time": time.monotonic()}
                with receiver.lock:
                    receiver.posts.append(post)
                if mode == "hang":
                    receiver.stopping.wait(receiver.hang_s)
                    self.close_connection = True
                    return
                status = 200 if mode == "200" else 503
                reply = b"OK" if status == 200 else b"try later"
                # Marked before the answer goes out, so a client that has
                # read it finds it marked; taken back if it cannot be sent.
                post["answer"] = status
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                    self.wfile.flush()
                except OSError:
                    post["answer"] = None

            def log_message(self, *args):
                pass

        try:
            Handler(conn, addr, None)
        except Exception:  # a client killed mid-request
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self._close_listener()

    # -- what arrived ------------------------------------------------------

    def snapshot(self):
        with self.lock:
            return list(self.posts)

    def delivered(self):
        return [p for p in self.snapshot() if p["answer"] == 200]


def sequence(post):
    value = post["headers"].get("x-callerid-sequence", "")
    return int(value) if value.isdigit() else None


def problems_of(post, key):
    """What is wrong with one post as a durable, signed event post."""
    found = []
    try:
        json.loads(post["body"].decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        found.append(f"body is not JSON: {e}")
    if post["path"] != "/" + RESOURCE:
        found.append(f"path {post['path']}")
    if not GUID_RE.fullmatch(post["headers"].get("idempotency-key", "")):
        found.append(f"Idempotency-Key {post['headers'].get('idempotency-key')!r}")
    if sequence(post) is None or sequence(post) < 1:
        found.append(f"X-CallerID-Sequence {post['headers'].get('x-callerid-sequence')!r}")
    problem = signature_problem(key, post["headers"], post["body"])
    if problem:
        found.append(problem)
    return found


def check_posts(posts, key, expect_through=None, dropped=()):
    """The receiver's duties done on everything it read: every post sound,
    one key per sequence number and one body per key, sequence numbers
    1..highest all delivered (but those in `dropped`, which the host
    dropped with a line), first deliveries in sequence order. Returns
    (figures, faults)."""
    faults = []
    for p in posts:
        for problem in problems_of(p, key):
            faults.append(f"post {sequence(p)}: {problem}")
    by_seq, by_key = {}, {}
    for p in posts:
        seq, ikey = sequence(p), p["headers"].get("idempotency-key")
        if seq is None:
            continue
        if by_seq.setdefault(seq, ikey) != ikey:
            faults.append(f"sequence {seq} carried two keys: {by_seq[seq]} and {ikey}")
        if by_key.setdefault(ikey, (seq, p["body"])) != (seq, p["body"]):
            faults.append(f"key {ikey} came with another sequence number or body")
    delivered = [p for p in posts if p["answer"] == 200 and sequence(p) is not None]
    first = []
    seen = set()
    for p in delivered:
        if sequence(p) not in seen:
            seen.add(sequence(p))
            first.append(sequence(p))
    highest = max([*by_seq, expect_through or 0], default=0)
    lost = sorted(set(range(1, highest + 1)) - seen - set(dropped))
    if lost:
        faults.append(f"{len(lost)} sequence numbers never delivered: {lost[:20]}")
    if first != sorted(first):
        out = [(a, b) for a, b in zip(first, first[1:]) if b < a]
        faults.append(f"first deliveries out of order, e.g. {out[:5]}")
    figures = {"accepted": highest, "delivered": len(seen), "lost": len(lost),
               "posts": len(posts), "duplicates": len(delivered) - len(seen)}
    return figures, faults


# --------------------------------------------------------------------------
# The Linux host

def reg_text(values):
    """A .reg settings file: values maps names to str (text) or int (dword)."""
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_LOCAL_MACHINE\Software\DravolinPexar\OrvaneCallerID\v1]"]
    for name, value in values.items():
        if isinstance(value, int):
            lines.append(f'"{name}"=dword:{value:08x}')
        else:
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{escaped}"')
    return "\r\n".join(lines) + "\r\n"


def durable_settings(port, receiver_port, key=KEY, **extra):
    values = {"Port": port, "CallHistoryFilePath": "c:\\CallHistory.json",
              "CallLogBaseURL": f"http://127.0.0.1:{receiver_port}",
              "CallLogResource": RESOURCE.lower(), "CallLogTimeout": 1,
              "CallLogDelivery": 1, "CallLogSigningKey": key}
    values.update(extra)
    return values


class Host:
    """Runs build/native/bin/callerid-service in `scratch`: settings.reg,
    drive_c/ (with the diagnostic log switched on), stdout/stderr appended to
    host.out."""

    def __init__(self, build_dir, scratch, settings):
        self.exe = Path(build_dir).resolve() / "bin" / "callerid-service"
        self.scratch = Path(scratch)
        self.drive_c = self.scratch / "drive_c"
        self.drive_c.mkdir(parents=True, exist_ok=True)
        (self.drive_c / "CallerIDLog.txt").touch()
        self.settings = self.scratch / "settings.reg"
        self.settings.write_text(reg_text(settings))
        self.port = settings["Port"]
        self.proc = None
        self.starts = 0

    def start(self, scenario):
        env = dict(os.environ, CALLERID_REGISTRY_FILE=str(self.settings),
                   CALLERID_DRIVE_C=str(self.drive_c), CALLERID_LOCAL_ADDRESS="127.0.0.1",
                   ORVANE_SIM_SCENARIO=str(scenario))
        with open(self.scratch / "host.out", "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)], env=env, cwd=self.scratch,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.starts += 1

    def kill(self, sig=signal.SIGKILL, timeout_s=10):
        """Signals the host started last (by its PID) and reaps it."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout=10)
        finally:
            self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def status(self, timeout_s=2):
        """GetStatus's answer body, or None."""
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.port}/Dravolin/Pexar/CallerID/GetStatus",
                    timeout=timeout_s) as r:
                return r.read() if r.status == 200 else None
        except OSError:
            return None

    def log(self):
        return (self.drive_c / "CallerIDLog.txt").read_text(errors="replace")


# A record entry's head line in the journal: "R <seq> <guid> ..." at the
# start of a line (record texts hold no line feeds).
JOURNAL_RECORD_RE = re.compile(rb"(?:^|\n)R (\d+) ([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                               rb"[0-9A-F]{12}) ")


def journal_records(data):
    """{sequence number: GUID} of the record entries in a journal's bytes."""
    return {int(seq): guid.decode() for seq, guid in JOURNAL_RECORD_RE.findall(data)}


OUTBOX_FULL_RE = re.compile(r"Service CallLog Outbox Full, record (\d+) ([0-9A-F-]{36}) dropped")


def dropped_at_limit(log):
    """{sequence number: GUID} of the records the log says were dropped at
    the outbox's limit."""
    return {int(seq): guid for seq, guid in OUTBOX_FULL_RE.findall(log)}


def journal_guids(data):
    """Every GUID in a journal's bytes, whatever its layout: the records'
    own keys and the call IDs inside their texts."""
    return set(GUID_RE.findall(data.decode("latin-1")))
