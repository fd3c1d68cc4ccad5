#!/usr/bin/env python3
"""Where the log is kept: a month's file deleted once twelve months old, a
full disk mid-record, the limits and the free-space floor, on each runtime
and owner of the files.

usage: storage_test.py
"""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import clock  # noqa: E402
import contract  # noqa: E402
import servers  # noqa: E402
from receiver_io import PAGE, exchange, fill, post, read_bytes, small_disk  # noqa: E402

PHP_SHAPES = servers.shapes_where(receiver="receive.php")
# A full disk and the guards depend on what appends to the log and who owns
# its files, not on the server in front.
STORAGE_SHAPES = servers.one_shape_per("runtime", "owner")


class Retention(unittest.TestCase):
    """A month's file is deleted by the receiver itself once it is twelve
    months old: when a new month begins (its first record), and at start,
    or for receive.php, which has no start, when its page is opened."""

    # Each receiver once, on a shape whose clock moves and which needs no root.
    SHAPES = contract.one_shape_per(["receiver"], servers.shapes_where(clock_movable=True, owner="itself"))

    @staticmethod
    def months(server):
        return [os.path.basename(path)[-len("YYYY-MM.jsonl"):-len(".jsonl")] for path in server.form_logs]

    @staticmethod
    def seed(server, months):
        stem = server.form_log[:-len("YYYY-MM.jsonl")]
        for month in months:
            with open(stem + month + ".jsonl", "wb") as f:
                f.write(b'{"time":"%s-15T00:00:00.000Z"}\n' % month.encode())

    def assert_logged_in(self, server, month):
        """The form just posted is the last record, in `month`: the receiver saw its clock moved."""
        self.assertEqual(post(server.port, server.url, contract.GOOD), (200, "logged"))
        self.assertEqual(server.records()[-1]["time"][:7], month)

    def test_the_thirteenth_month_back_goes_and_nothing_newer(self):
        # The turn of the test clock's year.
        new_year = clock.new_year()
        december, january = clock.month_of(new_year - 1), clock.month_of(new_year)
        february = clock.months_back(january, -1)
        for shape in self.SHAPES:
            with self.subTest(shape=shape), servers.work_folder("retention-") as folder:
                clock_file = os.path.join(folder, "clock")
                # Started in December: a stand-alone receiver makes its month's file at start.
                clock.move(clock_file, new_year - 10)
                with servers.SHAPES[shape](keep=folder, clock=clock_file) as server:
                    self.assert_logged_in(server, december)
                    self.seed(server, [clock.months_back(december, k) for k in (13, 12, 11, 10)])
                    # Into the new year: its first record deletes the January
                    # before, twelve months back, and what is older.
                    clock.move(clock_file, new_year + 5)
                    self.assert_logged_in(server, january)
                    self.assertEqual(self.months(server), [clock.months_back(january, 11), december, january])
                # Started again in February, with the February before twelve
                # months back: it goes at start (receive.php, which has no
                # start: when its page is opened).
                clock.move(clock_file, clock.month_start(february) + 9 * 86400 + 12 * 3600)
                with servers.SHAPES[shape](keep=folder, clock=clock_file) as server:
                    if shape in PHP_SHAPES:
                        self.assertIn(clock.months_back(february, 12), self.months(server))
                        exchange(server.port, "GET", server.url)
                    # The stand-alone receivers make the month's file at start.
                    self.assertEqual(self.months(server),
                                     [december, january] + ([] if shape in PHP_SHAPES else [february]))



# A record's line is about 150 bytes: a page of tmpfs holds some 27.
ROOM_LEFT = 40


