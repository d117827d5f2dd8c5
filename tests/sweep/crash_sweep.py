#!/usr/bin/env python3
"""Fault-injection sweep of the update transaction.

From the state "release 1 installed, the channel at release 2", the silent
update runs under strace (main process only, no -f), once for every K of
every file system call it makes: the K-th such call fails with EIO, or the
process is killed there (SIGKILL). After each run:

  - an update that exited 0 has left the install folder exactly as a clean
    install of release 2 (R2) leaves it;
  - a recovery run (/silent /uninstall while the fake tasklist reports
    Premiere Pro running: it puts back an interrupted update, then exits 6
    without touching anything) leaves the folder exactly as release 1 (R1)
    or release 2 left it, but for an empty trial folder of the write check
    when the kill came between its making and its removal;
  - a clean /silent run then exits 0 and leaves R2: its write check removes
    such a trial folder.

Double kills: for a sample of the kills that left a journal behind, the
recovery run is itself killed at each K2 of its calls, and a clean recovery
run must then leave R1 or R2.

Journal read errors: for a sample of those kills, the recovery run gets EIO
at each of its opens and reads of the journal. It must end with exit 5 and
change nothing (the folder exactly as the kill left it); a clean recovery
run then leaves R1 or R2, and a clean run R2.

The unfaulted update is run first; when even it leaves a folder other than
R2, every check that meets that same folder is a violation too, marked
"plain" and counted apart, so that what the faults add stands out.

Usage: crash_sweep.py --host E2E_HOST --tool TARVIK_RELEASE [--server STATE]
                      [--syscalls a,b] [--faults eio,kill] [--step N] [--count N]
                      [--folder-calls] [--double N] [--double-syscalls a,b]
                      [--double-step N] [--double-count N] [--journal-eio N]
                      [--seed S] [--jobs N]
                      [--work DIR] [--show N]
The test server (tests/server/start) must be running; STATE defaults to
$TARVIK_TEST_SERVER. Exits 1 on any violation, 2 when the sweep itself
cannot run.
"""

import argparse
import concurrent.futures
import hashlib
import os
import pathlib
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = ROOT / "tests" / "fixtures" / "development-signing-key.pem"
FOLDER = pathlib.PurePath("appdata", "Adobe", "CEP", "extensions", "tarvik-edit")
UPDATE_FOLDER = ".tarvik-update"
DOWNLOADS_FOLDER = "downloads"
TRIAL_PREFIX = ".tarvik-write-check-"
RUNNING = "Adobe Premiere Pro.exe      4242 Console    1   812,400 K\r\n"
EXIT_PREMIERE = 6
EXIT_INSTALL = 5
RUN_TIMEOUT = 60  # seconds for any one run of the program

# The calls on files that the sweep knows; it sweeps those of them that the
# unfaulted update really makes.
FILE_CALLS = (
    "openat open creat read pread64 write pwrite64 close fsync fdatasync rename renameat renameat2 "
    "mkdir mkdirat rmdir unlink unlinkat getdents64 newfstatat stat lstat fstat statx fchmod chmod "
    "fchmodat readlink readlinkat access faccessat faccessat2 flock lseek link linkat ftruncate "
    "utimensat fallocate truncate symlink symlinkat"
).split()

FAULTS = {"eio": "error=EIO", "kill": "signal=SIGKILL"}


def fail_setup(message):
    print(f"crash sweep: {message}", file=sys.stderr, flush=True)
    sys.exit(2)


# -- the two releases -------------------------------------------------------

