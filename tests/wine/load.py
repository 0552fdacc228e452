"""Clients that load the local HTTP interface the way users and attackers do:
pollers at a steady rate (an open monitor page polls GetStatus twenty times a
second), idle connections held open, and a flood of connections that never
send a request. Every client connects to 127.0.0.1 only, and every loop is
bounded in time and count.
"""

import errno
import resource
import selectors
import socket
import threading
import time

GET_STATUS = "/Dravolin/Pexar/CallerID/GetStatus"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def get(port, path=GET_STATUS, timeout_s=5.0):
    """One request on a new connection: (status or None, body bytes)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
            s.settimeout(timeout_s)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, b""
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        return None, b""
    return int(parts[1]), body


def status_answered(port, timeout_s=5.0):
    status, body = get(port, GET_STATUS, timeout_s)
    return status == 200 and body.startswith(b'{"result":[')


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.failures = []  # seconds since the start of each failed request

    def add(self, ok, started, latency, t0):
        with self.lock:
            if ok:
                self.latencies.append(latency)
            else:
                self.failures.append(round(started - t0, 2))

    def summary(self):
        with self.lock:
            lat = sorted(self.latencies)
            failures = list(self.failures)

        def pct(p):
            return round(lat[min(len(lat) - 1, int(p * len(lat)))] * 1000, 1) if lat else None
        return {"answered": len(lat), "failed": len(failures), "p50_ms": pct(0.5),
                "p99_ms": pct(0.99), "max_ms": pct(1.0), "first_failures_s": failures[:5]}


def poll_status(port, clients, seconds, rate_per_s=20, timeout_s=5.0):
    """`clients` threads each ask for GetStatus `rate_per_s` times a second
    (a request that takes longer delays the next) for `seconds`. Returns the
    tally's summary: every request must be answered."""
    tally = Tally()
    t0 = time.monotonic()
    end = t0 + seconds
    period = 1.0 / rate_per_s

    def client(offset):
        next_at = t0 + offset
        while next_at < end:
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            started = time.monotonic()
            ok = status_answered(port, timeout_s)
            tally.add(ok, started, time.monotonic() - started, t0)
            # Late requests delay the next one rather than bunching up.
            next_at = max(next_at + period, time.monotonic())
    threads = [threading.Thread(target=client, args=(i * period / clients,), daemon=True)
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + timeout_s + 30)
    return tally.summary()


# The service's listen backlog is 15, as its clients expect. A client that
# connects faster than the service accepts overflows it (16 connects in the
# first millisecond do), and the kernel then makes each further connect wait
# for a SYN retry (1 s, then 2 s...). The idle clients below pace their
# connects, a short gap apart, so that they measure the service rather than
# the retry timer.
CONNECT_GAP_S = 0.002


def hold_idle(port, count, timeout_s=20.0):
    """Opens `count` connections that send nothing; returns the open sockets."""
    held = []
    deadline = time.monotonic() + timeout_s
    for _ in range(count):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=left))
        except OSError:
            break
        time.sleep(CONNECT_GAP_S)
    return held


def idle_flood(port, connections, seconds):
    """Keeps up to `connections` connections that never send a byte open for
    `seconds`, opening a new one for each that the server closes (or that
    fails), one every CONNECT_GAP_S at most. Returns counts of what
    happened."""
    selector = selectors.DefaultSelector()
    connecting = set()
    counts = {"opened": 0, "closed_by_server": 0, "connect_failed": 0, "most_open": 0}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            counts["connect_failed"] += 1
            return
        connecting.add(s)
        selector.register(s, selectors.EVENT_WRITE)

    def drop(s):
        selector.unregister(s)
        connecting.discard(s)
        s.close()

    end = time.monotonic() + seconds
    next_open = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_open and len(selector.get_map()) < connections:
            open_one()
            next_open = max(next_open + CONNECT_GAP_S, now)
        wait = min(max(0.0, next_open - time.monotonic()), max(0.0, end - time.monotonic()), 0.1)
        for key, events in selector.select(timeout=wait):
            s = key.fileobj
            if s in connecting:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    counts["connect_failed"] += 1
                    continue
                connecting.discard(s)
                counts["opened"] += 1
                selector.modify(s, selectors.EVENT_READ)
                continue
            try:
                gone = s.recv(1) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                drop(s)
                counts["closed_by_server"] += 1
        counts["most_open"] = max(counts["most_open"], len(selector.get_map()) - len(connecting))
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return counts


# Counts the answers of the page's own requests, before the page runs.
PAGE_COUNTER = """
window.__answers = {ok: 0, failed: 0};
(function () {
  var send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    this.addEventListener("loadend", function () {
      if (this.status === 200) window.__answers.ok++; else window.__answers.failed++;
    });
    return send.apply(this, arguments);
  };
})();
"""

PAGE_STATE = """JSON.stringify({answers: window.__answers,
  tiles: Array.from(document.querySelectorAll(".line-unit")).map(function (t) {
    return t.querySelector(".line-status").textContent + "/" + t.querySelector(".caller-id").textContent;
  })})"""


def watch_pages(browsers, url, seconds, sample_s=0.5):
    """Opens `url` in every browser and samples each page's tiles and answer
    counts for `seconds`. Returns per browser: answers and the distinct tile
    states seen, in order."""
    import json
    for b in browsers:
        b.open(url, [PAGE_COUNTER])
    seen = [[] for _ in browsers]
    last = [None] * len(browsers)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(sample_s)
        for i, b in enumerate(browsers):
            state = json.loads(b.evaluate(PAGE_STATE) or "{}")
            last[i] = state
            tiles = state.get("tiles")
            if tiles and (not seen[i] or seen[i][-1] != tiles):
                seen[i].append(tiles)
    return [{"answers": (state or {}).get("answers"), "states": states}
            for state, states in zip(last, seen)]
