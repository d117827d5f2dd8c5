#!/usr/bin/env python3
"""Local server for the network tests, standard library only.

Usage: test_server.py STATE_DIR [HTTPS_PORT]

Listens on 127.0.0.1 on ports it picks itself:
  http       plain HTTP
  https      HTTPS with STATE_DIR/server.pem, issued by the test CA (ca.pem)
  untrusted  HTTPS with STATE_DIR/untrusted.pem, self-signed, trusted by nobody
  mirror     HTTPS exactly as https (same certificate, files and faults): a
             second host, for a release with two sources
and plays three hosts that a censoring network blocks, none of them speaking
HTTP or TLS:
  silent     takes each connection and never sends a byte, as a filter that
             drops the TLS handshake: the connection stays open, unread, until
             the client closes it or SILENT_HOLD has passed
  reset      resets each connection at once (RST), as a filter that injects one
  refused    a port bound but never listening, so the system refuses every
             connection to it, and no other program can take it meanwhile
With HTTPS_PORT, https listens on that port instead when it is free; when it
is taken, on one it picks itself as without it (the ports file says which).
Once all of them listen it writes STATE_DIR/server.pid and then, atomically,
STATE_DIR/ports (lines "NAME=PORT": http, https, untrusted, mirror, silent,
reset, refused).

Paths under /fault/ misbehave on purpose (see FAULTS below); every other
path is a static file below STATE_DIR/www, served with an ETag and a
Last-Modified date and honouring Range and If-Range as a real server does. While the file STATE_DIR/hold
exists, every request waits for its answer (up to MAX_WAIT), so that a page
the client shows meanwhile stays on the screen. A request in absolute form
("GET http://host/path") is answered as if this server were a forward proxy,
so a test can tell that a proxy was used.

Two path modes serve the static file PATH as a host on a throttled path
does; a release published with the base URL https://127.0.0.1:PORT/freeze/N
gets every file of it that way. A query, if any, is no part of PATH:
  /freeze/N/PATH    the file as usual (status, validators, Range, the whole
                    answer's Content-Length), but each answer stops for good
                    after N body bytes: the connection stays open, silent,
                    until the client closes it or FREEZE_HOLD has passed. A
                    file of at most N bytes comes whole.
  /trickle/MS/PATH  the file, one body byte every MS milliseconds, until the
                    client closes the connection or TRICKLE_TIME has passed
                    (then the server closes it)

/fault/requests?prefix=P[&server=NAME] counts what this process received
(see Handler.f_requests), so that a test can show how many requests a run
made, and to which host.

Three more files in STATE_DIR make the static files' bodies come as over a
slow link (the demo's --slow plays one with them); each is read afresh at
every piece of a body, so it acts on a transfer under way:
  rate   a decimal number N: at most N bytes a second (for up to MAX_WAIT of
         pacing in one answer; full speed after that)
  drop   the answer resets its connection after its next piece
  hold   (as above) the body stops where it is, for up to MAX_WAIT
"""

import base64
import email.utils
import gzip
import re
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# No handler waits longer than this in total, so no test can hang on us.
MAX_WAIT = 30.0
# ...but these, which play a blocked host and end as soon as the client goes
# away (hung_up): a test's own time limit is what they are there to meet.
FREEZE_HOLD = 120.0
SILENT_HOLD = 120.0
TRICKLE_TIME = 600.0

# The listeners that speak HTTP, which /fault/requests counts apart.
HTTP_LISTENERS = ("http", "https", "untrusted", "mirror")

CYCLE = bytes(range(251))

# The credentials /fault/proxy-auth takes, as start-proxy's "auth" proxy does.
PROXY_USER = "tester"
PROXY_PASSWORD = "proxy-pw-4711"


def hung_up(sock, seconds):
    """Waits up to `seconds` for the peer of `sock` to close or reset the
    connection; True when it did. POLLRDHUP sees the peer's FIN without a
    byte being read, so that what the client sent (a TLS hello the silent
    host ignores) stays unread and no TLS record is touched."""
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLRDHUP)
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        if poller.poll(left * 1000.0):
            return True


def target_path(target):
    """The path of a request target, in origin or absolute form, without its query."""
    if target.startswith("http://") or target.startswith("https://"):
        return urlsplit(target).path or "/"
    return urlsplit(target).path