def core_files(version):
    """The core archive's files: release 2 changes, removes and adds files,
    turns a folder into a file and a file into a folder, goes several levels
    deep and drops a folder whose files it all removes."""
    common = {
        "CSXS/manifest.xml": f'<ExtensionManifest ExtensionBundleVersion="{version}"/>',
        "index.html": f"<title>Tarvik Edit {version}</title>",
        "js/main.js": "main()\n",
        "img/logo.png": bytes(range(256)) * 8,
        "a/b/c/d/e/deep.txt": f"deep {version}\n",
    }
    if version == "1.0.0":
        return common | {
            "js/old.js": "old()\n",
            "assets/style.css": "body {}\n",
            "assets/a.svg": "<svg/>\n",
            "assets/icons/b.svg": "<svg/>\n",
            "lib": "a file in release 1\n",
            "legacy/one.js": "one()\n",
            "legacy/two/three.js": "three()\n",
        }
    return common | {
        "js/new.js": "fresh()\n",
        "assets": "a file in release 2\n",
        "lib/util.js": "util()\n",
        "lib/deep/x.js": "x()\n",
        "a/b/c/d/e/f/g/new.txt": "new deep\n",
        "locales/ru/messages.json": '{"hello": "привет"}\n',
    }


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in sorted(files.items()):
            z.writestr(name, content)


# -- snapshots --------------------------------------------------------------

