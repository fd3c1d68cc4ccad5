#!/usr/bin/env python3
"""What a call costs when the receiver is far away: the real DLL calls a
receiver through a proxy on 127.0.0.1 that holds every byte for half of a
round trip each way and a new connection for one round trip more (its
handshake), as a server that far away would. Prints the time of a call
after the first one of a process, and the connections the calls opened,
for a receiver that keeps its connections open (receiver.py) and one that
closes after each answer (PHP's built-in server). Figures only: nothing
passes or fails.

usage: distance_bench.py [--lane x86_64|i686] [--rtt-ms 30,100] [--calls N]
       (after tools/setup-debian.sh and a build of the lane's tree, which
       tools/run-tests.sh makes)
"""
import argparse
import asyncio
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import servers  # noqa: E402

WINE = {"x86_64": ("/usr/lib/wine/wine64", "win64"), "i686": ("/usr/lib/wine/wine", "win32")}
SHAPES = (("python", "keeps connections open"), ("php-builtin", "closes after each answer"))


class DistantProxy:
    """Forwards 127.0.0.1:port to `backend` as if across `rtt` seconds."""

    def __init__(self, backend, rtt):
        self.backend, self.rtt, self.connections = backend, rtt, 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, client_reader, client_writer):
        self.connections += 1
        await asyncio.sleep(self.rtt)  # the handshake
        backend_reader, backend_writer = await asyncio.open_connection("127.0.0.1", self.backend)
        await asyncio.gather(self._carry(client_reader, backend_writer), self._carry(backend_reader, client_writer))

    async def _carry(self, reader, writer):
        """Passes on what `reader` gets, each piece half a round trip later,
        in order; ends the other side when this one ends."""
        pieces = asyncio.Queue()

        async def deliver():
            while (piece := await pieces.get()) is not None:
                due, data = piece
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                writer.write(data)
                await writer.drain()
            writer.close()

        delivering = asyncio.ensure_future(deliver())
        try:
            while data := await reader.read(65536):
                await pieces.put((time.monotonic() + self.rtt / 2, data))
        except ConnectionError:
            pass
        await pieces.put(None)
        try:
            await delivering
        except ConnectionError:
            pass

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)


def calls_take(lane, port, url, calls):
    """Seconds one process of `calls` sequential calls of the DLL takes."""
    build = os.path.join(HERE, "..", "build", lane)
    command = [os.path.join(servers.ROOT, "cmake", "wine-run.sh"), WINE[lane][0], WINE[lane][1],
               os.path.join(build, "wineprefix"), os.path.join(build, "tests", "interop_client.exe"),
               os.path.join(build, "tandrevo.dll"), "127.0.0.1", str(port), url, "1", str(calls)]
    env = dict(os.environ, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")  # the harness's Shift-JIS names
    began = time.monotonic()
    subprocess.run(command, check=True, capture_output=True, timeout=600, env=env)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lane", default="x86_64", choices=sorted(WINE))
    parser.add_argument("--rtt-ms", default="0,30,100")
    parser.add_argument("--calls", type=int, default=10)
    args = parser.parse_args()
    print("== a call of the %s DLL, the receiver one round trip away (process start and the first call left out:"
          " (T(1 + %d calls) - T(1 call)) / %d, the better of two runs)" % (args.lane, args.calls, args.calls))
    print("  %-10s %-40s %10s %12s" % ("round trip", "receiver", "ms a call", "connections"))
    for rtt_ms in [int(x) for x in args.rtt_ms.split(",")]:
        for shape, how in SHAPES:
            with servers.SHAPES[shape]() as server:
                proxy = DistantProxy(server.port, rtt_ms / 1000)
                try:
                    runs = []
                    for _ in range(2):
                        one = calls_take(args.lane, proxy.port, server.url, 1)
                        before = proxy.connections
                        many = calls_take(args.lane, proxy.port, server.url, 1 + args.calls)
                        runs.append(((many - one) / args.calls, proxy.connections - before))
                    per_call, connections = min(runs)
                finally:
                    proxy.close()
            print("  %7d ms %-40s %10.1f %12d" % (rtt_ms, "%s (%s)" % (shape, how), per_call * 1000, connections),
                  flush=True)


if __name__ == "__main__":
    main()
