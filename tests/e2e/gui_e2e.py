#!/usr/bin/env python3
"""End to end under Wine: the Windows installer's real task dialog on a
private X display, clicked with xdotool as a person would, against a release
published with tarvik-release on the local HTTPS test server; then the
uninstaller copy it registered. A screenshot of every page goes to SCREENS.

Usage: gui_e2e.py EMULATOR HOST AGENT TOOL SCREENS
  (scripts/wine-run, the test host program, tarvik-e2e-agent, tarvik-release)
Needs TARVIK_TEST_SERVER (the test server's state folder, as Wine names it:
"Z:/...") in the environment.

The agent (wine_agent.cpp) is the test's hands inside the Wine prefix: it
trusts the test CA, opens a virtual desktop of the test's own on the private
display, starts the programs there and reports the dialog's texts and the
places of its controls. Clicks and keys come from xdotool, through X, as a
user's would.
"""

import json
import os
import pathlib
import queue
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from e2e_archives import archives

EMULATOR, HOST, AGENT, TOOL, SCREENS = sys.argv[1:6]
STATE = pathlib.Path(os.environ["TARVIK_TEST_SERVER"].removeprefix("Z:"))
PORTS = dict(line.split("=", 1) for line in (STATE / "ports").read_text().split())
WWW = STATE / "www"
WAIT = 60  # seconds for any one page or program
SETUP_TITLE = "Tarvik Edit Setup"
UNINSTALL_TITLE = "Tarvik Edit"
# Custom button ids of the dialog.
BTN_ACTION = 101


class Failure(Exception):
    pass


def win(path):
    """The Windows name of a host path: Wine maps the host's root to Z:."""
    return "Z:" + str(path).replace("/", "\\")


class Gate:
    """A relay to the test server whose requests can be held back. While it
    holds, whatever the installer sends waits here, so a page that would
    otherwise pass in a blink (the release check, the download) stays on
    screen for its screenshot."""

    def __init__(self, port):
        self.port_to = port
        self.passing = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        self.passing.clear()

    def release(self):
        self.passing.set()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(("127.0.0.1", self.port_to))
            except OSError:
                return
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, source, sink, held):
        try:
            while data := source.recv(65536):
                if held:
                    self.passing.wait(WAIT)
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            source.close()
            sink.close()


