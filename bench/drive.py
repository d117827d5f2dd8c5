#!/usr/bin/env python3
"""Drives the native program in its terminal dialog for scripts/bench, as a
person would, and times it. Output is read as it comes (no polling interval),
so a time is taken right after the read that brought the awaited text.

Usage:
  drive.py install PROGRAM RUN_DIR CA_PEM
      One install into a fresh, empty profile below RUN_DIR: waits for the
      welcome page's Install button, types "Install", waits for the done page,
      clears the guide box and types "Done". Prints one line:
      SECONDS (from "Install" to the done page's text) and MAX_RSS_KB (the
      program's peak resident memory, from wait4).
  drive.py first-page PROGRAM RUN_DIR CA_PEM RUNS
      RUNS starts, each into a fresh profile: the milliseconds from starting
      the program to the first page's text, then end of input (the close
      box). Prints the RUNS figures on one line.

The profile has no 'reg' nor 'tasklist' on PATH: natively the program then
finds Premiere Pro not running and skips the registry, as it does anywhere
those tools are missing. Every wait is bounded; a run that does not go as
expected ends the program and this driver with status 1.
"""

import os
import pathlib
import select
import shutil
import subprocess
import sys
import time

CHECK_PAGE = "Checking for the latest version…"
INSTALL_BUTTON = "[2] Install (default)"
DONE_PAGE = "All set!"
PAGE_WAIT = 60  # seconds for a page that needs only the release check
INSTALL_WAIT = 600  # seconds for a whole install
EXIT_WAIT = 30  # seconds for the program to end once its input is closed
CANCELLED = 8  # the exit code of a run the user cancelled


class Failure(Exception):
    pass


def profile(run_dir, ca):
    """A fresh, empty APPDATA and home folder; the environment that uses them."""
    run_dir = pathlib.Path(run_dir)
    shutil.rmtree(run_dir, ignore_errors=True)
    appdata, home = run_dir / "appdata", run_dir / "home"
    appdata.mkdir(parents=True)
    home.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE")}
    env.update(APPDATA=str(appdata), HOME=str(home), PATH="/nonexistent", LC_ALL="C", LANG="C",
               SSL_CERT_FILE=ca)
    return env, appdata / "Adobe" / "CEP" / "extensions" / "tarvik-edit"


class Run:
    """One run of the program, its output read on this thread."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.fd = self.proc.stdout.fileno()
        self.out = bytearray()
        self.pos = 0
        self.ended = False

    def _read(self, timeout):
        """Reads what has come within `timeout` seconds; False at end of output."""
        if self.ended:
            time.sleep(timeout)
            return False
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.ended = True
                return False
            self.out += chunk
        return True

    def expect(self, text, timeout):
        """Waits for `text` after the last match; returns the time it was read."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(want, self.pos)
            if at >= 0:
                self.pos = at + len(want)
                return time.perf_counter()
            left = deadline - time.monotonic()
            if left <= 0 or (self.ended and self.proc.poll() is not None):
                why = "the program ended" if self.ended else f"{timeout} s passed"
                raise Failure(f"{why} before {text!r}; its last output:\n{self.tail()}")
            self._read(min(left, 1.0))

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines).encode())
        self.proc.stdin.flush()

    def finish(self, expected=0):
        """Closes the input and waits for the end, which must come with the
        exit code `expected`; returns the peak RSS in kB."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        deadline = time.monotonic() + EXIT_WAIT
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                self.kill()
                raise Failure(f"the program did not end within {EXIT_WAIT} s; its last output:\n{self.tail()}")
            self._read(0.02)  # a program that writes must never block on a full pipe
        if self.proc.returncode != expected:
            raise Failure(f"the program exited with {self.proc.returncode}; its last output:\n{self.tail()}")
        return usage.ru_maxrss

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
            self.proc.wait(EXIT_WAIT)

    def tail(self):
        return self.out[-2000:].decode("utf-8", "replace")


def install(program, run_dir, ca):
    env, target = profile(run_dir, ca)
    run = Run(program, env)
    try:
        run.expect(INSTALL_BUTTON, PAGE_WAIT)
        run.send("Install")
        start = time.perf_counter()
        done = run.expect(DONE_PAGE, INSTALL_WAIT)
        run.send("v", "Done")  # no guide: nothing else is started
        max_rss = run.finish()
    finally:
        run.kill()
    if not (target / "bin" / "ffmpeg.exe").is_file() or not (target / "components.json").is_file():
        raise Failure(f"the done page showed, but {target} lacks the release")
    print(f"{done - start:.3f} {max_rss}")


def first_page(program, run_dir, ca, runs):
    figures = []
    for _ in range(runs):
        env, _ = profile(run_dir, ca)
        start = time.perf_counter()
        run = Run(program, env)
        try:
            shown = run.expect(CHECK_PAGE, PAGE_WAIT)
            run.finish(CANCELLED)  # the close box on the checking page: Cancel
        finally:
            run.kill()
        figures.append(f"{(shown - start) * 1000:.1f}")
    print(" ".join(figures))


def main():
    args = sys.argv[1:]
    try:
        if len(args) == 4 and args[0] == "install":
            install(*args[1:])
        elif len(args) == 5 and args[0] == "first-page":
            first_page(*args[1:4], max(1, min(int(args[4]), 1000)))
        else:
            sys.exit(__doc__)
    except Failure as e:
        print(f"drive.py {args[0]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
