#!/usr/bin/env python3
"""scripts/demo run twice, and once more with --lang ru, as a new user would run it, in a demo folder of its
own (TARVIK_DEMO_DIR), with end of input for the installer's answers: both
runs reach the installer's first page; the second one builds nothing and
keeps the server's port; neither leaves its HTTPS server running.

Usage: check_demo.py DEMO_SCRIPT DEMO_DIR
The first run builds the demo's programs when DEMO_DIR has none yet.
"""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

DEMO, DIR = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
STATE = DIR / "server"
PROGRAM = DIR / "build" / "src" / "app" / "tarvik-edit-setup"
LIMIT = 800  # seconds for one run, a first build included

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def servers():
    """Pids of the test servers that serve this demo folder."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"test_server.py") for a in args) and str(STATE).encode() in args:
            found.append(int(entry.name))
    return found


def run(name, args=()):
    """One run of the demo with ARGS; returns its output and the seconds to the first page."""
    start = time.monotonic()
    first = None
    lines = []
    proc = subprocess.Popen([str(DEMO), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, TARVIK_DEMO_DIR=str(DIR)), start_new_session=True)
    proc.stdin.close()  # end of input: the installer's close box
    # A run that outlasts the limit is ended, with all it started but the server.
    watchdog = threading.Timer(LIMIT, os.killpg, (proc.pid, signal.SIGKILL))
    watchdog.start()
    for raw in proc.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        lines.append(line)
        if first is None and line.startswith("== "):
            first = time.monotonic() - start
    code = proc.wait()
    watchdog.cancel()
    out = "\n".join(lines)
    print(f"--- {name} run, {time.monotonic() - start:.1f} s, first page after "
          f"{'-' if first is None else f'{first:.2f}'} s\n{out}", flush=True)
    # End of input closes the installer's window before it installs: a cancel.
    check(code == 8, f"the {name} run ends with 8, the status of a cancel, not {code}")
    check(first is not None, f"the {name} run shows the installer's first page")
    left = servers()
    check(not left, f"no server is left running after the {name} run: {left}")
    for pid in left:
        os.kill(pid, signal.SIGTERM)
    return out, first


def https_port(out):
    ports = re.findall(r"^test server .*\bhttps=(\d+)", out, re.M)
    return ports[-1] if ports else None


def main():
    first_out, _ = run("first")
    built = PROGRAM.stat().st_mtime_ns if PROGRAM.exists() else None
    check(built is not None, f"the first run built {PROGRAM}")
    second_out, seconds = run("second")
    check(https_port(second_out) is not None and https_port(second_out) == https_port(first_out),
          "the second run's server listens on the first run's port")
    check("demo: building" not in second_out and "demo: configuring" not in second_out,
          "the second run builds nothing")
    check(PROGRAM.exists() and PROGRAM.stat().st_mtime_ns == built, "the second run leaves the installer as it was")
    russian, _ = run("Russian", ["--lang", "ru"])
    check("== Установка Tarvik Edit" in russian or "Проверяю последнюю версию…" in russian,
          "--lang ru shows the installer's pages in Russian")
    if failures:
        print(f"check_demo: {len(failures)} failed", flush=True)
        return 1
    print(f"check_demo: all passed; the second run's first page after {seconds:.2f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