class RequestLog:
    """What /fault/requests reports: the requests that each HTTP listener of
    this process received, by path."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}  # (listener, path) -> requests

    def note(self, listener, path):
        # Asking for the count is no request of the run being counted.
        if path == "/fault/requests" or path.startswith("/fault/requests/"):
            return
        with self.lock:
            self.counts[(listener, path)] = self.counts.get((listener, path), 0) + 1

    def count(self, prefix, listener=None):
        with self.lock:
            return sum(n for (name, path), n in self.counts.items()
                       if path.startswith(prefix) and listener in (None, name))


REQUESTS = RequestLog()


def pattern(offset, n):
    """n bytes of the deterministic body: byte i of the body is i % 251."""
    start = offset % 251
    reps = (start + n) // 251 + 1
    return (CYCLE * reps)[start:start + n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tarvik-test-server"
    timeout = 60  # idle keep-alive connections are dropped after this

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def parse_request(self):
        # Counted here, before any answer, so that a client that has its
        # answer (or gave up on it) has been counted by then.
        if not super().parse_request():
            return False
        REQUESTS.note(self.server.name, target_path(self.path))
        return True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.server.name, fmt % args))

    # -- helpers -----------------------------------------------------------

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304):
            self.wfile.write(body)

    def start(self, code, length=None, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def flush(self):
        self.wfile.flush()

    def drop(self, reset):
        """Ends the connection: with a reset (RST) or a normal close (FIN)."""
        self.close_connection = True
        self.wfile.flush()
        if reset:
            # Linger 0 makes close send RST. The descriptor is detached and
            # closed here, at once: the handler's file objects would otherwise
            # keep the socket open, and a TLS close_notify or a FIN would end
            # the body cleanly.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        else:
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def query_int(self, query, name, default):
        values = query.get(name)
        return int(values[0]) if values else default

    def scheme(self):
        return "https" if isinstance(self.connection, ssl.SSLSocket) else "http"

    # -- dispatch ----------------------------------------------------------

    def do_GET(self):
        deadline = time.monotonic() + MAX_WAIT
        while os.path.exists(self.server.hold) and time.monotonic() < deadline:
            time.sleep(0.05)
        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            parts = urlsplit(target)
            target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        parts = urlsplit(target)
        query = parse_qs(parts.query)
        path = parts.path
        mode = re.fullmatch(r"/(freeze|trickle)/(\d+)(/.*)", path)
        if path.startswith("/fault/"):
            words = path[len("/fault/"):].split("/")
            handler = FAULTS.get(words[0])
            if handler is None:
                self.send_body(404, b"no such fault\n")
                return
            handler(self, words[1:], query)
        elif mode:
            self.static_mode(mode.group(1), int(mode.group(2)), mode.group(3), query)
        else:
            self.static(path)

    def static_file(self, path):
        """The file below www for `path`, or None when there is none."""
        root = os.path.realpath(self.server.www)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def static(self, path, query=None, **how):
        full = self.static_file(path)
        if full is None:
            self.send_body(404, b"not found\n")
            return
        st = os.stat(full)
        self.serve_ranged(Resource(full, st.st_size, int(st.st_mtime), "%x-%x" % (st.st_mtime_ns, st.st_size)),
                          query or {}, link=SlowLink(self.server.state), **how)

    def static_mode(self, mode, number, path, query):
        """/freeze/N/PATH and /trickle/MS/PATH (see the module's text). Of
        the query only t=NAME is taken, for /fault/served; the rest of it is
        a client's own (a cache buster) and changes nothing."""
        tag = {"t": query["t"]} if "t" in query else {}
        if mode == "freeze":
            self.static(path, tag, freeze=number)
        else:
            self.static(path, dict(tag, piece=["1"], interval=[str(number)]), patience=TRICKLE_TIME)

    # -- ranged bodies -------------------------------------------------------

    def serve_ranged(self, res, query, version=0, link=None, freeze=-1, patience=MAX_WAIT):
        """Serves `res` with its validators, honouring Range and If-Range,
        and misbehaving as the query asks (see f_file); with `link`, its
        body paced, stopped and reset as that slow link's files say. With
        `freeze`, the body stops for good after that many of its bytes and
        the connection stays open, silent, until the client closes it or
        FREEZE_HOLD has passed. The pacing of piece and interval goes on
        for `patience` seconds, or until the client closes the connection."""
        tag = '"%s-%d"' % (res.tag, version)
        modified = email.utils.formatdate(res.mtime + version, usegmt=True)
        start = 0
        code = 200
        wanted = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        # A Range is honoured only when If-Range, if sent, names what is
        # served now: its strong ETag, or its exact Last-Modified date.
        if wanted and not query.get("norange") and (condition is None or condition.strip() in (tag, modified)):
            m = re.fullmatch(r"\s*bytes=(\d+)-\s*", wanted)
            if m:
                start = int(m.group(1))
                if start >= res.size:
                    self.send_body(416, b"", [("Content-Range", "bytes */%d" % res.size)])
                    return
                code = 206
        if code == 206:
            start = max(0, start - self.query_int(query, "wrong", 0))
        headers = [("ETag", tag), ("Last-Modified", modified), ("Accept-Ranges", "bytes"),
                   ("Content-Type", "application/octet-stream")]
        if code == 206:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, res.size - 1, res.size)))
        self.start(code, res.size - start, headers)
        drop = self.query_int(query, "drop", -1)
        creep = self.query_int(query, "creep", -1)
        if creep >= 0:
            drop = creep * self.server.requests.get(self.path, 1)
        piece = self.query_int(query, "piece", 65536)
        interval = self.query_int(query, "interval", 0) / 1000.0
        pause_at = self.query_int(query, "pause_at", -1)
        pause = self.query_int(query, "pause", 0) / 1000.0
        deadline = time.monotonic() + MAX_WAIT
        pacing_deadline = time.monotonic() + patience
        sent = 0
        at = start
        while at < res.size:
            if 0 <= freeze <= sent:
                self.flush()
                self.close_connection = True
                hung_up(self.connection, FREEZE_HOLD)
                return
            step = piece
            if link is not None:
                link.stall(self.flush)
                step = link.piece(piece)
            if at == pause_at and pause > 0:
                self.flush()
                time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
                pause = 0
            n = min(step, res.size - at)
            if drop >= 0:
                n = min(n, drop - sent)
            if freeze >= 0:
                n = min(n, freeze - sent)
            if at < pause_at:
                n = min(n, pause_at - at)
            if n > 0:
                self.wfile.write(res.read(at, n, version))
                self.server.count(n, (query.get("t") or [""])[0])
                sent += n
                at += n
            if (drop >= 0 and sent >= drop) or (link is not None and link.dropping()):
                self.flush()
                time.sleep(0.05)
                self.drop(reset=True)
                return
            if link is not None:
                link.pace(n, self.flush)
            if interval > 0:
                self.flush()
                if time.monotonic() + interval > pacing_deadline:
                    self.drop(reset=False)
                    return
                # A client that went away ends the answer now, not at the
                # next write, which a slow pace may put minutes off.
                if hung_up(self.connection, interval):
                    self.close_connection = True
                    return

    def f_file(self, words, query):
        """/fault/file/PATH?...: the static file PATH below www, and
        /fault/range/N?...: N pattern bytes; both ranged as static files
        are, and misbehaving as the query asks:
          drop=N       each response resets its connection after N body bytes
          drops=K      ...only the first K requests for this URL do
          creep=N      the K-th request for this URL resets after K * N bytes
          norange=1    Range is ignored: always 200 with the whole body
          changing=1   each request gets a new ETag and Last-Modified (and
                       /fault/range/ new bytes: version v is the pattern
                       from byte v), as a file republished between requests
          wrong=K      a 206 starts K bytes before the byte asked for
          piece=B&interval=MS   B bytes every MS milliseconds
          pause_at=N&pause=MS   a pause of MS milliseconds at byte N of the
                       resource, whichever byte the answer starts from
        The query is part of the URL that `drops` and `changing` count, so
        that each test counts apart with a word of its own (t=NAME)."""
        version = self.server.next_request(self.path)
        if not query.get("changing"):
            version = 0
        drops = self.query_int(query, "drops", -1)
        if drops >= 0 and self.server.requests[self.path] > drops:
            query = {k: v for k, v in query.items() if k != "drop"}
        if words and words[0].isdigit() and self.path.startswith("/fault/range/"):
            res = Resource(None, int(words[0]), 1700000000, "p%s" % words[0])
        else:
            full = self.static_file("/".join(words))
            if full is None:
                self.send_body(404, b"not found\n")
                return
            st = os.stat(full)
            res = Resource(full, st.st_size, int(st.st_mtime), "%x-%x" % (st.st_mtime_ns, st.st_size))
        self.serve_ranged(res, query, version)

    def f_dropping(self, words, query):
        """/fault/dropping/N/PATH: /fault/file/PATH?drop=N, its bytes counted
        under t=dropping-N; for a release published with this as its base
        URL, which can hold no query."""
        if not words or not words[0].isdigit():
            self.send_body(404, b"not found\n")
            return
        query = dict(query)
        query["drop"] = [words[0]]
        query.setdefault("t", ["dropping-" + words[0]])
        self.f_file(words[1:], query)

    def f_requests(self, words, query):
        """/fault/requests?prefix=P[&server=NAME]: how many requests whose
        path (without its query) starts with P this process has received on
        its HTTP listeners, or with NAME (one of HTTP_LISTENERS) on that one
        alone; requests to /fault/requests are not counted. Without P, all
        requests."""
        prefix = (query.get("prefix") or [""])[0]
        listener = (query.get("server") or [None])[0]
        if listener is not None and listener not in HTTP_LISTENERS:
            self.send_body(404, b"no such server\n")
            return
        self.send_body(200, b"%d" % REQUESTS.count(prefix, listener), [("Content-Type", "text/plain")])

    def f_served(self, words, query):
        """/fault/served[?t=NAME]: the body bytes that ranged answers have
        sent so far, in all, or to the URLs with that word t=NAME; for the
        benchmark's and the tests' count of what a download cost."""
        tag = query.get("t")
        with self.server.lock:
            served = self.server.served_by.get(tag[0], 0) if tag else self.server.served
        self.send_body(200, str(served).encode())

    # -- faults ------------------------------------------------------------

    def f_status(self, words, query):
        """/fault/status/CODE[?hang=1]: that status; with hang, the body
        announces 100000 bytes, sends 10 and then stalls."""
        code = int(words[0])
        headers = [("Content-Range", "bytes 0-9/100")] if code == 206 else []
        if query.get("hang"):
            self.start(code, 100000, headers)
            self.wfile.write(pattern(0, 10))
            self.flush()
            time.sleep(MAX_WAIT / 3)
            self.drop(reset=False)
            return
        self.send_body(code, ("status %d\n" % code).encode(), headers)

    def f_redirect(self, words, query):
        """/fault/redirect/N[?end=CODE]: N redirects in a row, then status
        CODE (default 200). Codes and Location forms vary along the chain."""
        n = int(words[0])
        end = self.query_int(query, "end", 200)
        if n <= 0:
            self.send_body(end, b"redirected\n")
            return
        rest = "%d?end=%d" % (n - 1, end)
        form = n % 3
        if form == 0:
            location = "%s://%s/fault/redirect/%s" % (self.scheme(), self.headers["Host"], rest)
        elif form == 1:
            location = "/fault/redirect/" + rest
        else:
            location = rest  # relative to /fault/redirect/N
        code = (301, 302, 303, 307, 308)[n % 5]
        self.send_body(code, b"moved\n", [("Location", location)])

    def f_chunked(self, words, query):
        """/fault/chunked?size=N&pieces=K: chunked coding, no Content-Length."""
        size = self.query_int(query, "size", 3000)
        pieces = max(1, self.query_int(query, "pieces", 3))
        self.start(200, None, [("Transfer-Encoding", "chunked")])
        sent = 0
        for i in range(pieces):
            n = size // pieces + (1 if i < size % pieces else 0)
            if n:
                self.wfile.write(b"%x\r\n" % n + pattern(sent, n) + b"\r\n")
                self.flush()
                sent += n
                time.sleep(0.05)
        self.wfile.write(b"0\r\n\r\n")

    def f_split(self, words, query):
        """/fault/split: Content-Length 1000, sent as 600 bytes, a pause, 400."""
        self.start(200, 1000)
        self.wfile.write(pattern(0, 600))
        self.flush()
        time.sleep(0.5)
        self.wfile.write(pattern(600, 400))

    def f_short(self, words, query):
        """/fault/short?declared=D&sent=S: announces D bytes, sends S, closes."""
        declared = self.query_int(query, "declared", 1000)
        sent = self.query_int(query, "sent", 600)
        self.start(200, declared)
        self.wfile.write(pattern(0, sent))
        self.drop(reset=False)

    def f_reset(self, words, query):
        """/fault/reset?declared=D&sent=S: announces D bytes, sends S, resets."""
        declared = self.query_int(query, "declared", 100000)
        sent = self.query_int(query, "sent", 50000)
        self.start(200, declared)
        self.wfile.write(pattern(0, sent))
        self.flush()
        time.sleep(0.3)
        self.drop(reset=True)

    def f_gzip(self, words, query):
        """/fault/gzip?size=N: N pattern bytes, gzip-coded when the request
        accepts gzip, plain otherwise."""
        size = self.query_int(query, "size", 100000)
        body = pattern(0, size)
        if "gzip" in (self.headers.get("Accept-Encoding") or ""):
            coded = gzip.compress(body)
            self.start(200, len(coded), [("Content-Encoding", "gzip")])
            half = len(coded) // 2
            self.wfile.write(coded[:half])
            self.flush()
            time.sleep(0.05)
            self.wfile.write(coded[half:])
        else:
            self.send_body(200, body)

    def f_empty(self, words, query):
        """/fault/empty: 200 with an empty body."""
        self.send_body(200, b"")

    def f_bytes(self, words, query):
        """/fault/bytes/N: N pattern bytes with Content-Length."""
        n = int(words[0])
        self.start(200, n)
        sent = 0
        while sent < n:
            k = min(65536, n - sent)
            self.wfile.write(pattern(sent, k))
            sent += k

    def f_trickle(self, words, query):
        """/fault/trickle?piece=B&interval=MS: announces a large body and sends
        B bytes every MS milliseconds, until MAX_WAIT has passed."""
        piece = self.query_int(query, "piece", 100)
        interval = self.query_int(query, "interval", 50) / 1000.0
        self.start(200, 100000000)
        deadline = time.monotonic() + MAX_WAIT
        sent = 0
        while time.monotonic() < deadline:
            self.wfile.write(pattern(sent, piece))
            self.flush()
            sent += piece
            time.sleep(interval)
        self.drop(reset=False)

    def f_stall(self, words, query):
        """/fault/stall?seconds=S: waits S seconds before the response headers."""
        time.sleep(min(MAX_WAIT, self.query_int(query, "seconds", 10)))
        self.send_body(200, b"late\n")

    def f_headers(self, words, query):
        """/fault/headers: echoes the request line and headers as received,
        and sets a cookie that a client with a cookie store would send back."""
        text = self.requestline + "\r\n" + str(self.headers)
        self.send_body(200, text.encode("latin-1"),
                       [("Content-Type", "text/plain"), ("Set-Cookie", "tarvik=1; Path=/")])

    def f_proxy_auth(self, words, query):
        """/fault/proxy-auth: answers as a forward proxy that takes only the
        Basic credentials PROXY_USER / PROXY_PASSWORD (those of the "auth"
        proxy of start-proxy): 407 with a Basic challenge without them or
        with others, the text "through the proxy" with them."""
        expected = "Basic " + base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode()
        if self.headers.get("Proxy-Authorization", "").strip() != expected:
            self.send_body(407, b"proxy credentials needed\n",
                           [("Proxy-Authenticate", 'Basic realm="tarvik test proxy"')])
            return
        self.send_body(200, b"through the proxy\n")

    def f_proxy_logon(self, words, query):
        """/fault/proxy-logon/SCHEMES: answers as a forward proxy of a Windows
        domain that takes only the Windows login: 407 offering each of the
        comma-separated SCHEMES (Negotiate, NTLM) until a request brings a
        Proxy-Authorization of one of them, then the text "through the
        proxy" and the scheme. With ?refuse=1 every request gets the 407."""
        schemes = [s for s in (words[0] if words else "").split(",") if s]
        given = self.headers.get("Proxy-Authorization", "").strip().split(" ")[0]
        if given not in schemes or query.get("refuse"):
            self.send_body(407, b"proxy credentials needed\n", [("Proxy-Authenticate", s) for s in schemes])
            return
        self.send_body(200, ("through the proxy with %s\n" % given).encode())

    def f_peer(self, words, query):
        """/fault/peer: the client's port, to tell whether a connection was reused."""
        self.send_body(200, str(self.client_address[1]).encode())

    # Hostile answers: bodies without end. Each stops when the client goes
    # away, or after MAX_WAIT; further path words are ignored, so that a URL
    # that a client builds below one of them (a channel pointer's) gets it too.

    def chunk(self, data):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")

    def f_bomb(self, words, query):
        """/fault/bomb: a gzip bomb, whether or not the request accepts gzip:
        chunked, about a thousand coded bytes for every MiB of zeros, without
        end."""
        self.start(200, None, [("Transfer-Encoding", "chunked"), ("Content-Encoding", "gzip")])
        deadline = time.monotonic() + MAX_WAIT
        self.chunk(BOMB_HEAD)
        while time.monotonic() < deadline:
            self.chunk(BOMB_MIB * 64)
        self.drop(reset=False)

    def f_endless(self, words, query):
        """/fault/endless: a chunked body that never ends, as fast as the
        client takes it."""
        self.start(200, None, [("Transfer-Encoding", "chunked")])
        deadline = time.monotonic() + MAX_WAIT
        sent = 0
        while time.monotonic() < deadline:
            self.chunk(pattern(sent, 65536))
            sent += 65536
        self.drop(reset=False)

    def f_goto(self, words, query):
        """/fault/goto?to=URL: a 302 redirect to URL, on any port and scheme."""
        self.send_body(302, b"moved\n", [("Location", query["to"][0])])


