#!/usr/bin/env python3
"""The durable call-log outbox on a full disk and at its limit.

1. Full disk: the history folder, and with it the journal, is a 64 KiB
   tmpfs filled to the last byte, once before the start and once while the
   host runs with a journal. A record that cannot be written falls back to
   one signed attempt with a "Service CallLog Outbox Write Failed" line
   (every record when the disk is full at the start), each record reaches
   the receiver exactly once, GetStatus keeps answering and the host keeps
   running. Once space is freed, the next records are durable again; every
   journaled record is delivered once, with sequence numbers that go on
   without a gap (a record sent once takes no number).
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
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import (KEY, Host, Receiver, Results, check_posts, dropped_at_limit,
                     durable_settings, eventually, free_port, sequence, signature_problem)

TMPFS_SIZE = "64k"
LIMIT = 5
WRITE_FAILED = "Service CallLog Outbox Write Failed"


def calls_scenario(first_number, calls):
    """A connect, then `calls` answered calls, each with its own number
    (so each record text is unique), one event per poll."""
    lines = ["device-connect count=8 serial=SIM-DISK-0001", "idle 16"]
    for n in range(first_number, first_number + calls):
        lines += [f"caller 1 {n}", "answer 1", "hook-on 1"]
    return "\n".join(lines) + "\n"


def fill(folder):
    """Fills the file system of `folder` to the last byte; returns the filler."""
    filler = folder / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for block in (4096, 1):  # whole pages, then the last bytes
            while True:
                try:
                    os.write(fd, b"\0" * block)
                except OSError:
                    break
    finally:
        os.close(fd)
    return filler


def full_disk(build_dir, scratch, c, when):
    """`when` the disk fills: "at start" (the journal cannot even be made)
    or "while running" (a journal with a delivered record exists)."""
    hist = scratch / "drive_c" / "hist"
    hist.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs", str(hist)],
                   check=True)
    receiver = Receiver(mode="200")
    host = Host(build_dir, scratch, durable_settings(
        free_port(), receiver.port, CallHistoryFilePath="c:\\hist\\CallHistory.json"))
    name = f"full disk {when}"
    scenario = scratch / "disk.sim"
    try:
        (hist / "CallHistory.json").touch()
        durable_before = 0
        if when == "while running":
            scenario.write_text("device-connect count=8 serial=SIM-DISK-0001\n")
            host.start(scenario)
            durable_before = 1
            c.check(eventually(lambda: len(receiver.delivered()) == 1, 10, 0.05),
                    f"{name}: the first record is delivered before the disk fills")
        filler = fill(hist)
        free = shutil.disk_usage(hist).free
        c.check(free == 0, f"{name}: the history folder's tmpfs is full ({free} bytes free)")

        before = len(receiver.snapshot())
        scenario.write_text(calls_scenario(5550100, 5))
        expected = 1 + 5 * 3
        if when == "at start":
            host.start(scenario)
        c.check(eventually(host.status, 10, 0.05), f"{name}: the host serves")
        answered = []
        def all_posted():
            answered.append(host.status() is not None)
            return len(receiver.delivered()) >= before + expected
        eventually(all_posted, 30, 0.2)
        posts = receiver.snapshot()[before:]
        bodies = [p["body"] for p in posts]
        c.check(len(posts) == expected and len(set(bodies)) == expected,
                f"{name}: each of the {expected} records posted exactly once",
                f"{len(posts)} posts, {len(set(bodies))} distinct")
        c.check(all(signature_problem(KEY, p["headers"], p["body"]) is None for p in posts),
                f"{name}: the single attempts are signed", [p["headers"] for p in posts[:2]])
        # Appends that still fit in a page the journal holds succeed, so
        # on a disk that fills while running only some records fall back.
        single = [p for p in posts if sequence(p) is None]
        log = host.log()
        c.check(log.count(WRITE_FAILED) == len(single) and
                len(single) >= (expected if when == "at start" else 1),
                f"{name}: one '{WRITE_FAILED}' line per record sent once "
                f"({len(single)} of {expected})",
                f"{log.count(WRITE_FAILED)} lines\n{log[-1500:]}")
        c.check(answered and all(answered) and host.alive(),
                f"{name}: the host runs and GetStatus answered all {len(answered)} times")

        # Space again: the next records are durable. A record sent once
        # took no sequence number, so the numbers go on without a gap.
        filler.unlink()
        before += len(posts)
        scenario.write_text(calls_scenario(5550200, 3))
        durable_count = 1 + 3 * 3
        eventually(lambda: len(receiver.delivered()) >= before + durable_count, 30, 0.2)
        durable = [p for p in receiver.snapshot() if sequence(p) is not None]
        figures, faults = check_posts(durable, KEY)
        journaled = durable_before + expected - len(single) + durable_count
        c.check(not faults and figures["delivered"] == journaled and
                figures["lost"] == 0 and figures["duplicates"] == 0,
                f"{name}, space freed: the next {durable_count} records are durable; all "
                f"{journaled} journaled records delivered once, their sequence numbers "
                f"without a gap",
                f"{figures}\n" + "\n".join(faults))
        c.check(host.kill(signal.SIGTERM) == 0, f"{name}: the host stops cleanly after")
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
            return len(dropped_at_limit(host.log())) >= made - LIMIT
        eventually(all_made, 60, 0.1)
        dropped = sorted(dropped_at_limit(host.log()))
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
        for when in ("at start", "while running"):
            full_disk(sys.argv[1], scratch / when.replace(" ", "-"), c, when)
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
