#!/usr/bin/env python3
"""The durable call-log outbox on a full disk and at its limit.

1. Full disk: the history folder, and with it the journal, is a 64 KiB
   tmpfs filled to the last byte. Every record falls back to one signed
   attempt with a "Service CallLog Outbox Write Failed" line, each reaches
   the receiver exactly once, GetStatus keeps answering and the host keeps
   running. Once space is freed, the next records are durable again:
   sequence numbers from 1, each delivered.
2. Limit: CallLogOutboxLimit 5 with the call-log service refusing while 121
   records are made: the oldest are dropped, each with a "Service CallLog
   Outbox Full" line naming it, the journal stays bounded, and when the
   service comes back exactly the kept newest records arrive, in order.

Needs root (a tmpfs is mounted): it runs itself in a mount namespace of its
own (unshare -m), mounts under a scratch folder it owns and unmounts before
it ends. Without root or unshare it says SKIPPED and exits 0.

Usage: disk.py BUILD_DIR   (BUILD_DIR: build/native)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import (KEY, Host, Receiver, Results, check_posts, durable_settings, eventually,
                     free_port, sequence, signature_problem)

TMPFS_SIZE = "64k"
LIMIT = 5
WRITE_FAILED = "Service CallLog Outbox Write Failed"
FULL_RE = re.compile(r"Service CallLog Outbox Full, record (\d+) ([0-9A-F-]{36})")


def calls_scenario(first_number, calls):
    """A connect, then `calls` answered calls, each with its own number
    (so each record text is unique), one event per poll."""
    lines = ["device-connect count=8 serial=SIM-DISK-0001", "idle 16"]
    for n in range(first_number, first_number + calls):
        lines += [f"caller 1 {n}", "answer 1", "hook-on 1"]
    return "\n".join(lines) + "\n"


def full_disk(build_dir, scratch, c):
    hist = scratch / "drive_c" / "hist"
    hist.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs", str(hist)],
                   check=True)
    receiver = Receiver(mode="200")
    host = Host(build_dir, scratch, durable_settings(
        free_port(), receiver.port, CallHistoryFilePath="c:\\hist\\CallHistory.json"))
    try:
        (hist / "CallHistory.json").touch()
        filler = hist / "filler"
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
            except OSError:
                pass
        free = shutil.disk_usage(hist).free
        c.check(free == 0, f"the history folder's tmpfs is full ({free} bytes free)")

        scenario = scratch / "disk.sim"
        scenario.write_text(calls_scenario(5550100, 5))
        expected = 1 + 5 * 3
        host.start(scenario)
        answered = []
        def all_posted():
            answered.append(host.status() is not None)
            return len(receiver.delivered()) >= expected
        eventually(all_posted, 30, 0.2)
        posts = receiver.snapshot()
        bodies = [p["body"] for p in posts]
        c.check(len(posts) == expected and len(set(bodies)) == expected,
                f"full disk: each of the {expected} records posted exactly once",
                f"{len(posts)} posts, {len(set(bodies))} distinct")
        c.check(all(signature_problem(KEY, p["headers"], p["body"]) is None for p in posts),
                "full disk: the single attempts are signed",
                [p["headers"] for p in posts[:2]])
        log = host.log()
        c.check(log.count(WRITE_FAILED) == expected,
                f"full disk: one '{WRITE_FAILED}' line per record",
                f"{log.count(WRITE_FAILED)} lines\n{log[-1500:]}")
        c.check(answered and all(answered) and host.alive(),
                f"full disk: the host runs and GetStatus answered all {len(answered)} times")

        # Space again: the next records are durable.
        filler.unlink()
        before = len(posts)
        scenario.write_text(calls_scenario(5550200, 3))
        durable_count = 1 + 3 * 3
        eventually(lambda: len(receiver.delivered()) >= before + durable_count, 30, 0.2)
        later = receiver.snapshot()[before:]
        figures, faults = check_posts(later, KEY)
        c.check(not faults and figures["accepted"] == durable_count,
                f"space freed: the next {durable_count} records are durable, sequence 1.."
                f"{durable_count}, each delivered", f"{figures}\n" + "\n".join(faults))
        c.check(host.kill(signal.SIGTERM) == 0, "full disk: the host stops cleanly after")
    finally:
        host.kill()
        receiver.stop()
        subprocess.run(["umount", str(hist)], check=False)


def limit(build_dir, scratch, c):
    receiver = Receiver(mode="refuse")
    host = Host(build_dir, scratch, durable_settings(free_port(), receiver.port,
                                                     CallLogOutboxLimit=LIMIT))
    journal = host.drive_c / "CallLogOutbox.journal"
    calls = 40
    made = 1 + calls * 3
    scenario = scratch / "limit.sim"
    scenario.write_text(calls_scenario(5550300, calls))
    sizes = []
    try:
        host.start(scenario)
        def all_made():
            sizes.append(journal.stat().st_size if journal.exists() else 0)
            return len(FULL_RE.findall(host.log())) >= made - LIMIT
        eventually(all_made, 60, 0.1)
        dropped = [int(seq) for seq, _ in FULL_RE.findall(host.log())]
        c.check(len(dropped) >= made - LIMIT - 1,
                f"limit {LIMIT}: at least {made - LIMIT - 1} of {made} records dropped, each "
                "with a line", f"{len(dropped)} lines")
        # An entry holds its record text (under 400 bytes here) and a few
        # short fields; the journal may hold the limit plus one
        # compaction's slack.
        bound = (LIMIT + min(LIMIT, 1024) + 1) * (400 + 600) + 4096
        c.check(max(sizes) <= bound, f"limit {LIMIT}: the journal stays bounded "
                f"(at most {max(sizes)} bytes over {len(sizes)} looks; bound {bound})")

        receiver.set_mode("200")
        eventually(lambda: len(receiver.delivered()) + len(dropped) >= made, 60, 0.2)
        delivered = sorted({sequence(p) for p in receiver.delivered()})
        firsts = []
        for p in receiver.delivered():
            if sequence(p) not in firsts:
                firsts.append(sequence(p))
        c.check(sorted(dropped + delivered) == list(range(1, made + 1)) and
                len(delivered) <= LIMIT + 1 and max(dropped) < min(delivered, default=0),
                f"limit {LIMIT}: the oldest dropped, the newest kept all arrive",
                f"dropped {dropped}\ndelivered {delivered}")
        c.check(firsts == sorted(firsts), "limit: the kept records arrive in order", firsts)
        c.check(host.kill(signal.SIGTERM) == 0, "limit: the host stops cleanly after")
    finally:
        host.kill()
        receiver.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("CALLERID_OUTBOX_MOUNTNS") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"],
                                               stderr=subprocess.DEVNULL).returncode != 0:
            print("# SKIPPED: the full-disk check needs root and unshare -m (a tmpfs mount)")
            return 0
        env = dict(os.environ, CALLERID_OUTBOX_MOUNTNS="1")
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                               __file__, *sys.argv[1:]], env=env).returncode
    c = Results()
    scratch = Path(tempfile.mkdtemp(prefix="callerid-outbox-disk-"))
    try:
        full_disk(sys.argv[1], scratch / "full", c)
        limit(sys.argv[1], scratch / "limit", c)
    finally:
        if c.failed:
            print(f"# scratch kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"{c.passed} passed, {c.failed} failed", flush=True)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
