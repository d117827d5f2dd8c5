#!/usr/bin/env python3
"""Local RFC 3161 time-stamp server for sign_exe_test, standard library only.

Usage: timestamp_server.py CONFIG PORT_FILE [REQUESTS [SECONDS]]

Listens on 127.0.0.1 on a port it picks itself and writes the port to
PORT_FILE, atomically. Answers each POSTed time-stamp query with the reply
of `openssl ts -reply -config CONFIG` (status 500 and no body when openssl
refuses it). Ends after REQUESTS queries (default 1) or SECONDS seconds
(default 60), whichever comes first, so a test that fails half-way leaves
nothing running for long.
"""

import os
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", self.server.config,
                 "-queryfile", query_file, "-out", reply_file],
                capture_output=True, timeout=30)
            reply = b""
            if made.returncode == 0:
                with open(reply_file, "rb") as f:
                    reply = f.read()
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    config, port_file = sys.argv[1], sys.argv[2]
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 60)
    server = HTTPServer(("127.0.0.1", 0), Handler)
    server.config = config
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    for _ in range(requests):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        server.timeout = left
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    main()
