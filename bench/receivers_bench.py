#!/usr/bin/env python3
"""What each server shape takes: ApacheBench (ab) posting one plugin form
at 1, 16, 64 and 256 connections at once, against each shape started as the
interop lane starts it; then 8 host threads calling the real DLL. Prints
requests per second, the median and the 99th percentile, failed
connections, answers outside 2xx and forms logged of forms sent. Figures
only: nothing passes or fails.

usage: receivers_bench.py [--requests N] [--dll-calls N] [--lanes x86_64,i686] [--shapes a,b]
       (after tools/setup-debian.sh; the DLL line needs the Windows build
       trees that tools/run-tests.sh builds)
       receivers_bench.py --against REV [--requests N] [--rounds N] [--connections 64,256]
       [--receivers receiver.js,receiver.py]
       (receiver.js and receiver.py of this tree and of the commit REV side
       by side, on their own with a log in a temporary folder, the two
       versions taking turns at each number of connections (64 unless
       told): what a change to their storage path or their loop costs, in
       one run)
"""
import argparse
import functools
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import servers  # noqa: E402

FORM = b"function=getfrqdata&name=%E8%B2%A0%E8%8D%B7&filename=%E3%81%82.wav&tone=60"
CONCURRENCY = (1, 16, 64, 256)


def ab(port, url, requests, concurrency, body_file):
    done = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency), "-s", "30",
                           "-p", body_file, "-T", "application/x-www-form-urlencoded",
                           "http://127.0.0.1:%d%s" % (port, url)], capture_output=True, text=True)
    out = done.stdout

    def figure(pattern, default=None):
        match = re.search(pattern, out, re.M)
        return match.group(1) if match else default

    return {
        "rps": float(figure(r"^Requests per second:\s+([0-9.]+)", "0")),
        "p50": figure(r"^\s+50%\s+(\d+)", "?"),
        "p99": figure(r"^\s+99%\s+(\d+)", "?"),
        "failed": int(figure(r"^Failed requests:\s+(\d+)", "0")),
        "non2xx": int(figure(r"^Non-2xx responses:\s+(\d+)", "0")),
        "complete": int(figure(r"^Complete requests:\s+(\d+)", "0")),
        "error": "" if done.returncode == 0 else (done.stderr.strip().splitlines() or ["ab failed"])[-1],
    }


