#!/usr/bin/env python3
"""Runs the native program's silent installs against blocked sources for
scripts/bench (part S) and prints the raw figures; the bench sets them beside
their goals.

Usage:
  sources_bench.py PROGRAM BLOCKED_PROGRAM BLOCKED_RAW_HOST STATE_DIR REPO OUT_DIR

PROGRAM has the test server's https port as its raw-file endpoint;
BLOCKED_PROGRAM has BLOCKED_RAW_HOST (host:port), one that refuses.
STATE_DIR is the running test server's (ports, ca.pem, www). Each run gets its own APPDATA and home folder below
OUT_DIR/run; its log (home/tarvikEdit/setup.log) and its standard error are
kept as OUT_DIR/NAME.log and OUT_DIR/NAME.err, so that a figure off its goal
can be read from them afterwards.

Prints one line a figure, its name first:
  plain S S S            three fresh installs, /source GOOD only
  plain-again S S S      three /force installs in the last plain run's folders
  CASE S STATUS          silent, reset, freeze, trickle, silent-again
  blocked S STATUS MISSING...   MISSING: the host:port the log never names
  honest S STATUS HTTPS MIRROR EXPECTED   requests below /REPO/ on each listener
A run that outlives its limit (LIMITS) is ended and told with the status
"timeout" and the limit as its time.
"""

import json
import pathlib
import re
import shutil
import ssl
import subprocess
import sys
import time
import urllib.request

from drive import profile

# Each run is ended when it takes longer than its limit: half a minute past
# its goal, so a run that reaches it has failed whatever it would have
# taken, and a part that goes wrong still ends in minutes.
PLAIN_LIMIT = 60.0
LIMITS = {"silent": 45.0, "reset": 35.0, "freeze": 60.0, "trickle": 90.0, "silent-again": 35.0, "blocked": 120.0,
          "honest": PLAIN_LIMIT}


class Bench:
    def __init__(self, program, blocked_program, blocked_raw_host, state, repo, out):
        self.program, self.blocked_program, self.blocked_raw_host = program, blocked_program, blocked_raw_host
        self.state, self.repo, self.out = pathlib.Path(state), repo, pathlib.Path(out)
        self.ca = str(self.state / "ca.pem")
        self.ports = dict(line.strip().split("=", 1) for line in open(self.state / "ports") if "=" in line)
        self.envs = {}
        shutil.rmtree(self.out, ignore_errors=True)
        (self.out / "run").mkdir(parents=True)

    def url(self, name, path=""):
        return f"https://127.0.0.1:{self.ports[name]}{path}"

    def run(self, name, switches, program=None, again=None, limit=None):
        """One silent run: into fresh folders, or with `again` into those of
        that earlier run. Returns (seconds, status)."""
        if again is None:
            env, _ = profile(self.out / "run" / name, self.ca)
        else:
            env = self.envs[again]
        self.envs[name] = env
        home = pathlib.Path(env["HOME"])
        log = home / "tarvikEdit" / "setup.log"
        # A run in the folders of an earlier one keeps its record of the
        # source, not its log lines: this run's log starts empty.
        log.unlink(missing_ok=True)
        with open(self.out / f"{name}.err", "wb") as err:
            limit = limit or LIMITS[name]
            start = time.perf_counter()
            proc = subprocess.Popen([program or self.program, "/silent", *switches], stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=subprocess.STDOUT, env=env)
            try:
                status = proc.wait(limit)
                took = time.perf_counter() - start
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(30)
                took, status = limit, "timeout"
        if log.is_file():
            shutil.copyfile(log, self.out / f"{name}.log")
        return took, status

    def drop(self, name):
        """Removes a run's folders (an install is 200 MB), its log kept."""
        shutil.rmtree(pathlib.Path(self.envs[name]["HOME"]).parent, ignore_errors=True)

    def requests(self, server):
        """Requests below /REPO/ that the listener `server` has received."""
        context = ssl.create_default_context(cafile=self.ca)
        query = f"/fault/requests?prefix=/{self.repo}/&server={server}"
        with urllib.request.urlopen(self.url("https", query), context=context, timeout=30) as answer:
            return int(answer.read())

    def expected_requests(self):
        """What an install fetches of the channel's current release: the
        pointer, the manifest and its signature, and one file a component,
        its twin when it has one."""
        www = self.state / "www"

        def local(url):
            return www / url.split("/", 3)[3].split("?")[0]

        pointer = json.loads((www / self.repo / "main" / "channels" / "main.json").read_text())
        manifest = json.loads(local(pointer["Release"]).read_text())
        return 3 + len(manifest["components"])


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    bench = Bench(*sys.argv[1:])
    good = bench.url("mirror")

    def say(name, took, status, *more):
        print(name, f"{took:.3f}", status, *more, flush=True)

    plain, again = [], []
    for n in range(3):
        took, status = bench.run(f"plain{n}", ["/source", good], limit=PLAIN_LIMIT)
        if status != 0:
            sys.exit(f"sources_bench.py: plain install {n} ended with {status} (log: {bench.out}/plain{n}.log)")
        plain.append(f"{took:.3f}")
        if n < 2:
            bench.drop(f"plain{n}")
    print("plain", *plain, flush=True)
    # The second run of the same folders: the record names GOOD, and the
    # version is installed already, hence /force.
    for n in range(3):
        took, status = bench.run(f"plain-again{n}", ["/force", "/source", good], again="plain2", limit=PLAIN_LIMIT)
        if status != 0:
            sys.exit(f"sources_bench.py: second plain install {n} ended with {status}")
        again.append(f"{took:.3f}")
    print("plain-again", *again, flush=True)
    bench.drop("plain2")

    cases = {
        "silent": bench.url("silent"),
        "reset": bench.url("reset"),
        "freeze": bench.url("https", "/freeze/16384"),
        "trickle": bench.url("https", "/trickle/50000"),
    }
    for name, first in cases.items():
        say(name, *bench.run(name, ["/source", first, "/source", good]))
        if name != "silent":
            bench.drop(name)
    say("silent-again", *bench.run("silent-again", ["/force", "/source", cases["silent"], "/source", good],
                                   again="silent"))
    bench.drop("silent")

    # Every source blocked, the raw-file endpoint of that build included.
    took, status = bench.run("blocked", ["/source", cases["silent"], "/source", cases["reset"]],
                             program=bench.blocked_program)
    text = (bench.out / "blocked.log").read_text(errors="replace") if (bench.out / "blocked.log").is_file() else ""
    hosts = [f"127.0.0.1:{bench.ports['silent']}", f"127.0.0.1:{bench.ports['reset']}", bench.blocked_raw_host]
    # 127.0.0.1:1 is not named by a line that names 127.0.0.1:15000.
    say("blocked", took, status, *[h for h in hosts if not re.search(re.escape(h) + r"(?!\d)", text)])
    bench.drop("blocked")

    # An honest network: the first source delivers everything, so nothing
    # goes to the mirror behind it.
    https, mirror = bench.requests("https"), bench.requests("mirror")
    took, status = bench.run("honest", ["/source", bench.url("https"), "/source", good])
    say("honest", took, status, bench.requests("https") - https, bench.requests("mirror") - mirror,
        bench.expected_requests())
    bench.drop("honest")
    shutil.rmtree(bench.out / "run", ignore_errors=True)


if __name__ == "__main__":
    main()
