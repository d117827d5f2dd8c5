#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that forwards to another local port and holds
the bytes sent back to the client to a rate, shared by all its connections:
a slow line for scripts/bench. TLS passes through untouched.

Usage: relay.py TARGET_PORT BYTES_PER_SECOND PORT_FILE
Listens on a free port, writes it to PORT_FILE, and runs until killed.
"""

import asyncio
import sys
import time


class Bucket:
    """Tokens at `rate` bytes a second, at most a tenth of a second's worth held."""

    def __init__(self, rate):
        self.rate = rate
        self.tokens = 0.0
        self.last = time.monotonic()

    async def take(self, n):
        while True:
            now = time.monotonic()
            self.tokens = min(self.rate / 10, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens >= n:
                self.tokens -= n
                return
            await asyncio.sleep((n - self.tokens) / self.rate)


async def pipe(reader, writer, bucket):
    try:
        while True:
            data = await reader.read(4096)
            if not data:
                break
            if bucket:
                await bucket.take(len(data))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    target, rate, port_file = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    bucket = Bucket(rate)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, None), pipe(server_reader, client_writer, bucket))

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    import os
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