def dll_line(server, lane, calls):
    build = os.path.join(HERE, "..", "build", lane)
    client = os.path.join(build, "tests", "interop_client.exe")
    dll = os.path.join(build, "tandrevo.dll")
    if not (os.path.exists(client) and os.path.exists(dll)):
        return None
    before = len(server.records())
    command = [os.path.join(servers.ROOT, "cmake", "wine-run.sh"), *servers.WINE[lane],
               os.path.join(build, "wineprefix"), client, dll, "127.0.0.1", str(server.port), server.url,
               "8", str(calls)]
    env = dict(os.environ, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
    began = time.monotonic()
    done = subprocess.run(command, capture_output=True, env=env, timeout=1800)
    seconds = time.monotonic() - began
    out = done.stdout.decode("utf-8", "replace")
    boxes = re.search(r"boxes=(\d+)", out)
    return {"calls": 8 * calls, "seconds": seconds, "boxes": boxes.group(1) if boxes else "?",
            "logged": len(server.records()) - before}


# The stand-alone receivers as the VPS guide starts them, from a file.
STAND_ALONE = {
    "receiver.js": lambda source, port, log: ["node", source, str(port), "--log", log, "--path", "/tandrevo"],
    "receiver.py": lambda source, port, log: [sys.executable, source, str(port), "--log", log],
}


def against(rev, requests, rounds, body_file, connections=(64,), names=tuple(STAND_ALONE)):
    """Each stand-alone receiver of `names` of this tree and of `rev` in
    turns, ab at each number of `connections`; prints a row per run and the
    medians."""
    import statistics
    rows = {}
    with tempfile.TemporaryDirectory(prefix="tandrevo-bench-") as folder:
        sources = {}
        for name in names:
            old = os.path.join(folder, "old-" + name)
            with open(old, "wb") as f:
                f.write(subprocess.run(["git", "-C", servers.ROOT, "show", "%s:tools/receiver/%s" % (rev, name)],
                                       check=True, capture_output=True).stdout)
            sources[name] = [(rev, old), ("this tree", os.path.join(servers.RECEIVERS, name))]
        print("== machine: %d cores, %s; %d posts per run" % (
            os.cpu_count(), time.strftime("%Y-%m-%d", time.gmtime()), requests))
        print("| receiver | version | c | round | req/s | p50 ms | p99 ms | failed | non-2xx | logged / sent |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name, concurrency, round_number in [(name, c, r) for name in names for c in connections
                                                for r in range(1, rounds + 1)]:
            command = STAND_ALONE[name]
            # Which goes first changes each round: the one after runs
            # beside the closed connections the one before left.
            for version, source in sources[name][::1 if round_number % 2 else -1]:
                logs = tempfile.mkdtemp(prefix="logs-", dir=folder)
                port = servers.free_port()
                with servers.running(command(source, port, os.path.join(logs, "log.jsonl")), [port], name):
                    result = ab(port, "/tandrevo", requests, concurrency, body_file)
                logged = 0
                for file in os.listdir(logs):
                    with open(os.path.join(logs, file), "rb") as f:
                        logged += f.read().count(b"\n")
                rows.setdefault((name, version, concurrency), []).append(result)
                print("| %s | %s | %d | %d | %.0f | %s | %s | %d | %d | %d / %d |%s" % (
                    name, version, concurrency, round_number, result["rps"], result["p50"], result["p99"],
                    result["failed"],
                    result["non2xx"], logged, requests, " ab: " + result["error"] if result["error"] else ""),
                    flush=True)
    print()
    print("| receiver | version | c | median req/s | median p99 ms |")
    print("|---|---|---|---|---|")
    for (name, version, concurrency), results in rows.items():
        p99 = [int(r["p99"]) for r in results if r["p99"].isdigit()]
        print("| %s | %s | %d | %.0f | %s |" % (name, version, concurrency,
                                                statistics.median(r["rps"] for r in results),
                                           statistics.median(p99) if p99 else "?"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", metavar="REV", help="compare receiver.js and receiver.py with those of REV")
    parser.add_argument("--rounds", type=int, default=3, help="turns of each version with --against")
    parser.add_argument("--connections", default="64", help="connections at once with --against, as 64,256")
    parser.add_argument("--receivers", default=",".join(STAND_ALONE), help="the receivers compared with --against")
    parser.add_argument("--requests", type=int, default=4000, help="posts per concurrency level")
    parser.add_argument("--dll-calls", type=int, default=50, help="calls per host thread (8 threads)")
    parser.add_argument("--lanes", default="i686", help="DLLs for the host line: x86_64, i686 or both")
    # The Windows receiver's 64-bit twin too: the product's 32-bit one runs
    # through qemu here, which the figures of the 64-bit one under Wine are without.
    shapes = dict(servers.SHAPES, **{"windows-x86_64": functools.partial(servers.windows_receiver, lane="x86_64")})
    parser.add_argument("--shapes", default=",".join(shapes), help="server shapes, of: " + ", ".join(shapes))
    args = parser.parse_args()
    lanes = [lane for lane in args.lanes.split(",") if lane]
    with tempfile.NamedTemporaryFile(suffix=".form", delete=False) as f:
        f.write(FORM)
        body_file = f.name
    if args.against:
        try:
            against(args.against, args.requests, args.rounds, body_file,
                    [int(c) for c in args.connections.split(",")], [n for n in args.receivers.split(",") if n])
        finally:
            os.unlink(body_file)
        return 0
    print("== machine: %d cores, %s" % (os.cpu_count(), time.strftime("%Y-%m-%d", time.gmtime())))
    print("| shape | c | req/s | p50 ms | p99 ms | failed | non-2xx | logged / sent |")
    print("|---|---|---|---|---|---|---|---|")
    host_lines = []
    try:
        for shape in args.shapes.split(","):
            with shapes[shape]() as server:
                for concurrency in CONCURRENCY:
                    before = len(server.records())
                    result = ab(server.port, server.url, args.requests, concurrency, body_file)
                    logged = len(server.records()) - before
                    print("| %s | %d | %.0f | %s | %s | %d | %d | %d / %d |%s" % (
                        server.label, concurrency, result["rps"], result["p50"], result["p99"], result["failed"],
                        result["non2xx"], logged, args.requests,
                        " ab: " + result["error"] if result["error"] else ""), flush=True)
                for lane in lanes:
                    line = dll_line(server, lane, args.dll_calls)
                    if line:
                        host_lines.append((server.label, lane, line))
    finally:
        os.unlink(body_file)
    if host_lines:
        print()
        print("| shape | DLL | 8 host threads | calls/s | boxes | logged / sent |")
        print("|---|---|---|---|---|---|")
        for label, lane, line in host_lines:
            print("| %s | %s | %d calls in %.1f s | %.0f | %s | %d / %d |" % (
                label, lane, line["calls"], line["seconds"], line["calls"] / line["seconds"], line["boxes"],
                line["logged"], line["calls"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