class SlowLink:
    """One static answer's view of the slow link that the files rate, drop
    and hold in the state folder play (see the module's text). Each of its
    waits ends after MAX_WAIT in all, so no answer hangs on a file left
    behind."""

    TICK = 0.1  # seconds between the pieces of a paced body

    def __init__(self, state):
        self.rate_file = os.path.join(state, "rate")
        self.drop_file = os.path.join(state, "drop")
        self.hold_file = os.path.join(state, "hold")
        self.paced = 0.0  # seconds this answer has slept for the rate
        self.held = 0.0   # seconds it has stood still for the hold file
        self.current = 0  # the rate of the piece under way, 0 for full speed

    def rate(self):
        """Bytes a second, or 0 for full speed."""
        try:
            with open(self.rate_file) as f:
                rate = int(f.read().strip() or "0")
        except (OSError, ValueError):
            return 0
        return rate if rate > 0 and self.paced < MAX_WAIT else 0

    def piece(self, piece):
        """The size of the next piece: a tick's worth of bytes while paced.
        The rate read here holds for that piece (see pace)."""
        self.current = self.rate()
        return max(1, int(self.current * self.TICK)) if self.current else piece

    def pace(self, sent, flush):
        """After a piece of `sent` bytes at the rate piece() read: what was
        written flushed, then the wait that rate asks for."""
        if self.current:
            flush()
            wait = min(sent / self.current, MAX_WAIT - self.paced)
            time.sleep(wait)
            self.paced += wait

    def dropping(self):
        return os.path.exists(self.drop_file)

    def stall(self, flush):
        """While the hold file exists: no byte more, with what was written
        flushed first, so that the client sees the stall at once."""
        if not os.path.exists(self.hold_file) or self.held >= MAX_WAIT:
            return
        flush()
        start = time.monotonic()
        while os.path.exists(self.hold_file) and self.held + (time.monotonic() - start) < MAX_WAIT:
            time.sleep(0.05)
        self.held += time.monotonic() - start


