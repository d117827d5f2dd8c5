#!/usr/bin/env python3
"""The test server's slow link (the files rate, drop and hold in its state
folder, which the demo's --slow plays) on a static file: without the files
the body comes whole; with rate it is paced; with drop it breaks off; with
hold it stops under way, and goes on once the file is gone.

Usage: check_slow_link.py SERVER_SCRIPTS_DIR
Starts a server in a state folder of its own, so no other test's answers slow down.
"""

import pathlib
import select
import socket
import subprocess
import sys
import tempfile
import time

SCRIPTS = pathlib.Path(sys.argv[1])
SIZE = 300_000
RATE = 200_000  # bytes a second: the file takes 1.5 s
QUIET = 1.0     # seconds without a byte that count as a stall

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def fetch(port, first_piece=lambda: None, quiet=lambda: None):
    """GET /f.bin: the body bytes that came, the longest wait between two
    pieces, and whether the body broke off. `first_piece` runs after the
    first piece of the body, `quiet` after each QUIET seconds without a
    byte; at most 1000 reads."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(b"GET /f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head, got, gap, last = b"", 0, 0.0, time.monotonic()
        for _ in range(1000):
            if not select.select([conn], [], [], QUIET)[0]:
                quiet()
                continue
            try:
                piece = conn.recv(65536)
            except ConnectionError:
                return got, gap, True
            if not piece:
                break
            now = time.monotonic()
            gap, last = max(gap, now - last), now
            if head is not None:  # the headers, until their blank line
                head += piece
                if b"\r\n\r\n" not in head:
                    continue
                piece, head = head.partition(b"\r\n\r\n")[2], None
            if piece and got == 0:
                first_piece()
            got += len(piece)
        return got, gap, got < SIZE


def main():
    with tempfile.TemporaryDirectory(prefix="tarvik-slow-link.") as tmp:
        state = pathlib.Path(tmp)
        (state / "www").mkdir()
        (state / "www" / "f.bin").write_bytes(bytes(i % 251 for i in range(SIZE)))
        subprocess.run(["bash", str(SCRIPTS / "start"), str(state)], check=True, stdout=subprocess.DEVNULL)
        try:
            port = int(dict(line.split("=") for line in (state / "ports").read_text().split())["http"])
            rate, drop, hold = state / "rate", state / "drop", state / "hold"

            got, _, broke = fetch(port)
            check(got == SIZE and not broke, f"without the files the body comes whole: {got} bytes")

            rate.write_text(f"{RATE}\n")
            start = time.monotonic()
            got, _, broke = fetch(port)
            took = time.monotonic() - start
            check(got == SIZE and not broke, f"a paced body comes whole: {got} bytes")
            check(took >= 0.8 * SIZE / RATE, f"{SIZE} bytes at {RATE} a second take {took:.2f} s")

            drop.touch()
            got, _, broke = fetch(port)
            check(broke and got < SIZE, f"with the drop file the body breaks off: {got} of {SIZE} bytes")
            drop.unlink()

            # Held after the first piece, and let go at the first stall.
            got, gap, broke = fetch(port, first_piece=hold.touch, quiet=lambda: hold.unlink(missing_ok=True))
            check(got == SIZE and not broke, f"a held body comes whole once the hold goes: {got} bytes")
            check(gap >= QUIET, f"the hold file stops the body under way: longest wait {gap:.2f} s")
        finally:
            subprocess.run(["bash", str(SCRIPTS / "stop"), str(state)], stdout=subprocess.DEVNULL)
    if failures:
        print(f"check_slow_link: {len(failures)} failed", flush=True)
        return 1
    print("check_slow_link: all passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
