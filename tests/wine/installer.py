#!/usr/bin/env python3
"""Round trip of the Windows installer under Wine, in a prefix of its own.

A setting is stored first; then the installer runs silently (/S) with
options for the port, the history file, the call-log URL (which must not
replace the stored one), the simulated device library and the log. The
service must then be registered with its own identity, run, and answer
GetStatus on the chosen port with the simulated box's status. A second
silent install over the running service must stop, replace and restart it
and keep its settings. The silent uninstall must remove the service and the
program files and keep the settings key, the call-history file and the
diagnostic log.

Usage: installer.py <windows-build-dir> <setup.exe>   (normally through tests/wine/run.sh)
Prints "ok - ..." / "not ok - ..." per check and "N passed, N failed" at the end.
"""

import shutil
import subprocess
import sys
from pathlib import Path

from e2e import (DESCRIPTION, DISPLAY_NAME, KEY, REST, SERVICE, SVCCTL, Results, Wine,
                 ensure_template, eventually, exit_on_signals, free_port, http_get, rest_text,
                 run_in_scratch, settled,
                 status_lines)

APP_DIR = r"C:\Program Files\CallerID"
EXE = APP_DIR + r"\CallerIDService.exe"
UNINSTALLER = APP_DIR + r"\uninstall.exe"
PROGRAM_FILES = ["CallerIDService.exe", "DllOrvaneCaller.dll", "DllOrvaneCaller.sim",
                 "uninstall.exe"]
# A blank in the folder: the installer must pass the path on whole.
HISTORY_FILE = r"C:\CallerID Data\history.json"
LOG_FILE = r"C:\CallerIDLog.txt"
KEPT_CALL_LOG_URL = "http://127.0.0.1:9/kept"
UNINST_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CallerIDService"
DEMO_SERIAL = "SIM-DEMO-20417"  # the serial of the simulator's demo scenario


def reg_values(wine, key):
    """{name: (type, data)} of a key as `reg query` lists it; None when the
    key does not exist."""
    rc, out, _ = wine.run(["reg", "query", key, "/reg:32"], "reg query")
    if rc != 0:
        return None
    values = {}
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values