class DiskFullMidRecord(unittest.TestCase):
    """A full disk cuts a record part-way: the receiver takes its bytes back
    and answers 500, and the next form, with room again, is a whole line."""

    def test_every_receiver_once_per_runtime_and_owner(self):
        for shape in STORAGE_SHAPES:
            with self.subTest(shape=shape), small_disk(servers.sites_below(shape)) as folder:
                if folder is None:
                    self.skipTest("cannot mount a tmpfs here (needs root)")
                # The free-space floor would refuse every form on this small disk.
                with servers.SHAPES[shape](keep=folder, guard={"min_free_mb": 0}) as server:
                    form = "function=getfrqdata&name=v&filename=%s&tone=1"
                    self.assertEqual(post(server.port, server.url, (form % "first.wav").encode()), (200, "logged"))
                    log = server.form_log
                    # A whole record that leaves the log's last page nearly full.
                    size = os.path.getsize(log)
                    record = {"time": contract.SOME_TIME.decode(), "path": server.url,
                              "function": "getfrqdata", "name": "v", "filename": "", "tone": 1}
                    bare = len(json.dumps(record, ensure_ascii=False).encode()) + 1
                    record["filename"] = "p" * ((-size - bare - ROOM_LEFT) % PAGE)
                    with open(log, "ab") as f:
                        f.write(json.dumps(record, ensure_ascii=False).encode() + b"\n")
                    before = read_bytes(log)
                    self.assertEqual(len(before) % PAGE, PAGE - ROOM_LEFT)
                    filler = fill(folder)
                    status, result = post(server.port, server.url, (form % "cut.wav").encode())
                    self.assertEqual((status, result),
                                     (contract.status_on(shape, 500), "not logged: cannot append to the log"))
                    self.assertEqual(read_bytes(log), before, "no byte of the refused form is left")
                    os.remove(filler)
                    self.assertEqual(post(server.port, server.url, (form % "next.wav").encode()), (200, "logged"))
                    lines = read_bytes(log).split(b"\n")
                    self.assertEqual(lines[-1], b"")
                    self.assertEqual([json.loads(line)["filename"][:9] for line in lines[:-1]],
                                     ["first.wav", "ppppppppp", "next.wav"])
                print("\nshape: %s, disk full mid-record: 500 (%s), nothing left behind; the next form "
                      "a whole line" % (server.label, result), flush=True)


