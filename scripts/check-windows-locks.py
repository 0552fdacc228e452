#!/usr/bin/env python3
"""Checks the lock rules of the Windows build with clang's thread-safety
analysis.

The Windows executable is built by mingw-w64's g++, which has no such
analysis, and its Win32-only code (socket intake, service runner, simulated
device host) is compiled by no native preset. So every source of the
Windows build is compiled once more here by clang for the same target,
syntax only, with the same defines and include paths and with
-Werror=thread-safety.

Usage: scripts/check-windows-locks.py BUILD_DIR   (a configured windows preset)
"""
import glob
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

TARGET = "i686-w64-mingw32"


def mingw_system_includes():
    # clang finds the mingw headers but not g++'s libstdc++ for the posix
    # thread model, which the build uses.
    roots = sorted(glob.glob(f"/usr/lib/gcc/{TARGET}/*-posix/include/c++"))
    if not roots:
        sys.exit(f"check-windows-locks: no {TARGET} posix libstdc++ headers found")
    cxx = roots[-1]
    return [cxx, os.path.join(cxx, TARGET), f"/usr/{TARGET}/include"]


def clang_command(entry, includes):
    args = shlex.split(entry["command"])[1:]
    kept = []
    skip_next = False
    for arg in args:
        if skip_next:
            skip_next = False
            continue
        if arg in ("-o", "-c"):
            skip_next = arg == "-o"
            continue
        if arg.startswith(("-D", "-I", "-std=", "-W")):
            kept.append(arg)
    system = [flag for path in includes for flag in ("-isystem", path)]
    return (["clang++", f"--target={TARGET}", "-fsyntax-only", "-Wthread-safety",
             "-Werror=thread-safety"] + kept + system + [entry["file"]])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    database = os.path.join(sys.argv[1], "compile_commands.json")
    with open(database, encoding="utf-8") as f:
        entries = [e for e in json.load(f) if e["file"].endswith(".cpp")]
    includes = mingw_system_includes()

    def check(entry):
        run = subprocess.run(clang_command(entry, includes), capture_output=True, text=True)
        return entry["file"], run.returncode, run.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for path, code, errors in pool.map(check, entries):
            if code != 0:
                failed += 1
                print(f"FAILED {path}\n{errors}", end="")
    print(f"check-windows-locks: {len(entries)} sources, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