def snapshot(root):
    """Every entry below `root`: a folder, a link and its target, or a file
    and its bytes' digest; None when `root` is not a folder."""
    root = os.fsencode(root)
    if os.path.islink(root) or not os.path.isdir(root):
        return None
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).decode("utf-8", "replace")
            if os.path.islink(path):
                tree[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[rel] = ("folder",)
            else:
                with open(path, "rb") as f:
                    tree[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return tree


def differences(got, want):
    """What `got` has against `want`: (missing, extra, changed) path lists."""
    if got is None:
        return (["(the install folder itself)"], [], [])
    if want is None:
        return ([], ["(the install folder itself)"], [])
    missing = sorted(p for p in want if p not in got)
    extra = sorted(p for p in got if p not in want)
    changed = sorted(p for p in want if p in got and got[p] != want[p])
    return missing, extra, changed


def describe(diff, limit=4):
    parts = []
    for label, paths in zip(("missing", "extra", "changed"), diff):
        if paths:
            shown = ", ".join(paths[:limit]) + (f" (+{len(paths) - limit} more)" if len(paths) > limit else "")
            parts.append(f"{label}: {shown}")
    return "; ".join(parts) or "identical"


def size(diff):
    return sum(len(d) for d in diff)


# -- running the program ----------------------------------------------------

class Outcome:
    def __init__(self, status, output, call, trace):
        self.status = status  # the exit status, -SIGNAL when killed, None when it hung
        self.output = output
        self.call = call  # the call the fault hit, as strace printed it; "" when none was hit
        self.trace = trace  # what strace wrote; "" when it did not run

    def status_text(self):
        if self.status is None:
            return f"no end within {RUN_TIMEOUT} s"
        if self.status < 0:
            return f"killed by {signal.Signals(-self.status).name}"
        return f"exit {self.status}"


def run_program(command, env, timeout=RUN_TIMEOUT):
    """Runs `command` in a session of its own; ends the whole session when it
    does not end within `timeout`. Returns (status or None, output)."""
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate(timeout=30)
        return None, out.decode("utf-8", "replace")


def call_lines(trace_text):
    """The traced calls in order, each with its name: [(name, line)]."""
    calls = []
    for line in trace_text.splitlines():
        m = re.match(r"([a-z0-9_]+)\(", line)
        if m:
            calls.append((m.group(1), line))
    return calls


class Sweep:
    def __init__(self, args):
        self.args = args
        self.host = str(pathlib.Path(args.host).resolve())
        self.tool = str(pathlib.Path(args.tool).resolve())
        self.state = pathlib.Path(args.server).resolve()
        ports = dict(line.split("=", 1) for line in (self.state / "ports").read_text().split())
        self.https_host = f"127.0.0.1:{ports['https']}"
        self.work = pathlib.Path(args.work).resolve()
        self.repo = f"crash-sweep-{uuid.uuid4().hex[:12]}/releases"
        self.public_key = subprocess.run(
            f"openssl pkey -in '{KEY}' -pubout -outform DER | base64 -w0", shell=True, check=True,
            capture_output=True, text=True, timeout=RUN_TIMEOUT).stdout.strip()
        self.fake = self.fake_tool_script()
        self.slots = queue.Queue()
        self.runs = 0
        self.cases = 0
        self.started = time.monotonic()
        self.lock = threading.Lock()

    @staticmethod
    def fake_tool_script():
        """The fake reg and tasklist of the C++ tests (tests/fake_tool.h)."""
        header = (ROOT / "tests" / "fake_tool.h").read_text()
        m = re.search(r'kFakeScript = R"SH\((.*?)\)SH"', header, re.S)
        if not m:
            fail_setup("tests/fake_tool.h has no kFakeScript")
        return m.group(1)

    # A profile is a folder with appdata/, home/ and tools/ (the fakes, first on PATH).
    def make_profile(self, path):
        for sub in ("appdata", "home", "tools"):
            (path / sub).mkdir(parents=True)
        for name in ("reg", "tasklist"):
            tool = path / "tools" / name
            tool.write_text(self.fake)
            tool.chmod(0o755)

    def env(self, profile, running=False):
        env = {
            "PATH": f"{profile / 'tools'}:/usr/bin:/bin",
            "APPDATA": str(profile / "appdata"),
            "HOME": str(profile / "home"),
            "LC_ALL": "C.UTF-8",
            "SSL_CERT_FILE": str(self.state / "ca.pem"),
            "TARVIK_E2E_RAW_HOST": self.https_host,
            "TARVIK_E2E_REPO": self.repo,
            "TARVIK_E2E_SIGNING_KEY": self.public_key,
        }
        if running:
            env["FAKE_OUTPUT"] = RUNNING
        return env

    def run(self, profile, args, running=False, trace=None, fault=None):
        """The program with `args` in `profile`. With `trace`, under strace
        tracing those calls (-y) into the profile's trace.txt; with `fault`
        (kind, syscall, K), that call fails or kills it."""
        command = [self.host, *args]
        trace_file = profile / "trace.txt"
        if trace or fault:
            names = trace or fault[1]
            command = ["strace", "-qq", "-y", "-o", str(trace_file), "-e", f"trace={names}"]
            if fault:
                kind, name, k = fault
                command += ["-e", f"inject={name}:{FAULTS[kind]}:when={k}"]
            command += [self.host, *args]
        status, output = run_program(command, self.env(profile, running))
        with self.lock:
            self.runs += 1
        text = ""
        if trace_file.exists():
            text = trace_file.read_text(errors="replace")
            trace_file.unlink()
        return Outcome(status, output, self.hit_call(text, fault, profile) if fault else "", text)

    @staticmethod
    def hit_call(text, fault, profile):
        kind, name, k = fault
        calls = [line for n, line in call_lines(text) if n == name]
        if len(calls) < k:
            return ""
        line = calls[k - 1]
        if kind == "eio" and "(INJECTED)" not in line:
            return ""
        line = line.replace(str(profile / FOLDER), "$FOLDER").replace(str(profile), "$PROFILE")
        line = re.sub(r"AT_FDCWD<[^>]*>", "AT_FDCWD", line)
        line = re.sub(r"(?:\\[0-3][0-7]{2})+", readable, line)
        return line if len(line) <= 200 else line[:197] + "..."

    def folder(self, profile):
        return profile / FOLDER

    def reset(self, profile, saved):
        if profile.exists():
            shutil.rmtree(profile)
        shutil.copytree(saved, profile, symlinks=True)

    def publish(self, version):
        archives = self.work / "archives" / version
        archives.mkdir(parents=True)
        write_zip(archives / "core.zip", core_files(version))
        write_zip(archives / "ffmpeg.zip", {"bin/ffmpeg.exe": b"MZ" + bytes(range(256)) * 64,
                                            "bin/FFMPEG_LICENSE.txt": "licence\n"})
        r = subprocess.run([self.tool, "publish", "--key", str(KEY), "--version", version, "--base-url",
                            f"https://{self.https_host}", "--out", str(self.state / "www"), "--repo", self.repo,
                            "--core", str(archives / "core.zip"), "--ffmpeg", str(archives / "ffmpeg.zip")],
                           capture_output=True, text=True, timeout=RUN_TIMEOUT)
        if r.returncode != 0:
            fail_setup(f"tarvik-release publish {version} failed: {r.stderr.strip()}")

    def install_fresh(self, name):
        profile = self.work / name
        self.make_profile(profile)
        out = self.run(profile, ["/silent"])
        if out.status != 0:
            fail_setup(f"a clean install for {name} ended with {out.status_text()}: {out.output.strip()}")
        return profile

    # -- preparation --------------------------------------------------------

    def prepare(self):
        self.publish("1.0.0")
        self.saved_r1 = self.install_fresh("r1")
        self.r1 = snapshot(self.folder(self.saved_r1))
        self.publish("2.0.0")
        self.r2 = snapshot(self.folder(self.install_fresh("r2")))
        for i in range(self.args.jobs):
            self.slots.put(self.work / f"slot{i}")

        # The unfaulted update, every call on files traced: how many of each
        # it makes, and what each one was.
        profile = self.work / "baseline"
        self.reset(profile, self.saved_r1)
        out = self.run(profile, ["/silent"], trace=",".join(FILE_CALLS))
        if out.status != 0:
            fail_setup(f"the unfaulted update ended with {out.status_text()}: {out.output.strip()}")
        self.update_calls = call_lines(out.trace)
        self.plain = snapshot(self.folder(profile))
        shutil.rmtree(profile)

    def calls_of(self, calls, name):
        return [line for n, line in calls if n == name]

    def chosen(self, calls, kind, name, rng, step, count):
        """The Ks to try for `name`: every one, or every step-th from a random
        start, at most `count` of them; with --folder-calls only those whose
        call names a path in the install folder."""
        lines = self.calls_of(calls, name)
        ks = list(range(1, len(lines) + 1))
        if kind == "eio" and name == "close":
            # An injected error skips the call, so the descriptor stays open,
            # which a real close never does: the program would then wait for
            # the end of a child's output on a pipe that it holds open itself.
            ks = [k for k in ks if not re.match(r"close\(\d+<(pipe|socket|anon_inode):", lines[k - 1])]
        if self.args.folder_calls:
            ks = [k for k in ks if str(FOLDER) in lines[k - 1]]
        if step > 1 and ks:
            ks = ks[rng.randrange(step)::step]
        if count and len(ks) > count:
            ks = sorted(rng.sample(ks, count))
        return ks

    # -- checks -------------------------------------------------------------

    def judge(self, profile, expected, cleanup_left=False, trials_left=False):
        """None when the folder is one of `expected` ({name: snapshot}), else
        the text of what differs from the nearest of them. With
        `cleanup_left`, what is left of the update folder after the update
        became final is not counted: the next start removes it. With
        `trials_left`, neither are the write check's empty trial folders that
        a kill during the check left: the next check removes them."""
        got = snapshot(self.folder(profile))
        if got is not None:
            # Archives downloaded for an update that did not become final are
            # kept for the next attempt: they are not part of either release.
            downloads = UPDATE_FOLDER + "/" + DOWNLOADS_FOLDER
            got = {k: v for k, v in got.items() if k != downloads and not k.startswith(downloads + "/")}
            if not any(k.startswith(UPDATE_FOLDER + "/") for k in got):
                got.pop(UPDATE_FOLDER, None)
        if trials_left and got is not None:
            got = {k: v for k, v in got.items()
                   if not (k.startswith(TRIAL_PREFIX) and "/" not in k and v == ("folder",)
                           and not any(p.startswith(k + "/") for p in got))}
        if cleanup_left and got is not None:
            got = {k: v for k, v in got.items() if k != UPDATE_FOLDER and not k.startswith(UPDATE_FOLDER + "/")}
        diffs = {name: differences(got, want) for name, want in expected.items()}
        if any(size(d) == 0 for d in diffs.values()):
            return None, got
        name = min(diffs, key=lambda n: size(diffs[n]))
        alt = " or ".join(expected)
        return f"not {alt}; against {name}: {describe(diffs[name])}", got

    def violation(self, record, stage, outcome, what, got):
        record["violations"].append({
            "stage": stage,
            "status": outcome.status_text(),
            "what": what,
            # The folder is what the unfaulted update itself leaves: the
            # difference is not this fault's.
            "plain": got is not None and got == self.plain and self.plain != self.r2,
        })

    def check_update(self, fault):
        """One fault in the update, then the recovery run and a clean run."""
        profile = self.slots.get()
        try:
            self.reset(profile, self.saved_r1)
            record = {"fault": fault, "violations": []}
            out = self.run(profile, ["/silent"], fault=fault)
            record["call"] = out.call
            record["status"] = out.status_text()
            record["journal"] = journal_lines(self.folder(profile))
            if out.status is None:
                self.violation(record, "update", out, "it did not end", None)
                return record
            if out.status == 0:
                what, got = self.judge(profile, {"R2": self.r2}, cleanup_left=True)
                if what:
                    self.violation(record, "update", out, "exit 0 but " + what, got)
            self.recover_and_finish(profile, record)
            return record
        finally:
            self.slots.put(profile)

    def recover_and_finish(self, profile, record):
        out = self.run(profile, ["/silent", "/uninstall"], running=True)
        if out.status != EXIT_PREMIERE:
            self.violation(record, "recovery run", out,
                           f"expected exit {EXIT_PREMIERE}: {last_line(out, profile)}", None)
        what, got = self.judge(profile, {"R1": self.r1, "R2": self.r2}, trials_left=True)
        if what:
            self.violation(record, "recovery run", out, what, got)
        out = self.run(profile, ["/silent"])
        if out.status != 0:
            self.violation(record, "clean run", out, last_line(out, profile), None)
        else:
            what, got = self.judge(profile, {"R2": self.r2})
            if what:
                self.violation(record, "clean run", out, what, got)

    # -- double kills -------------------------------------------------------

    def double_kill_state(self, first, tag="double"):
        """The profile as the update killed at `first` left it, saved; None
        when no journal was left this time."""
        profile = self.slots.get()
        try:
            self.reset(profile, self.saved_r1)
            self.run(profile, ["/silent"], fault=("kill",) + first)
            if not journal_lines(self.folder(profile)):
                return None, None
            saved = self.work / tag / f"{first[0]}-{first[1]}"
            shutil.copytree(profile, saved, symlinks=True)
            # The recovery run unfaulted: how many calls of each kind it makes.
            out = self.run(profile, ["/silent", "/uninstall"], running=True, trace=",".join(FILE_CALLS))
            return saved, call_lines(out.trace)
        finally:
            self.slots.put(profile)

    def check_double(self, first, saved, second):
        profile = self.slots.get()
        try:
            self.reset(profile, saved)
            record = {"fault": ("double",) + first + second, "violations": []}
            out = self.run(profile, ["/silent", "/uninstall"], running=True, fault=("kill",) + second)
            record["call"] = out.call
            record["status"] = out.status_text()
            out = self.run(profile, ["/silent", "/uninstall"], running=True)
            if out.status != EXIT_PREMIERE:
                self.violation(record, "second recovery run", out,
                               f"expected exit {EXIT_PREMIERE}: {last_line(out, profile)}", None)
            what, got = self.judge(profile, {"R1": self.r1, "R2": self.r2})
            if what:
                self.violation(record, "second recovery run", out, what, got)
            return record
        finally:
            self.slots.put(profile)

    # -- journal read errors ------------------------------------------------

    @staticmethod
    def journal_calls(calls):
        """The recovery run's opens and reads of the journal: [(name, K)]."""
        picked = []
        for name in ("openat", "open", "read", "pread64"):
            lines = [line for n, line in calls if n == name]
            for k, line in enumerate(lines, 1):
                if re.search(re.escape(UPDATE_FOLDER) + r"/journal(?:>|\")", line):
                    picked.append((name, k))
        return picked

    def check_journal_eio(self, first, saved, second):
        profile = self.slots.get()
        try:
            self.reset(profile, saved)
            left = snapshot(self.folder(profile))
            record = {"fault": ("journal",) + first + second, "violations": []}
            out = self.run(profile, ["/silent", "/uninstall"], running=True, fault=("eio",) + second)
            record["call"] = out.call
            record["status"] = out.status_text()
            if not out.call:
                self.violation(record, "recovery run", out, "the journal call was not reached", None)
            elif out.status != EXIT_INSTALL:
                self.violation(record, "recovery run", out,
                               f"expected exit {EXIT_INSTALL}: {last_line(out, profile)}", None)
            got = snapshot(self.folder(profile))
            if got != left:
                self.violation(record, "recovery run", out,
                               "the folder changed: " + describe(differences(got, left)), got)
            self.recover_and_finish(profile, record)
            return record
        finally:
            self.slots.put(profile)


def readable(match):
    """strace's octal escapes as the UTF-8 text they spell, when they spell one."""
    data = bytes(int(octal, 8) for octal in match.group(0).split("\\")[1:])
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return match.group(0)
    return text if text.isprintable() else match.group(0)


def journal_lines(folder):
    """How many lines the journal that an update left in `folder` holds; 0 when there is none."""
    journal = folder / UPDATE_FOLDER / "journal"
    return len(journal.read_text(errors="replace").splitlines()) if journal.is_file() else 0


def last_line(outcome, profile):
    """The last line the program wrote, its paths shortened as in the calls."""
    lines = [line for line in outcome.output.splitlines() if line.strip()]
    line = lines[-1] if lines else "(no output)"
    return line.replace(str(profile / FOLDER), "$FOLDER").replace(str(profile), "$PROFILE")


# -- the sweep and its report -----------------------------------------------

def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", required=True, help="the end-to-end test host (tests/e2e)")
    p.add_argument("--tool", required=True, help="tarvik-release")
    p.add_argument("--server", default=os.environ.get("TARVIK_TEST_SERVER"),
                   help="the running test server's state folder (default $TARVIK_TEST_SERVER)")
    p.add_argument("--syscalls", default="",
                   help="comma-separated calls to sweep (default: every call on files the update makes)")
    p.add_argument("--faults", default="eio,kill", help="eio, kill or both (default both)")
    p.add_argument("--step", type=int, default=1, help="try every N-th K from a random start (default 1: every K)")
    p.add_argument("--count", type=int, default=0, help="at most N Ks per call and fault (default: no limit)")
    p.add_argument("--folder-calls", action="store_true",
                   help="only Ks whose call names a path in the install folder")
    p.add_argument("--double", type=int, default=4,
                   help="how many kills that left a journal get a killed recovery run (default 4)")
    p.add_argument("--double-syscalls", default="",
                   help="calls at which the recovery run is killed (default: every call on files it makes)")
    p.add_argument("--double-step", type=int, default=1, help="--step for the recovery run's K2")
    p.add_argument("--double-count", type=int, default=0, help="--count for the recovery run's K2, per call")
    p.add_argument("--journal-eio", type=int, default=4,
                   help="how many kills that left a journal get EIO at each journal call of the recovery run "
                        "(default 4)")
    p.add_argument("--seed", default="1", help="seed of every random choice (default 1)")
    p.add_argument("--jobs", type=int, default=1, help="runs at a time, each in a profile of its own (default 1)")
    p.add_argument("--work", help="folder for profiles and reports, kept (default: a temporary one, removed)")
    p.add_argument("--show", type=int, default=100, help="violations printed (default 100; all go to the report)")
    args = p.parse_args()
    if not args.server:
        p.error("--server or TARVIK_TEST_SERVER is needed")
    args.faults = [f for f in args.faults.split(",") if f]
    if not args.faults or any(f not in FAULTS for f in args.faults):
        p.error("--faults takes eio, kill or eio,kill")
    if (args.step < 1 or args.double_step < 1 or args.jobs < 1 or args.count < 0 or args.double_count < 0 or
            args.journal_eio < 0):
        p.error("--step, --double-step and --jobs are at least 1; counts are not negative")
    return args


def parallel(s, fn, items):
    """fn(*item) for every item, --jobs at a time; results in order. A line of
    progress goes to standard error every 100 cases."""
    def one(item):
        result = fn(*item)
        with s.lock:
            s.cases += 1
            if s.cases % 100 == 0:
                print(f"... {s.cases} cases, {time.monotonic() - s.started:.0f} s", file=sys.stderr, flush=True)
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=s.args.jobs) as pool:
        return list(pool.map(one, items))


def fault_label(fault):
    if fault[0] == "double":
        return f"kill {fault[1]} K1={fault[2]}, then kill {fault[3]} K2={fault[4]} in its recovery run"
    if fault[0] == "journal":
        return f"kill {fault[1]} K1={fault[2]}, then eio {fault[3]} K2={fault[4]} on the journal in its recovery run"
    return f"{fault[0]} {fault[1]} K={fault[2]}"


def main():
    args = parse_args()
    if not shutil.which("strace"):
        fail_setup("strace is not installed (scripts/deps installs it)")
    started = time.monotonic()
    temp = None
    if not args.work:
        temp = tempfile.mkdtemp(prefix="tarvik-crash-sweep-")
        args.work = temp
    try:
        return sweep(args, started)
    finally:
        if temp:
            shutil.rmtree(temp, ignore_errors=True)


def sweep(args, started):
    s = Sweep(args)
    s.work.mkdir(parents=True, exist_ok=True)
    s.prepare()
    made = sorted({n for n, _ in s.update_calls})
    syscalls = [c for c in args.syscalls.split(",") if c] or [c for c in FILE_CALLS if c in made]
    unknown = [c for c in syscalls if c not in FILE_CALLS]
    if unknown:
        fail_setup(f"not a call on files this sweep knows: {', '.join(unknown)}")
    print(f"crash sweep: {s.host}; seed {args.seed}; faults {' '.join(args.faults)}; calls {' '.join(syscalls)}",
          flush=True)
    plain_diff = differences(s.plain, s.r2)
    if size(plain_diff):
        print("the unfaulted update leaves the folder otherwise than a clean install of 2.0.0 "
              f"({describe(plain_diff)}): every check that meets that folder is a violation, "
              "counted apart as \"plain\"", flush=True)

    tasks = []
    for kind in args.faults:
        for name in syscalls:
            rng = random.Random(f"{args.seed}:{kind}:{name}")
            for k in s.chosen(s.update_calls, kind, name, rng, args.step, args.count):
                tasks.append(((kind, name, k),))
    records = parallel(s, s.check_update, tasks)

    # Double kills: kills that left a journal, those with steps beyond its
    # header when there are any, spread over the update's course.
    order = {}
    seen = {}
    for i, (n, _) in enumerate(s.update_calls):
        seen[n] = seen.get(n, 0) + 1
        order[(n, seen[n])] = i
    kills = [r for r in records if r["fault"][0] == "kill" and r["journal"]]
    stepped = [r for r in kills if r["journal"] > 1]
    left = sorted((r["fault"][1:] for r in stepped or kills), key=lambda f: order.get(f, 0))
    def spread(count, what):
        if not count or not left:
            return []
        rng = random.Random(f"{args.seed}:{what}")
        stride = max(1, len(left) // count)
        return left[rng.randrange(stride)::stride][:count]

    doubles = []
    for first in spread(args.double, "double"):
        saved, calls = s.double_kill_state(first)
        if saved is None:
            print(f"double kill after kill {first[0]} K1={first[1]}: no journal this time; passed over", flush=True)
            continue
        second = []
        names = [c for c in args.double_syscalls.split(",") if c] or [c for c in FILE_CALLS
                                                                       if any(n == c for n, _ in calls)]
        for name in names:
            rng = random.Random(f"{args.seed}:double:{first}:{name}")
            for k in s.chosen(calls, "kill", name, rng, args.double_step, args.double_count):
                second.append((first, saved, (name, k)))
        hit = next((r["call"] for r in records if r["fault"] == ("kill",) + first), "")
        doubles.append((first, hit, parallel(s, s.check_double, second)))

    # A kill that left a journal, then an I/O error on that journal when the
    # next start reads it.
    journals = []
    for first in spread(args.journal_eio, "journal"):
        saved, calls = s.double_kill_state(first, "journal")
        if saved is None:
            print(f"journal errors after kill {first[0]} K1={first[1]}: no journal this time; passed over",
                  flush=True)
            continue
        second = [(first, saved, call) for call in s.journal_calls(calls)]
        if not second:
            fail_setup(f"the recovery run after kill {first[0]} K1={first[1]} never opened its journal")
        hit = next((r["call"] for r in records if r["fault"] == ("kill",) + first), "")
        journals.append((first, hit, parallel(s, s.check_journal_eio, second)))

    return report(args, s, syscalls, records, doubles, journals, started)


def report(args, s, syscalls, records, doubles, journals, started):
    lines = [f"{'fault':6} {'call':12} {'calls':>6} {'tried':>6} {'hit':>6} {'violations':>11} {'plain':>6}"]
    total = 0
    for kind in args.faults:
        for name in syscalls:
            mine = [r for r in records if r["fault"][:2] == (kind, name)]
            bad = [r for r in mine if r["violations"]]
            plain = [r for r in bad if all(v["plain"] for v in r["violations"])]
            hit = [r for r in mine if r["call"]]
            total += len(bad)
            lines.append(f"{kind:6} {name:12} {len(s.calls_of(s.update_calls, name)):6} {len(mine):6} "
                         f"{len(hit):6} {len(bad):11} {len(plain):6}")
    if "eio" in args.faults and "close" in syscalls:
        lines.append("(eio close leaves out the closes of pipes and sockets: the injected error would keep them open)")
    for first, hit, results in doubles:
        bad = [r for r in results if r["violations"]]
        total += len(bad)
        lines.append(f"double kills after kill {first[0]} K1={first[1]} ({hit}): K2 tried {len(results)}, "
                     f"violations {len(bad)}")
    for first, hit, results in journals:
        bad = [r for r in results if r["violations"]]
        total += len(bad)
        lines.append(f"journal EIO after kill {first[0]} K1={first[1]} ({hit}): journal calls tried {len(results)}, "
                     f"violations {len(bad)}")

    # Each case that violated: the fault and the call it hit, then every check
    # it failed. Cases that met only the unfaulted update's own difference
    # are counted, and listed in the report file alone.
    detail, plain_only = [], []
    for r in records + [r for _, _, results in doubles + journals for r in results]:
        if not r["violations"]:
            continue
        if all(v["plain"] for v in r["violations"]):
            plain_only.append(f"{fault_label(r['fault'])}: {r['call'] or '(not reached)'}")
            continue
        first = "its recovery run" if r["fault"][0] in ("double", "journal") else "update"
        detail.append(f"{fault_label(r['fault'])}: {r['call'] or '(not reached)'}; {first} {r['status']}")
        for v in r["violations"]:
            detail.append(f"    {v['stage']} {v['status']}: {v['what']}{' (plain)' if v['plain'] else ''}")

    cases = len(records) + sum(len(r) for _, _, r in doubles + journals)
    summary = (f"crash sweep: {total} of {cases} cases violated; {s.runs} runs in "
               f"{time.monotonic() - started:.0f} s")
    report_file = s.work / "report.txt"
    plain_head = [f"{len(plain_only)} cases met only the unfaulted update's own difference:"] if plain_only else []
    report_file.write_text("\n".join(lines + [""] + detail + [""] + plain_head + plain_only + ["", summary]) + "\n")
    print("\n".join(lines), flush=True)
    if detail:
        print("\nviolations:")
        shown = [i for i, line in enumerate(detail) if not line.startswith(" ")][args.show:args.show + 1]
        print("\n".join(detail[:shown[0]] if shown else detail))
        if shown:
            print("... and more: --work DIR keeps them all in DIR/report.txt")
    if plain_only:
        print(f"{len(plain_only)} cases met only the unfaulted update's own difference (listed in the report file)")
    print(summary, flush=True)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