class Resource:
    """What a ranged answer serves: a file's bytes, or pattern bytes."""

    def __init__(self, path, size, mtime, tag):
        self.path = path
        self.size = size
        self.mtime = mtime
        self.tag = tag

    def read(self, at, n, version):
        if self.path is None:
            return pattern(at + version, n)
        with open(self.path, "rb") as f:
            f.seek(at)
            return f.read(n)


def bomb_pieces():
    """The start of a gzip stream of zeros, and the piece that adds one more
    MiB of them: after a full flush the coder starts afresh, so the same MiB
    codes to the same bytes every time."""
    coder = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    zeros = bytes(1 << 20)
    head = coder.compress(zeros) + coder.flush(zlib.Z_FULL_FLUSH)
    piece = coder.compress(zeros) + coder.flush(zlib.Z_FULL_FLUSH)
    return head, piece


BOMB_HEAD, BOMB_MIB = bomb_pieces()

FAULTS = {
    "status": Handler.f_status,
    "redirect": Handler.f_redirect,
    "chunked": Handler.f_chunked,
    "split": Handler.f_split,
    "short": Handler.f_short,
    "reset": Handler.f_reset,
    "gzip": Handler.f_gzip,
    "empty": Handler.f_empty,
    "bytes": Handler.f_bytes,
    "trickle": Handler.f_trickle,
    "stall": Handler.f_stall,
    "headers": Handler.f_headers,
    "peer": Handler.f_peer,
    "proxy-auth": Handler.f_proxy_auth,
    "proxy-logon": Handler.f_proxy_logon,
    "bomb": Handler.f_bomb,
    "endless": Handler.f_endless,
    "goto": Handler.f_goto,
    "file": Handler.f_file,
    "range": Handler.f_file,
    "served": Handler.f_served,
    "requests": Handler.f_requests,
    "dropping": Handler.f_dropping,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, name, www, tls=None, verbose=False, port=0):
        self.name = name
        self.www = www
        self.state = os.path.dirname(www)
        self.hold = os.path.join(self.state, "hold")
        self.tls = tls
        self.verbose = verbose
        self.lock = threading.Lock()
        self.requests = {}
        self.served = 0
        self.served_by = {}
        super().__init__(("127.0.0.1", port), Handler)

    def next_request(self, target):
        """Counts a request for `target`; returns how many came before it."""
        with self.lock:
            n = self.requests.get(target, 0)
            self.requests[target] = n + 1
            return n

    def count(self, n, tag):
        with self.lock:
            self.served += n
            self.served_by[tag] = self.served_by.get(tag, 0) + n

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out in separate writes; without this, Nagle's
        # algorithm and the client's delayed ACK hold every response back.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls is not None:
            # The handshake happens on the handler's thread (Handler.setup),
            # so a client that never finishes it blocks nobody else.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that reset, time out or reject our certificate are part of
        # the tests; only show them when asked to.
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(state, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(state, name + ".pem"), os.path.join(state, name + ".key"))
    return ctx