class Display:
    """A private Xvfb; it picks a free display number itself (-displayfd)."""

    def __init__(self, work):
        read_end, write_end = os.pipe()
        self.log = open(work / "xvfb.log", "wb")
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stdout=self.log, stderr=self.log)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read_end], [], [], 0.2)[0]:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise Failure(f"Xvfb did not start: {(work / 'xvfb.log').read_text(errors='replace')}")
        self.name = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Agent:
    """tarvik-e2e-agent under Wine, one JSON answer a command."""

    def __init__(self, env, ca, desktop):
        self.proc = subprocess.Popen([EMULATOR, AGENT, win(ca), desktop], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._answer("starting the agent", WAIT)

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def _answer(self, what, timeout):
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise Failure(f"the agent did not answer {what} within {timeout} s")
        if answer is None:
            raise Failure(f"the agent ended while {what}")
        if "error" in answer:
            raise Failure(f"agent, {what}: {answer['error']}")
        return answer

    def ask(self, *fields, timeout=30):
        self.proc.stdin.write(("\t".join(fields) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer(" ".join(fields[:2]), timeout)

    def window(self, title):
        return self.ask("window", title)["window"]

    def start(self, program, *args):
        return self.ask("start", program, *args)["pid"]

    def wait(self, pid, seconds):
        return self.ask("wait", str(pid), str(seconds), timeout=seconds + 30)["exit"]

    def reg(self, key, name=None):
        answer = self.ask("reg", key, *([name] if name else []))
        return answer["exists"] if name is None else answer["value"]

    def close(self):
        """Ends what it started, drops the desktop and the CA."""
        try:
            self.proc.stdin.close()
            self.proc.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


class Screen:
    """The test's view of the virtual desktop: waits for pages, clicks, keys, screenshots."""

    def __init__(self, display, agent, desktop):
        self.env = dict(os.environ, DISPLAY=display.name)
        self.agent = agent
        self.last = None  # the window last seen, for the failure report
        self.desktop = None
        self.desktop_name = f"^{desktop} - Wine desktop$"
        deadline = time.monotonic() + WAIT
        while not self.desktop and time.monotonic() < deadline:
            found = self.xdo("search", "--name", self.desktop_name, check=False).split()
            self.desktop = found[0] if found else None
            time.sleep(0.2)
        if not self.desktop:
            raise Failure(f"no X window for the Wine desktop {desktop}")
        geometry = dict(line.split("=", 1) for line in self.xdo("getwindowgeometry", "--shell", self.desktop).split())
        self.origin = int(geometry["X"]), int(geometry["Y"])

    def xdo(self, *args, check=True):
        r = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env, timeout=30)
        if check and r.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def wait_for(self, title, text, timeout=WAIT):
        """The window titled `title` once one of its controls shows exactly
        `text` and two looks in a row find it the same: a task dialog moving
        to a new page rebuilds its controls and its size in several steps."""
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            window = self.agent.window(title)
            self.last = window or self.last
            if window and any(c["text"] == text for c in window["children"]):
                if window == seen:
                    time.sleep(0.2)  # for the last paint to reach the screen
                    return window
                seen = window
            time.sleep(0.15)
        raise Failure(f"no window {title!r} showing {text!r} within {timeout} s")

    def shot(self, name, window=None):
        """A screenshot of `window` (with its frame), or of the whole desktop."""
        path = pathlib.Path(SCREENS) / f"{name}.png"
        args = ["import", "-window", "root"]
        if window:
            left, top, right, bottom = window["rect"]
            x, y = self.origin[0] + max(left, 0), self.origin[1] + max(top, 0)
            args += ["-crop", f"{right - max(left, 0)}x{bottom - max(top, 0)}+{x}+{y}", "+repage"]
        r = subprocess.run([*args, str(path)], capture_output=True, text=True, env=self.env, timeout=30)
        if r.returncode != 0:
            raise Failure(f"screenshot {path} failed: {r.stderr.strip()}")
        print(f"screenshot: {path}", flush=True)

    def click(self, control):
        """A left click in the middle of `control`, through X."""
        left, top, right, bottom = control["rect"]
        self.xdo("mousemove", "--window", self.desktop, str((left + right) // 2), str((top + bottom) // 2),
                 "click", "1")

    def wait_closed(self, timeout=10):
        """Waits (bounded) until Wine has shut the desktop down, once nothing
        uses it any more, so that its explorer does not outlive the display."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.xdo("search", "--name", self.desktop_name, check=False).split() == []:
                return
            time.sleep(0.2)

    def key(self, name):
        """A key press through X; Wine hands it to the dialog in the foreground."""
        self.xdo("key", name)


def control(window, *, id=None, text=None):
    for c in window["children"]:
        if (id is None or c["id"] == id) and (text is None or c["text"] == text):
            return c
    raise Failure(f"no control {id or text!r} in {window['title']!r}: {[c['text'] for c in window['children']]}")


def tool(*args):
    r = subprocess.run([EMULATOR, TOOL, *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failure(f"tarvik-release {' '.join(args)} failed: {r.stderr}")
    return r.stdout


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def scenario(work, agent, screen, gate, owner):
    # A release of our own, signed with a key of our own, whose URLs go through the gate.
    tool("keygen", "--out", win(work / "key"))
    public = (work / "key" / "signing-key.pub.txt").read_text().strip()
    repo = f"{owner}/releases"
    core, ffmpeg = archives(work, "1.0.0")
    tool("publish", "--key", win(work / "key" / "signing-key.pem"), "--version", "1.0.0",
         "--base-url", f"https://127.0.0.1:{gate.port}", "--out", win(WWW), "--core", win(core),
         "--ffmpeg", win(ffmpeg), "--repo", repo)

    appdata, home, temp = work / "appdata", work / "home", work / "temp"
    appdata.mkdir()
    home.mkdir()
    temp.mkdir()
    for name, value in {"APPDATA": win(appdata), "USERPROFILE": win(home), "TEMP": win(temp), "TMP": win(temp),
                        "TARVIK_E2E_RAW_HOST": f"127.0.0.1:{gate.port}", "TARVIK_E2E_REPO": repo,
                        "TARVIK_E2E_SIGNING_KEY": public}.items():
        agent.ask("env", name, value)
    target = appdata / "Adobe" / "CEP" / "extensions" / "tarvik-edit"
    uninstaller = target / "Удалить Tarvik Edit.exe"
    key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvikEdit"

    # The release check, held at the gate until its page is on the screenshot.
    gate.hold()
    setup = agent.start(win(HOST))
    window = screen.wait_for(SETUP_TITLE, "Checking for the latest version…")
    screen.shot("1-check", window)
    gate.release()

    window = screen.wait_for(SETUP_TITLE, "Tarvik Edit 1.0.0 for Premiere Pro")
    check(any(c["text"].endswith("No administrator rights needed.") for c in window["children"]),
          "the welcome page says no administrator rights are needed")
    install = control(window, id=BTN_ACTION)
    check(install["text"] == "Install", f"the action button reads Install, not {install['text']!r}")
    screen.shot("2-welcome", window)

    # A second copy while this one runs: it brings this one to the front and
    # ends without touching anything.
    second = agent.start(win(HOST))
    check(agent.wait(second, WAIT) == 7, "a second copy ends with 7")
    window = screen.wait_for(SETUP_TITLE, "Tarvik Edit 1.0.0 for Premiere Pro")
    install = control(window, id=BTN_ACTION)

    # The download, held at the gate for the progress page's screenshot.
    gate.hold()
    screen.click(install)
    window = screen.wait_for(SETUP_TITLE, "Installing…")
    screen.shot("3-progress", window)
    gate.release()

    window = screen.wait_for(SETUP_TITLE, "All set!")
    screen.shot("4-done", window)
    # Untick the guide box, so that closing opens no web browser, then Enter for Done.
    guide = control(window, text="Open the quick guide")
    check(guide["checked"], "the guide box starts ticked")
    screen.click(guide)
    deadline = time.monotonic() + 10
    while control(screen.agent.window(SETUP_TITLE), text="Open the quick guide")["checked"]:
        if time.monotonic() > deadline:
            raise Failure("the click did not untick the guide box")
        time.sleep(0.1)
    screen.key("Return")
    check(agent.wait(setup, WAIT) == 0, "the installer exits with 0")

    check((target / "index.html").read_text() == "<title>Tarvik Edit 1.0.0</title>", "index.html installed")
    check('ExtensionBundleVersion="1.0.0"' in (target / "CSXS" / "manifest.xml").read_text(),
          "CSXS/manifest.xml installed")
    check((target / "bin" / "ffmpeg.exe").read_bytes() == b"MZ ffmpeg\n" * 1000, "bin/ffmpeg.exe installed")
    check((target / "components.json").is_file(), "components.json written")
    check(uninstaller.is_file(), "the uninstaller copy is in the install folder")
    check((home / "tarvikEdit" / "channel.txt").read_text() == "main", "channel.txt written")
    check(agent.reg(key, "DisplayVersion") == "1.0.0", "DisplayVersion registered")
    check(agent.reg(key, "InstallLocation") == win(target), "InstallLocation registered")
    check(agent.reg(key, "UninstallString") == f'"{win(uninstaller)}" /uninstall', "UninstallString registered")
    check(agent.reg(key, "NoModify") == "1", "NoModify registered")
    check(agent.reg(r"HKCU\Software\Adobe\CSXS.11", "PlayerDebugMode") == "1", "CEP debug mode switched on")

    # The uninstaller as the list of programs starts it. Its confirmation page
    # has Cancel for the default button, so Uninstall takes a mouse click.
    remover = agent.start(win(uninstaller), "/uninstall")
    window = screen.wait_for(UNINSTALL_TITLE, "Uninstall Tarvik Edit?")
    screen.shot("5-uninstall", window)
    button = control(window, id=BTN_ACTION)
    check(button["text"] == "Uninstall", f"the action button reads Uninstall, not {button['text']!r}")
    screen.click(button)
    window = screen.wait_for(UNINSTALL_TITLE, "Tarvik Edit has been removed.")
    screen.shot("6-removed", window)
    screen.key("Return")
    check(agent.wait(remover, WAIT) == 0, "the uninstaller exits with 0")
    check(not agent.reg(key), "the uninstall key is gone")
    check(not target.exists(), "the install folder, program copy included, is gone when the uninstaller ends")
    # The running copy was moved into the temporary folder; it goes once the uninstaller has ended.
    log = (home / "tarvikEdit" / "setup.log").read_text(encoding="utf-8")
    check(f"moved out of the folder to {win(temp)}\\tarvik-edit-uninstaller-" in log,
          "the running uninstaller copy was moved into the temporary folder")
    def moved():
        return list(temp.glob("*tarvik-edit-uninstaller-*"))
    deadline = time.monotonic() + 30
    while moved() and time.monotonic() < deadline:
        time.sleep(0.2)
    check(not moved(), "the moved program copy is deleted after the uninstaller ended")
    check((home / "tarvikEdit" / "channel.txt").is_file(), "the work folder stays")


def main():
    pathlib.Path(SCREENS).mkdir(parents=True, exist_ok=True)
    for old in pathlib.Path(SCREENS).glob("*.png"):
        old.unlink()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarvik-gui-e2e-"))
    owner = f"e2e-gui-{uuid.uuid4().hex[:12]}"
    desktop = f"tarvik-e2e-{uuid.uuid4().hex[:8]}"
    display = agent = screen = None
    try:
        display = Display(work)
        gate = Gate(int(PORTS["https"]))
        env = dict(os.environ, DISPLAY=display.name, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        agent = Agent(env, STATE / "ca.pem", desktop)
        screen = Screen(display, agent, desktop)
        scenario(work, agent, screen, gate, owner)
    except Failure as e:
        failures.append(str(e))
        print(f"FAILED: {e}", flush=True)
        if screen:
            print(f"last window seen: {json.dumps(screen.last, ensure_ascii=False, indent=1)}", flush=True)
            try:
                screen.shot("failure")
            except Failure as shot_failure:
                print(shot_failure, flush=True)
    finally:
        if agent:
            agent.close()
        if screen:
            screen.wait_closed()
        if display:
            display.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(WWW / owner, ignore_errors=True)
    if failures:
        print(f"gui_e2e: {len(failures)} failed", flush=True)
        return 1
    print("gui_e2e: all passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
