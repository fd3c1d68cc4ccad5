#!/usr/bin/env python3
"""Every server shape under many hosts at once, and killed in the middle of
it. 64 callers post at once: every form is answered 2xx and logged exactly
once as a whole line. A receiver killed with SIGKILL mid-load leaves whole
lines but at most the last; started again on the same log, it appends its
next record on a line of its own. A month's end passed under load puts each
form, once, in the file of the month its time is written in.

Latency is not bounded here (the benchmark, bench/receivers_bench.py, gives
the figures); time is bounded by the sockets' time-outs.

usage: load_test.py
"""
import http.client
import json
import os
import shutil
import signal
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402
import clock  # noqa: E402  (servers put its folder on the path)

CALLERS = 64
POSTS_PER_CALLER = 8
SOCKET_TIMEOUT = 30  # seconds; far beyond any answer, so only a hang trips it
# Seconds of load before a month's end and after it.
# Rounds of first forms on a fresh folder: the race they look for showed in
# about one round in twenty.
FRESH_ROUNDS = 100
BOUNDARY_LEAD = 3
BOUNDARY_AFTER = 3


def form(caller, number):
    """The plugin's form for one call, with a name that says who sent it."""
    fields = [("function", "getfrqdata"), ("name", "負荷テスト"),
              ("filename", "あ c%d n%d.wav" % (caller, number)), ("tone", str(caller * 1000 + number))]
    return urllib.parse.urlencode(fields).encode()


