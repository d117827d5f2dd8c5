#!/usr/bin/env python3
"""End to end: the native installer in a terminal, driven line by line as a
person would, against releases published with tarvik-release on the local
HTTPS test server.

Usage: terminal_e2e.py HOST TOOL      (the test host program, tarvik-release)
Needs TARVIK_TEST_SERVER (the test server's state folder) in the environment.
"""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from e2e_archives import archives

HOST, TOOL = sys.argv[1], sys.argv[2]
STATE = pathlib.Path(os.environ["TARVIK_TEST_SERVER"])
PORTS = dict(line.split("=", 1) for line in (STATE / "ports").read_text().split())
HTTPS_HOST = f"127.0.0.1:{PORTS['https']}"
BASE = f"https://{HTTPS_HOST}"
WWW = STATE / "www"
WAIT = 60  # seconds for any one expected text

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


class Run:
    """One run of the installer, its output gathered by a reader thread."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([HOST, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.out = ""
        self.pos = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self.lock:
                self.out += chunk.decode("utf-8", "replace")

    def expect(self, text, timeout=WAIT):
        """Waits for `text` after what was matched before; fails the run if it never comes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                at = self.out.find(text, self.pos)
                if at >= 0:
                    self.pos = at + len(text)
                    return True
            if self.proc.poll() is not None and time.monotonic() > deadline - timeout + 1:
                with self.lock:
                    if self.out.find(text, self.pos) < 0:
                        break
            time.sleep(0.05)
        check(False, f"expected {text!r}; output after the last match:\n{self.out[self.pos:][-3000:]}")
        raise SystemExit(report())

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close(self, timeout=30):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        code = self.proc.wait(timeout)
        time.sleep(0.1)
        return code

    def rest(self):
        with self.lock:
            return self.out[self.pos:]


def report():
    if failures:
        print(f"terminal_e2e: {len(failures)} failed", flush=True)
        return 1
    print("terminal_e2e: all passed", flush=True)
    return 0


def log_of(home):
    """The profile's setup.log, as text; "" when there is none."""
    path = home / "tarvikEdit" / "setup.log"
    return path.read_text(encoding="utf-8") if path.exists() else ""


def check_log(home, since, fragments, what):
    """Each fragment in order in the log text written after `since` characters."""
    text = log_of(home)[since:]
    at = 0
    for fragment in fragments:
        found = text.find(fragment, at)
        if found < 0:
            check(False, f"{what}: the log lacks {fragment!r} after:\n{text[at:][-3000:]}")
            return
        at = found + len(fragment)


def tool(*args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"tarvik-release {' '.join(args)} failed: {r.stderr}")
    return r.stdout


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-e2e-"))
    try:
        run_all(work)
    finally:
        for p in work.rglob("*"):
            try:
                p.chmod(p.stat().st_mode | stat.S_IWUSR)
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)
    return report()