def blocked_host(listening):
    """A TCP socket on 127.0.0.1 and a port of its own, listening or not."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    if listening:
        sock.listen(64)
    return sock


def accept_each(sock, take):
    """Calls take(connection) for every connection to `sock`, for ever."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            # Out of descriptors, or a client gone before it was taken: the
            # loop must go on, without spinning.
            time.sleep(0.05)
            continue
        take(conn)


def hold_silently(conn):
    with conn:
        hung_up(conn, SILENT_HOLD)


def take_silently(conn):
    # A thread each, so that a held connection never keeps the next one waiting.
    threading.Thread(target=hold_silently, args=(conn,), daemon=True).start()


def take_with_reset(conn):
    # Linger 0 makes close send RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def listen(name, www, tls, verbose, port):
    """A server on `port`, or on a port of its own choosing when that one is taken."""
    if port:
        try:
            return Server(name, www, tls, verbose, port)
        except OSError as e:
            sys.stderr.write("%s: port %d: %s; listening on another\n" % (name, port, e.strerror))
    return Server(name, www, tls, verbose)


def main():
    https_port = sys.argv[2] if len(sys.argv) == 3 else "0"
    if len(sys.argv) not in (2, 3) or not https_port.isdigit() or int(https_port) > 65535:
        sys.exit("usage: test_server.py STATE_DIR [HTTPS_PORT]")
    state = os.path.abspath(sys.argv[1])
    www = os.path.join(state, "www")
    os.makedirs(www, exist_ok=True)
    verbose = bool(os.environ.get("TARVIK_TEST_SERVER_VERBOSE"))

    # https first, so that neither of the others can take the port asked for.
    https = listen("https", www, tls_context(state, "server"), verbose, int(https_port))
    servers = {
        "http": Server("http", www, None, verbose),
        "https": https,
        "untrusted": Server("untrusted", www, tls_context(state, "untrusted"), verbose),
        "mirror": Server("mirror", www, tls_context(state, "server"), verbose),
    }
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    silent = blocked_host(listening=True)
    reset = blocked_host(listening=True)
    # Bound, so that its port stays this server's while it runs, but never
    # listening, so that Linux answers a connection to it with RST.
    refused = blocked_host(listening=False)
    threading.Thread(target=accept_each, args=(silent, take_silently), daemon=True).start()
    threading.Thread(target=accept_each, args=(reset, take_with_reset), daemon=True).start()
    ports = {name: server.server_address[1] for name, server in servers.items()}
    ports.update((name, sock.getsockname()[1]) for name, sock in
                 (("silent", silent), ("reset", reset), ("refused", refused)))

    with open(os.path.join(state, "server.pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    tmp = os.path.join(state, "ports.tmp")
    with open(tmp, "w") as f:
        for name, port in ports.items():
            f.write("%s=%d\n" % (name, port))
    os.replace(tmp, os.path.join(state, "ports"))

    # Runs until the stop script's SIGTERM.
    threading.Event().wait()


if __name__ == "__main__":
    main()