class InstallerRun:
    def __init__(self, build_dir, setup, results):
        self.build = Path(build_dir).resolve()
        self.setup = Path(setup).resolve()
        self.r = results
        self.port = free_port()

    def prepare(self, scratch):
        for f in (self.setup, self.build / "bin" / "svcctl.exe"):
            self.r.require(f.is_file(), f"{f.name} is built", f"missing: {f}")
        template = ensure_template(self.build, self.r)
        prefix = scratch / "pfx"
        copy = subprocess.run(["cp", "-a", str(template), str(prefix)], timeout=120)
        self.r.require(copy.returncode == 0, "fresh prefix copied from the template")
        logs = scratch / "logs"
        logs.mkdir()
        self.wine = Wine(prefix, logs)
        rc, _, err = self.wine.run(["-p"], "wineserver -p", program="wineserver", timeout=30)
        self.r.require(rc == 0, "persistent wineserver started", err)
        rc, _, _ = self.wine.run(["cmd", "/c", "exit"], "boot", timeout=120)
        self.r.require(rc == 0, "Wine session booted")
        tools = self.wine.drive_c(r"C:\callerid-test")
        tools.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.build / "bin" / "svcctl.exe", tools)
        shutil.copy2(self.setup, tools / self.setup.name)
        self.setup_path = r"C:\callerid-test" + "\\" + self.setup.name

    def run_setup(self, label, *options):
        rc, out, err = self.wine.run([self.setup_path, "/S", *options], label, timeout=120)
        return rc, out + err

    def service_running(self):
        rc, out = self.wine.svcctl("wait", SERVICE, "running", "20000")
        seen = status_lines(out)
        return rc == 0 and seen and seen[-1] == settled(4), out

    def demo_status(self):
        """GetStatus on the chosen port, once the simulated box has connected."""
        def connected():
            text = rest_text(self.port, "GetStatus")
            return text if text and DEMO_SERIAL in text else None
        return eventually(connected, 20, 0.2)

    # -- install ----------------------------------------------------------

    def install(self):
        self.wine.reg_add("CallLogBaseURL", "REG_SZ", KEPT_CALL_LOG_URL)
        rc, out = self.run_setup("setup silent", f"/PORT={self.port}",
                                 f"/HISTORYFILE={HISTORY_FILE}",
                                 "/CALLLOGURL=http://127.0.0.1:9/replaced", "/SIMULATOR", "/LOG")
        self.r.require(rc == 0, "silent install succeeds", f"rc={rc}\n{out}")

        app = self.wine.drive_c(APP_DIR)
        present = sorted(p.name for p in app.iterdir()) if app.is_dir() else []
        self.r.equal(present, sorted(PROGRAM_FILES), "program files installed under Program Files")

        rc, out = self.wine.svcctl("config", SERVICE)
        config = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
        self.r.equal(config, {
            "type": "0x10", "start": "2", "errorcontrol": "0",
            "path": '"' + EXE + '"', "group": "", "account": SERVICE,
            "display": DISPLAY_NAME, "description": DESCRIPTION},
            "registered by the executable with its own identity")

        ok, out = self.service_running()
        self.r.require(ok, "installer started the service: RUNNING", out)
        status = self.demo_status()
        self.r.require(status, "GetStatus answers on the chosen port with the simulated box",
                       rest_text(self.port, "GetStatus"))

        values = reg_values(self.wine, KEY) or {}
        self.r.equal(
            {n: values.get(n) for n in ("Port", "CallHistoryFilePath", "CallLogBaseURL")},
            {"Port": ("REG_DWORD", hex(self.port)),
             "CallHistoryFilePath": ("REG_SZ", HISTORY_FILE),
             "CallLogBaseURL": ("REG_SZ", KEPT_CALL_LOG_URL)},
            "settings written from the options; the stored call-log URL kept")
        self.r.check(self.wine.drive_c(HISTORY_FILE).is_file() and
                     self.wine.drive_c(LOG_FILE).is_file(),
                     "history file and diagnostic log created (both used only when present)")

    def reinstall(self):
        """Setup run again over the running service: the running executable
        is stopped before it is replaced, the registration and the stored
        port stay, and the service runs again."""
        other_port = free_port()
        rc, out = self.run_setup("setup again", f"/PORT={other_port}")
        self.r.check(rc == 0, "second silent install over the running service succeeds",
                     f"rc={rc}\n{out}")
        ok, out = self.service_running()
        self.r.check(ok, "service running again after the second install", out)
        answered = eventually(lambda: http_get(self.port, REST + "GetStatus"), 10, 0.1)
        self.r.check(answered and answered[0] == 200,
                     "the stored port is kept: GetStatus answers on it", answered)
        files = sorted(p.name for p in self.wine.drive_c(APP_DIR).iterdir())
        self.r.equal(files, sorted(PROGRAM_FILES),
                     "the simulator stays installed without /SIMULATOR on the update")

    # -- uninstall --------------------------------------------------------

    def uninstall(self):
        history = self.wine.drive_c(HISTORY_FILE)
        # The uninstaller copies itself away and returns at once: wait for
        # what it does.
        rc, out, err = self.wine.run([UNINSTALLER, "/S"], "uninstall silent", timeout=120)
        self.r.check(rc == 0, "silent uninstall starts", f"rc={rc}\n{out}{err}")

        def gone():
            rc, out = self.wine.svcctl("query", SERVICE)
            return rc == 1 and "error=1060" in out and not self.wine.drive_c(APP_DIR).exists()
        self.r.check(eventually(gone, 30, 0.5), "service unregistered and program folder removed",
                     self.wine.svcctl("query", SERVICE)[1])
        self.r.check(http_get(self.port, REST + "GetStatus", timeout=2) is None,
                     "nothing answers on the port any more")
        self.r.check(history.is_file() and self.wine.drive_c(LOG_FILE).is_file(),
                     "call-history file and diagnostic log kept")
        values = reg_values(self.wine, KEY) or {}
        self.r.equal({n: values.get(n) for n in ("Port", "CallLogBaseURL")},
                     {"Port": ("REG_DWORD", hex(self.port)),
                      "CallLogBaseURL": ("REG_SZ", KEPT_CALL_LOG_URL)},
                     "settings key kept")
        self.r.equal(reg_values(self.wine, UNINST_KEY), None, "uninstall entry removed")

    def main(self, scratch):
        self.prepare(scratch)
        self.install()
        self.reinstall()
        self.uninstall()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    exit_on_signals()
    results = Results()
    return run_in_scratch(lambda: InstallerRun(sys.argv[1], sys.argv[2], results), results,
                          "callerid-wine-setup-", "wine-installer-logs", "installer round trip: ",
                          lambda run, scratch: run.main(scratch))

if __name__ == "__main__":
    sys.exit(main())