def post(port, url, body):
    """Returns the status, or the exception's name when there was no answer."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SOCKET_TIMEOUT)
    try:
        connection.request("POST", url, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__
    finally:
        connection.close()


def log_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.split(b"\n")


def line_count(path):
    """The whole lines in the log so far; 0 while there is none."""
    if path is None:
        return 0
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def records_by_month(test, server):
    """Every record of the server's months' files, {"YYYY-MM": [record...]}
    for each month with a record: each file ends with a whole line, and
    each record is in the file of the month its time is written in. (A
    stand-alone receiver makes its month's file at start: it may stay empty.)"""
    months = {}
    for path in server.form_logs:
        data = log_lines(path)
        if data == [b""]:
            continue
        test.assertEqual(data[-1], b"", "each file ends with a whole line")
        records = [json.loads(line) for line in data[:-1]]  # each line one whole record
        month = os.path.basename(path)[-len("YYYY-MM.jsonl"):-len(".jsonl")]
        test.assertEqual({r["time"][:7] for r in records}, {month}, "each in its month's file")
        months[month] = records
    return months


def at_once(count, caller):
    """Runs caller(0) to caller(count - 1) on threads of their own, let go
    together, and returns when all have ended."""
    start = threading.Barrier(count)

    def run(c):
        start.wait()
        caller(c)

    threads = [threading.Thread(target=run, args=(c,)) for c in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Load(unittest.TestCase):
    def test_64_callers_at_once_every_form_logged_once(self):
        for shape in servers.SHAPES:
            with self.subTest(shape=shape), servers.SHAPES[shape]() as server:
                statuses = {}

                def caller(c):
                    for n in range(POSTS_PER_CALLER):
                        statuses[(c, n)] = post(server.port, server.url, form(c, n))

                began = time.monotonic()
                at_once(CALLERS, caller)
                seconds = time.monotonic() - began
                refused = {k: v for k, v in statuses.items() if v != 200}
                self.assertEqual(refused, {}, "answers other than 200")
                # One month's file, or two where the clock passed a month's end.
                got = sorted((r["filename"], r["tone"]) for records in records_by_month(self, server).values()
                             for r in records)
                want = sorted(("あ c%d n%d.wav" % (c, n), c * 1000 + n)
                              for c in range(CALLERS) for n in range(POSTS_PER_CALLER))
                self.assertEqual(got, want, "every form exactly once")
                print("\nshape: %s, %d callers x %d forms at once: all 200, each logged once, %.1f s"
                      % (server.label, CALLERS, POSTS_PER_CALLER, seconds), flush=True)

    def test_php_first_forms_at_once_on_a_fresh_folder(self):
        """The first forms on a fresh site race to make receive.php's log:
        none may be lost. (Before the fix, the request that made the file
        emptied it after another had already appended to it by its name:
        16 forms answered 200 and lost in 300 rounds here.) The data folder
        is removed before each round."""
        with servers.php_builtin() as server:
            data = os.path.join(server.docroot, "tandrevo", "tandrevo-data")
            lost = []
            for round_ in range(FRESH_ROUNDS):
                shutil.rmtree(data, ignore_errors=True)
                statuses = {}

                def caller(c):
                    statuses[c] = post(server.port, server.url, form(c, round_))

                at_once(16, caller)
                self.assertEqual(set(statuses.values()), {200})
                logged = {(r["filename"], r["tone"]) for r in server.records()}
                lost += [key for key in statuses if ("あ c%d n%d.wav" % (key, round_), key * 1000 + round_)
                         not in logged]
            self.assertEqual(lost, [], "answered 200 and not logged")
        print("\nshape: %s, %d rounds of 16 first forms on a fresh folder: each logged"
              % (server.label, FRESH_ROUNDS), flush=True)

    def test_a_month_boundary_crossed_mid_load(self):
        """The receivers' clock is set a few seconds before the test clock's
        next new year (in UTC, as the receivers name their months), under 16
        callers posting without a pause until a few seconds after it."""
        boundary = clock.new_year()
        for shape in servers.shapes_where(clock_movable=True):
            with self.subTest(shape=shape), servers.work_folder("month-") as folder:
                clock_file = os.path.join(folder, "clock")
                clock.move(clock_file, clock.now())
                with servers.SHAPES[shape](clock=clock_file) as server:
                    # Moved while no request is under way; every process
                    # reads the file at its next call for the time.
                    clock.move(clock_file, boundary - BOUNDARY_LEAD)
                    until = time.monotonic() + BOUNDARY_LEAD + BOUNDARY_AFTER
                    statuses = {}

                    def caller(c):
                        n = 0
                        while time.monotonic() < until:
                            statuses[(c, n)] = post(server.port, server.url, form(c, n))
                            n += 1

                    at_once(16, caller)
                    refused = {k: v for k, v in statuses.items() if v != 200}
                    self.assertEqual(refused, {}, "answers other than 200")
                    months = records_by_month(self, server)
                    self.assertEqual(sorted(months), [clock.month_of(boundary - 1), clock.month_of(boundary)])
                    got = sorted((r["filename"], r["tone"]) for records in months.values() for r in records)
                    want = sorted(("あ c%d n%d.wav" % key, key[0] * 1000 + key[1]) for key in statuses)
                    self.assertEqual(got, want, "every form exactly once")
                print("\nshape: %s, %d forms across a new year: all 200, each logged once, %s"
                      % (server.label, len(statuses),
                         " and ".join("%d in %s" % (len(r), m) for m, r in sorted(months.items()))), flush=True)

    def test_killed_mid_load_then_started_again(self):
        # What a kill leaves depends on what appends and who owns the files.
        for shape in servers.one_shape_per("runtime", "owner"):
            with self.subTest(shape=shape):
                # The log of one month is killed and appended to again.
                said = clock.in_one_month(lambda: self.killed_then_started_again(shape),
                                          lambda: servers.shape_now(shape))
                print("\nshape: " + said, flush=True)

    def killed_then_started_again(self, shape):
        """What the test says of `shape`."""
        with servers.work_folder("crash-", below=servers.sites_below(shape)) as folder:
            stop = threading.Event()
            with servers.SHAPES[shape](keep=folder) as server:
                def caller(c):
                    n = 0
                    while not stop.is_set():
                        post(server.port, server.url, form(c, n))
                        n += 1

                threads = [threading.Thread(target=caller, args=(c,)) for c in range(16)]
                for t in threads:
                    t.start()
                # Killed once forms are flowing, in the middle of them.
                # Lines are counted, not parsed: the last may be mid-write.
                deadline = time.monotonic() + 60
                while line_count(server.form_log) < 200 and time.monotonic() < deadline:
                    time.sleep(0.05)
                os.killpg(server.writer.pid, signal.SIGKILL)
                server.writer.wait()
                stop.set()
                for t in threads:
                    t.join()
                log = server.form_log
            lines = log_lines(log)
            whole = [json.loads(line) for line in lines[:-1]]  # all but the last are whole records
            torn = lines[-1]
            self.assertGreaterEqual(len(whole), 200)
            with servers.SHAPES[shape](keep=folder) as again:
                self.assertEqual(post(again.port, again.url, form(999, 0)), 200)
            after = log_lines(log)
            self.assertEqual(after[-1], b"")
            self.assertEqual(json.loads(after[-2])["filename"], "あ c999 n0.wav",
                             "the next record is a line of its own")
            if torn:
                self.assertEqual(after[len(lines) - 1], torn, "the torn line stays as it was")
            return ("%s, killed after %d records (%s); started again, the next record is a whole line"
                    % (server.label, len(whole), "a torn last line of %d bytes" % len(torn) if torn
                       else "no torn line"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