def run_all(work):
    uid = uuid.uuid4().hex[:12]
    tool("keygen", "--out", str(work / "key"))
    key = str(work / "key" / "signing-key.pem")
    public = (work / "key" / "signing-key.pub.txt").read_text().strip()
    repo = f"e2e-{uid}/releases"

    def publish(version, repo=repo, big=0):
        core, ffmpeg = archives(work, version, big)
        tool("publish", "--key", key, "--version", version, "--base-url", BASE, "--out", str(WWW),
             "--core", str(core), "--ffmpeg", str(ffmpeg), "--repo", repo)
        return WWW / repo / "main" / "releases" / version

    def profile(name):
        appdata, home = work / name / "appdata", work / name / "home"
        appdata.mkdir(parents=True)
        home.mkdir(parents=True)
        env = dict(os.environ, APPDATA=str(appdata), HOME=str(home), LC_ALL="C", LANG="C",
                   TARVIK_E2E_RAW_HOST=HTTPS_HOST, TARVIK_E2E_REPO=repo, TARVIK_E2E_SIGNING_KEY=public,
                   SSL_CERT_FILE=str(STATE / "ca.pem"), PATH=str(work / name / "tools") + ":/usr/bin:/bin")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        (work / name / "tools").mkdir()
        return env, appdata / "Adobe" / "CEP" / "extensions" / "tarvik-edit", home

    env, target, home = profile("user")

    # First install: welcome, Install, progress, done with the guide box ticked.
    publish("1.0.0")
    run = Run(env)
    run.expect("Checking for the latest version…")
    run.expect("Tarvik Edit 1.0.0 for Premiere Pro")
    run.expect("No administrator rights needed.")
    run.expect("buttons: [1] Language: English ▾  [2] Install (default)  [3] Cancel")
    run.send("Install")
    run.expect("Installing…")
    run.expect("All set!")
    run.expect("Open Premiere Pro → Window menu → Extensions → Tarvik Edit.\n\nFrom now on, updates arrive right inside the plugin.")
    run.expect("[x] Open the quick guide")
    run.expect("buttons: [1] Done")
    run.send("Done")
    check(run.close() == 0, "the first install exits with 0")
    check("Opening https://" in run.rest(), "the ticked guide box opens the web page")
    check((target / "index.html").read_text() == "<title>Tarvik Edit 1.0.0</title>", "core installed")
    check((target / "bin" / "ffmpeg.exe").exists(), "ffmpeg installed")
    check((target / "components.json").exists(), "components.json written")
    check((home / "tarvikEdit" / "channel.txt").read_text() == "main", "channel.txt written")
    check((target / "Удалить Tarvik Edit.exe").exists(), "uninstaller copy made")
    check_log(home, 0, ["start: Tarvik Edit setup ", "system: Linux ", "language: en from the user-interface language",
                        "command line: ", ", no switches", f"GET {BASE}/{repo}/main/channels/main.json?t=", " -> 200, ",
                        "release check: signature ok: version 1.0.0 for channel main",
                        "install: ffmpeg is downloaded: it is not installed", f"GET {BASE}/{repo}/main/releases/1.0.0/",
                        " -> 200, ", "registry: not available on this system (no reg program on PATH)", "install: version 1.0.0 installed into",
                        "outcome: installed version 1.0.0; language en"], "the first install")

    # The same install typed ahead as one block, input closed at once: each
    # answer waits through the pages that change by themselves for its page.
    env_t, target_t, home_t = profile("typed-ahead")
    run = Run(env_t)
    run.send("Install\nv\nDone")
    code = run.close(timeout=WAIT)
    check(code == 0, f"the install typed ahead exits with 0, not {code}")
    out = run.rest()
    check("close box" not in out and "type a button's caption" not in out,
          f"no answer typed ahead is lost:\n{out[-3000:]}")
    check("[ ] Open the quick guide\nclicked: Done" in out, f"v and Done reach the last page:\n{out[-3000:]}")
    check("Opening" not in out, "the box cleared ahead opens nothing")
    check((target_t / "index.html").read_text() == "<title>Tarvik Edit 1.0.0</title>", "installed from typed-ahead answers")
    check_log(home_t, 0, ["outcome: installed version 1.0.0; language en"], "the install typed ahead")

    # An update: the ffmpeg archive is unchanged, so only the core is fetched.
    mark = len(log_of(home))
    rel = publish("1.1.0")
    core_size = (rel / "core.zip").stat().st_size
    run = Run(env)
    run.expect("Update Tarvik Edit to 1.1.0")
    run.expect("Version 1.0.0 is installed now.")
    run.expect(f"Download size ≈ {core_size / 1048576:.1f} MB.")
    run.expect("[2] Update (default)")
    run.send("2")
    run.expect("All set!")
    run.expect("buttons: [1] Done")
    run.send("v")
    run.expect("[ ] Open the quick guide")
    run.send("")
    check(run.close() == 0, "the update exits with 0")
    check("Opening" not in run.rest(), "an unticked guide box opens nothing")
    check("1.1.0" in (target / "index.html").read_text(), "core updated")
    check_log(home, mark, ["install: ffmpeg is not downloaded: its key matches the installed files",
                           "outcome: installed version 1.1.0; found installed 1.0.0"], "the update")
    mark = len(log_of(home))

    # The same version: Reinstall, in Russian this time.
    env_ru = dict(env, LC_ALL="ru_RU.UTF-8")
    ffmpeg_before = (target / "bin" / "ffmpeg.exe").stat().st_mtime_ns
    time.sleep(0.05)
    run = Run(env_ru)
    run.expect("У вас уже последняя версия 1.1.0")
    run.expect("[1] Язык: Русский ▾  [2] Закрыть (default)  [3] Переустановить")
    run.send("Переустановить")
    run.expect("Готово!")
    run.send("Готово")
    check(run.close() == 0, "the reinstall exits with 0")
    check((target / "bin" / "ffmpeg.exe").stat().st_mtime_ns != ffmpeg_before, "a reinstall fetches ffmpeg again")
    check_log(home, mark, ["language: ru from the user-interface language 0x0419",
                           "install: ffmpeg is downloaded: a reinstall fetches it again",
                           "outcome: installed version 1.1.0; found installed 1.1.0; language ru"], "the reinstall")

    # Closing the same-version page does nothing else, in whichever language.
    mark = len(log_of(home))
    run = Run(env)
    run.expect("You already have the latest version, 1.1.0")
    run.send("Language: English ▾")
    run.expect("* 3. English")
    run.send("1")
    run.expect("[1] Язык: Русский ▾  [2] Закрыть (default)")
    run.send("")
    check(run.close() == 0, "Close exits with 0")
    check_log(home, mark, ["language: en from", "language: ru chosen",
                           "outcome: closed on the welcome page without installing, version 1.1.0 offered; "
                           "found installed 1.1.0; language ru"], "the language chosen")
    mark = len(log_of(home))

    # Premiere Pro running: asked to close it, Retry once it is gone.
    flag = work / "user" / "premiere-running"
    tasklist = work / "user" / "tools" / "tasklist"
    tasklist.write_text(f"#!/bin/sh\n[ -e '{flag}' ] && echo 'Adobe Premiere Pro.exe   4242 Console  1  812,400 K'\nexit 0\n")
    tasklist.chmod(0o755)
    flag.touch()
    run = Run(env)
    run.expect("You already have the latest version, 1.1.0")
    run.send("Reinstall")
    run.expect("Close Premiere Pro")
    run.expect("[1] Retry (default)  [2] Cancel")
    run.send("Retry")
    run.expect("Close Premiere Pro")
    flag.unlink()
    run.send("Retry")
    run.expect("All set!")
    run.send("Done")
    check(run.close() == 0, "install after closing Premiere Pro exits with 0")
    tasklist.unlink()
    check_log(home, mark, ["run tasklist ", ": exit status 0, output: Adobe Premiere Pro.exe   4242",
                           "run tasklist ", ": exit status 0, no output", "outcome: installed version 1.1.0"],
              "Premiere Pro running")

    # Error pages, each in a profile of its own.
    homes = {}

    def error_run(name, env_changes, texts, buttons, setup=None):
        env_e, target_e, homes[name] = profile(name)
        env_e.update(env_changes)
        if setup:
            setup(target_e)
        run = Run(env_e)
        for t in texts:
            run.expect(t)
        run.expect(buttons)
        return run

    # net: no channel at that repository; Retry checks again.
    # The cause is in the details, below the page's own texts.
    run = error_run("net", {"TARVIK_E2E_REPO": f"e2e-{uid}/nowhere"},
                    ["Installation failed", "No internet connection or the server is unavailable.",
                     "\ndetails: сервер ответил 404 (", "/nowhere/main/channels/main.json"],
                    "buttons: [1] Retry (default)  [2] Close")
    run.send("Retry")
    run.expect("Checking for the latest version…")
    run.expect("Installation failed")
    run.send("Close")
    check(run.close() == 0, "net error closes with 0")
    nowhere = f"{BASE}/e2e-{uid}/nowhere/main/channels/main.json?t="
    check_log(homes["net"], 0, [f"GET {nowhere}", " -> 404, 0 bytes, ", f"failed, kind net: сервер ответил 404 ({nowhere}",
                                f"GET {nowhere}", " -> 404, ", "outcome: error, kind net"], "the channel pointer missing")

    # sig: a manifest changed after signing. No Retry.
    sig_repo = f"e2e-{uid}/tampered"
    rel = publish("2.0.0", repo=sig_repo)
    with open(rel / "manifest.json", "ab") as f:
        f.write(b" ")
    run = error_run("sig", {"TARVIK_E2E_REPO": sig_repo},
                    ["Installation failed", "The version signature doesn't match — installation stopped."],
                    "buttons: [1] Close")
    run.send("Close")
    check(run.close() == 0, "sig error closes with 0")
    check_log(homes["sig"], 0, [f"GET {BASE}/{sig_repo}/main/releases/2.0.0/manifest.json -> 200, ",
                                "release check: signature failed: the manifest (", f"release-signing key {public}",
                                "failed, kind sig", "outcome: error, kind sig"], "a manifest changed after signing")

    # hash: an archive replaced after signing.
    hash_repo = f"e2e-{uid}/swapped"
    rel = publish("2.0.0", repo=hash_repo)
    data = bytearray((rel / "core.zip").read_bytes())
    data[-1] ^= 1
    (rel / "core.zip").write_bytes(bytes(data))
    run = error_run("hash", {"TARVIK_E2E_REPO": hash_repo}, ["Tarvik Edit 2.0.0 for Premiere Pro"],
                    "[2] Install (default)")
    run.send("Install")
    run.expect("A file was downloaded with errors. Click “Retry”.")
    run.expect("buttons: [1] Retry (default)  [2] Close")
    run.send("Close")
    check(run.close() == 0, "hash error closes with 0")
    check_log(homes["hash"], 0, ["install: the SHA-256 of core is ", "failed, kind hash", "outcome: error, kind hash"],
              "an archive replaced after signing")

    # install: a file the archive must replace cannot be written.
    def read_only_index(target_e):
        target_e.mkdir(parents=True)
        (target_e / "components.json").write_text('{"core": {"files": ["other.js"]}}')
        (target_e / "index.html").write_text("old")
        (target_e / "index.html").chmod(0o444)

    run = error_run("install", {}, ["Tarvik Edit 1.1.0 for Premiere Pro"], "[2] Install (default)",
                    setup=read_only_index)
    run.send("Install")
    run.expect("Couldn't write the plugin files: ")
    run.expect("index.html")
    run.expect("Close Premiere Pro and the plugin folder in Explorer, then click “Retry”.")
    run.expect("\ndetails: ")
    run.expect("index.html")
    run.expect("buttons: [1] Retry (default)  [2] Close")
    run.send("close")  # a caption in any letter case
    run.expect("clicked: Close")
    check(run.close() == 0, "install error closes with 0")
    index = homes["install"].parent / "appdata" / "Adobe" / "CEP" / "extensions" / "tarvik-edit" / "index.html"
    check_log(homes["install"], 0, [f"failed, kind install: create {index}: Permission denied",
                                    f"outcome: error, kind install: create {index}: Permission denied"],
              "a read-only file in the install folder")

    # Cancel on the checking page ends the run at once, the check still running:
    # a channel host that accepts the connection and never answers keeps it busy.
    import socket
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    run = Run(dict(env, TARVIK_E2E_RAW_HOST=f"127.0.0.1:{silent.getsockname()[1]}"))
    run.expect("buttons: [1] Cancel (default)")
    run.send("Cancel")
    run.expect("clicked: Cancel")
    check(run.close(timeout=10) == 0, "cancel during the check exits at once with 0")
    silent.close()

    # Two copies at once: the second never touches the folder and says why.
    run = Run(env)
    run.expect("You already have the latest version, 1.1.0")
    second = subprocess.run([HOST], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    check(second.returncode == 7, f"a second copy exits with 7, not {second.returncode}")
    check(b"Another copy of the Tarvik Edit setup program is running." in second.stderr,
          "a second copy says that another one runs")
    check(b"==" not in second.stdout, "a second copy shows no page")
    run.send("Close")
    check(run.close() == 0, "the first copy goes on and closes with 0")
    check_log(home, mark, ["outcome: another copy is running; this one ends"], "a second copy")

    # Killed while it unpacks a large archive: the next run puts the folder
    # back as it was before anything else, and then installs the update.
    # Archives that arrived are kept in the update folder's downloads/ for
    # the next attempt; they are not part of what the folder was.
    def snapshot(folder):
        work = folder / ".tarvik-update"
        kept = work / "downloads"
        return {str(p.relative_to(folder)): (p.is_dir(), None if p.is_dir() else hash(p.read_bytes()))
                for p in folder.rglob("*") if p not in (work, kept) and kept not in p.parents}

    publish("1.2.0", big=48 << 20)
    before = snapshot(target)
    run = Run(env)
    run.expect("Update Tarvik Edit to 1.2.0")
    run.send("Update")
    staged = target / ".tarvik-update" / "new" / "media" / "big.bin"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not staged.exists():
        time.sleep(0.002)
    run.proc.kill()
    run.proc.wait(30)
    check(staged.exists(), "the run was killed while it unpacked")
    run = Run(env)
    run.expect("Update Tarvik Edit to 1.2.0")
    run.expect("Version 1.1.0 is installed now.")
    check(snapshot(target) == before, "the next run put the folder back as it was")
    run.send("Update")
    run.expect("All set!")
    run.send("Done")
    check(run.close() == 0, "the repaired update exits with 0")
    check("1.2.0" in (target / "index.html").read_text(), "the update is installed after the repair")
    check(not (target / ".tarvik-update").exists(), "nothing of the update is left behind")

    # The host turns the channel back to the older, still validly signed 1.1.0
    # after 1.2.0 was accepted: refused. The publisher's promote rolls the
    # channel back on purpose, and then it is offered.
    record = home / "tarvikEdit" / "accepted-manifests.json"
    accepted = json.loads(record.read_text())
    old = f"{BASE}/{repo}/main/releases/1.1.0/manifest.json"
    pointer = WWW / repo / "main" / "channels" / "main.json"
    pointer.write_text(json.dumps({"Version": "1.1.0", "Release": old, "Sig": old + ".sig"}))
    run = Run(env)
    run.expect("The version signature doesn't match — installation stopped.")
    run.expect("buttons: [1] Close")
    run.send("Close")
    check(run.close() == 0, "a channel turned back closes with 0")
    check_log(home, mark, ["release check: refused, not fresh: the manifest is older than one already accepted",
                           "outcome: error, kind sig"], "a channel turned back")
    check(json.loads(record.read_text()) == accepted, "a refused manifest changes no record")
    tool("promote", "--key", key, "--base-url", BASE, "--out", str(WWW), "--repo", repo, "1.1.0")
    run = Run(env)
    run.expect("Update Tarvik Edit to 1.1.0")
    run.expect("Version 1.2.0 is installed now.")
    run.send("Cancel")
    check(run.close() == 0, "cancelling the promoted release exits with 0")
    check(json.loads(record.read_text())["main"] > accepted["main"], "the promoted manifest is recorded at the check")

    # Uninstall with the copy the installer registered. Opened as a user
    # opens it, without a switch, it asks to uninstall, as its name says.
    uninstaller = target / "Удалить Tarvik Edit.exe"
    env_u = dict(env)
    run = subprocess.Popen([str(uninstaller)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=env_u)
    out, _ = run.communicate(input="Cancel\n".encode(), timeout=60)
    out = out.decode("utf-8", "replace")
    check("Uninstall Tarvik Edit?" in out, "the uninstaller's copy opened without a switch asks to uninstall")
    check(run.returncode == 0 and target.exists(), "cancelled, it removes nothing")
    run = subprocess.Popen([str(uninstaller), "/uninstall"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=env_u)
    out, _ = run.communicate(input="Uninstall\nDone\n".encode(), timeout=60)
    out = out.decode("utf-8", "replace")
    check("Uninstall Tarvik Edit?" in out, "uninstall confirmation shown")
    check("Tarvik Edit has been removed." in out, "uninstall done page shown")
    check(run.returncode == 0, "uninstaller exits with 0")
    check(not target.exists(), "the install folder, program copy included, is gone when the uninstaller ends")
    check((home / "tarvikEdit" / "channel.txt").exists(), "the work folder stays")
    check(record.exists(), "the record of accepted manifests stays")
    check_log(home, mark, ["command line: ", ", switches /uninstall",
                           "registry: not available on this system (no reg program on PATH)", "outcome: uninstalled from"],
              "the uninstall")

    # Every line of every run: stamped, in one file below its limit, nothing secret.
    text = log_of(home)
    lines = text.splitlines()
    check(all(len(l) > 25 and l[4] == "-" and l[23:25] == "Z " for l in lines), "every log line is time-stamped")
    check(len(text.encode()) < 1 << 20 and not (home / "tarvikEdit" / "setup.log.1").exists(), "one log file")
    check(lines[0].split(" ", 2)[2].startswith("start: Tarvik Edit setup "), "the log starts with a start line")


if __name__ == "__main__":
    sys.exit(main())