class DiskGuard(unittest.TestCase):
    """A log stops growing at its month's limit or at the disk's free-space
    floor: the form is answered 507 with the limit in X-Tandrevo, the log
    keeps its bytes, and with room again forms are logged as before. PHP's
    page says so; the other receivers say so at start."""

    GUARD = {"month_limit_mb": 1, "total_limit_mb": 2, "min_free_mb": 2}  # on a disk of 4 MiB
    FORM = b"function=getfrqdata&name=v&filename=%s.wav&tone=1"

    def test_every_receiver_once_per_runtime_and_owner(self):
        for shape in STORAGE_SHAPES:
            with self.subTest(shape=shape), small_disk(servers.sites_below(shape)) as folder:
                if folder is None:
                    self.skipTest("cannot mount a tmpfs here (needs root)")
                with servers.SHAPES[shape](keep=folder, guard=self.GUARD) as server:
                    def refused(name, reason):
                        """The form is answered 507 with `reason`, the log
                        kept as it was; PHP's page says so too."""
                        before = read_bytes(log)
                        self.assertEqual(post(server.port, server.url, self.FORM % name),
                                         (contract.status_on(shape, 507), "not logged: " + reason))
                        self.assertEqual(read_bytes(log), before)
                        if shape in PHP_SHAPES:
                            page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
                            # The Japanese names the limit too, with its number.
                            ja = {"this month's": "今月のログが上限の ", "the log's files": "ログのファイルが合わせて上限の ",
                                  "less than": "ログのディスクの空きが "}
                            said = next(v for k, v in ja.items() if reason.startswith(k))
                            self.assertIn("容量: NG: 記録を止めています（%s%s MiB" % (said, re.search(r"\d+", reason).group(0)),
                                          page)
                            self.assertIn("room: NOT OK, forms are not logged: " + reason, page)

                    self.assertEqual(post(server.port, server.url, self.FORM % b"first"), (200, "logged"))
                    log = server.form_log
                    whole = read_bytes(log)
                    # Padding up to 60 bytes short of a MiB: no record fits.
                    padding = {"time": contract.SOME_TIME.decode(), "filename": ""}
                    bare = len(json.dumps(padding).encode()) + 1
                    padding["filename"] = "p" * ((1 << 20) - 60 - len(whole) - bare)
                    with open(log, "ab") as f:
                        f.write(json.dumps(padding).encode() + b"\n")
                    refused(b"over", "this month's log has reached its limit of 1 MiB")
                    with open(log, "wb") as f:
                        f.write(whole)
                    # Last month's file, the months together 60 bytes short of 2 MiB.
                    month = os.path.basename(log)[-len("YYYY-MM.jsonl"):-len(".jsonl")]
                    last = clock.months_back(month, 1)
                    earlier = log[:-len("YYYY-MM.jsonl")] + last + ".jsonl"
                    with open(earlier, "wb") as f:
                        f.write(b"x" * ((2 << 20) - 60 - len(whole) - 1) + b"\n")
                    refused(b"all", "the log's files have reached their limit of 2 MiB in all")
                    os.remove(earlier)
                    # The disk down to less than the floor's 2 MiB free.
                    disk = os.statvfs(folder)
                    with open(os.path.join(folder, "filler"), "wb") as f:
                        f.write(bytes(disk.f_bavail * disk.f_frsize - (3 << 19)))
                    refused(b"low", "less than 2 MiB free on the log's disk")
                    os.remove(os.path.join(folder, "filler"))
                    self.assertEqual(post(server.port, server.url, self.FORM % b"again"), (200, "logged"))
                    self.assertEqual([r["filename"] for r in server.records()], ["first.wav", "again.wav"])
                    if shape in PHP_SHAPES:
                        page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
                        # States and limits, not sizes: anyone may open the page.
                        self.assertIn("容量: OK / room: OK (limits: 1 MiB a month, 2 MiB in all, 2 MiB left free; "
                                      "a month is deleted when 12 months old)\n", page)
                print("\nshape: %s, disk guard: 507 at the month's limit and below the floor, the log untouched; "
                      "logged again with room" % server.label, flush=True)

    def test_the_stand_alone_receivers_say_it_at_start(self):
        for name, command in servers.STAND_ALONE.items():
            with self.subTest(receiver=name), small_disk() as folder:
                if folder is None:
                    self.skipTest("cannot mount a tmpfs here (needs root)")
                log = os.path.join(folder, "log.jsonl")
                out = os.path.join(folder, "out.txt")
                guard = servers.receiver_guard_args(self.GUARD)
                port = servers.free_port()
                with servers.running(command(port, log) + guard, [port], name, log_path=out):
                    # Answered once its start is said: receiver.py listens before it says it.
                    self.assertEqual(post(port, "/tandrevo", b"tone=1")[0], 400)
                with open(out, encoding="utf-8") as f:
                    self.assertRegex(f.read(), r"receiver: stops logging when a month's file reaches 1 MiB, the log's "
                                               r"files reach 2 MiB in all or the disk has less than 2 MiB free "
                                               r"\(now: this month's file 0\.0 MiB, all 0\.0 MiB, [0-9,]+ MiB free "
                                               r"on its disk\)\n")
                fill(folder)
                port = servers.free_port()
                process = subprocess.Popen(command(port, log) + guard, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    servers.wait_listening(port, process, name)
                    self.assertEqual(post(port, "/tandrevo", contract.GOOD),
                                     (507, "not logged: less than 2 MiB free on the log's disk"))
                finally:
                    process.terminate()
                    printed = process.communicate(timeout=20)[0].decode()
                self.assertRegex(printed, r"receiver: NOT LOGGING NOW: less than 2 MiB free on the log's disk "
                                          r"\(this month's file 0\.0 MiB, all 0\.0 MiB, 0 MiB free on its disk\)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
