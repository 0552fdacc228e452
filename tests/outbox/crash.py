#!/usr/bin/env python3
"""Crash safety of the durable call-log outbox.

Runs the Linux host in durable mode with signed posts against a call-log
receiver on 127.0.0.1 that flaps between refusing connections, answering
503, hanging without an answer and answering 200, while the simulated box
reports an event at every poll. The host is killed with SIGKILL at a random
moment and started again, KILLS times; after each kill the journal is read
as the crash left it. Then the receiver stays up and a quiet box lets the
outbox drain, and the host is stopped with SIGTERM.

Fails (exit 1) when any accepted record never reached the receiver: a
sequence number from 1 to the highest never answered 200, a record entry
(sequence number and GUID) read from a journal after a kill never delivered
with that sequence number and Idempotency-Key, or any GUID in such a journal
that is neither a delivered Idempotency-Key nor a call ID of a delivered
record; also on a corrupt post (body not JSON,
signature not verifying, missing keys), on one sequence number with two keys
or one key with two bodies, on first deliveries out of sequence order, and
on a host that ended by itself.

Usage: crash.py BUILD_DIR [--kills N] [--seed S] [--limit N]   (BUILD_DIR: build/native)
  --limit N   CallLogOutboxLimit N: the journal compacts every N marks, so
              kills land in compactions too; records the host drops at the
              limit, each with its "Outbox Full" line, do not count as lost
Prints the figures: kills, events accepted, lost, duplicates.
"""

import argparse
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

from harness import (KEY, MODES, Host, Receiver, check_posts, dropped_at_limit, durable_settings,
                     eventually, free_port, journal_guids, journal_records, sequence)

HERE = Path(__file__).resolve().parent
# The kill phase may take this long at most, the drain at the end this long.
KILL_PHASE_S = 420
DRAIN_S = 120
JOURNAL = "CallLogOutbox.journal"


def flap(receiver, rng, stop):
    """Switches the receiver's mode every 0.2 to 1.0 s until `stop`."""
    weights = {"refuse": 2, "503": 2, "hang": 1, "200": 4}
    while not stop.wait(rng.uniform(0.2, 1.0)):
        receiver.set_mode(rng.choices(MODES, [weights[m] for m in MODES])[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--limit", type=int, default=None,
                        help="CallLogOutboxLimit (default: unset); a small one makes the journal "
                             "compact often, and records it drops with a line are not lost")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"# seed {seed} (--seed {seed} repeats the kill moments)", flush=True)

    scratch = Path(tempfile.mkdtemp(prefix="callerid-outbox-crash-"))
    receiver = Receiver(mode="200")
    extra = {} if args.limit is None else {"CallLogOutboxLimit": args.limit}
    host = Host(args.build_dir, scratch, durable_settings(free_port(), receiver.port, **extra))
    journal = host.drive_c / JOURNAL
    faults = []
    kills = 0
    seen_in_journals = set()
    entries_seen = {}  # sequence number -> GUID, from the journals
    stop = threading.Event()
    flapper = threading.Thread(target=flap, args=(receiver, rng, stop), daemon=True)
    started = time.monotonic()
    try:
        flapper.start()
        for _ in range(args.kills):
            if time.monotonic() - started > KILL_PHASE_S:
                faults.append(f"the kill phase ran out of its {KILL_PHASE_S} s after {kills} kills")
                break
            host.start(HERE / "busy.sim")
            time.sleep(rng.uniform(0.02, 2.0))
            if not host.alive():
                faults.append(f"the host ended by itself at start {host.starts} "
                              f"(exit {host.proc.returncode}); see {scratch / 'host.out'}")
                host.kill()
                break
            host.kill(signal.SIGKILL)
            kills += 1
            if journal.exists():
                data = journal.read_bytes()
                seen_in_journals |= journal_guids(data)
                for seq, guid in journal_records(data).items():
                    if entries_seen.setdefault(seq, guid) != guid:
                        faults.append(f"journals gave sequence {seq} to {entries_seen[seq]} "
                                      f"and to {guid}")
        kill_s = time.monotonic() - started
        stop.set()
        flapper.join()
        receiver.set_mode("200")

        # The outbox drains: the backlog goes out at start, then nothing new
        # comes (the quiet box reports its one connect). Drained means every
        # record the journals ever held, the live one included, was
        # answered 200 and nothing was posted for 3 s since this start.
        host.start(HERE / "quiet.sim")
        final_start = time.monotonic()
        def drained():
            posts = receiver.snapshot()
            live = journal_records(journal.read_bytes()) if journal.exists() else {}
            highest = max([*entries_seen, *live], default=0)
            figures, _ = check_posts(posts, KEY, highest, dropped_at_limit(host.log()))
            last = max([final_start] + [p["time"] for p in posts[-1:]])
            return (figures["lost"] == 0 and time.monotonic() - last > 3 and
                    host.status() is not None)
        drained_ok = eventually(drained, DRAIN_S, 0.5)
        if not drained_ok:
            faults.append(f"the outbox did not drain within {DRAIN_S} s")
        rc = host.kill(signal.SIGTERM)
        if rc != 0:
            faults.append(f"SIGTERM after the drain: exit {rc}")
        if journal.exists():
            data = journal.read_bytes()
            seen_in_journals |= journal_guids(data)
            for seq, guid in journal_records(data).items():
                entries_seen.setdefault(seq, guid)

        posts = receiver.snapshot()
        log = host.log()
        dropped = dropped_at_limit(log)
        figures, post_faults = check_posts(posts, KEY, max(entries_seen, default=0), dropped)
        faults += post_faults
        delivered = receiver.delivered()
        known = {p["headers"].get("idempotency-key") for p in delivered}
        for p in delivered:
            known |= journal_guids(p["body"])
        known |= set(dropped.values())
        unknown = sorted(seen_in_journals - known)
        if unknown:
            faults.append(f"{len(unknown)} GUIDs in journals after kills never delivered: "
                          f"{unknown[:5]}")
        got = {(sequence(p), p["headers"].get("idempotency-key")) for p in delivered}
        missing = sorted(set(entries_seen.items()) - got - set(dropped.items()))
        if missing:
            faults.append(f"{len(missing)} journal entries (sequence, GUID) never delivered as "
                          f"such: {missing[:5]}")
        lost = figures["lost"] + len(unknown) + len(missing)
        print(f"# kills {kills} in {kill_s:.0f} s; events accepted {figures['accepted']}; "
              f"delivered {figures['delivered']}; lost {lost}; "
              f"duplicates {figures['duplicates']}; posts read {figures['posts']} "
              f"(answered 200: {len(delivered)}); GUIDs seen in journals "
              f"{len(seen_in_journals)}, record entries {len(entries_seen)}; log lines: "
              f"{log.count('Service CallLog Delivery Failed')} failed attempts, "
              f"{log.count('Service CallLog Outbox Recovered')} recoveries, "
              f"{len(dropped)} dropped at the limit", flush=True)
        if kills < args.kills:
            faults.append(f"only {kills} of {args.kills} kills")
        if figures["accepted"] == 0:
            faults.append("no event was accepted at all")
    finally:
        stop.set()
        host.kill()
        receiver.stop()
    for f in faults:
        print(f"not ok - {f}", flush=True)
    if faults:
        print(f"# scratch kept: {scratch}", flush=True)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("ok - no accepted record lost across the kills", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
