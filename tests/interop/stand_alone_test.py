#!/usr/bin/env python3
"""receiver.js and receiver.py started by hand, as on a VPS: what their
command lines and start lines say, a log they cannot append to, an earlier
single log, torn lines, output to a full disk.

usage: stand_alone_test.py
"""
import json
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import servers  # noqa: E402
import clock  # noqa: E402  (servers put its folder on the path)
import contract  # noqa: E402
from receiver_io import fill, logged, month_files_since, post, read_bytes, request, small_disk  # noqa: E402

class StandAloneReceivers(unittest.TestCase):
    """The Node.js and Python receivers on their own, as a VPS runs them: a
    log they cannot append to stops them at start, naming it; a failed
    append later answers 500 with the reason; a line torn by a crash never
    swallows the next record."""

    COMMANDS = servers.STAND_ALONE
    GOOD = b"function=getfrqdata&name=v&filename=a.wav&tone=1"

    def test_a_log_that_cannot_be_appended_to_stops_the_start(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("start-") as folder:
                # A file in a folder that is not there; a folder made only
                # where its parent is.
                missing = os.path.join(folder, "missing-folder")
                for log, said in ((os.path.join(missing, "log.jsonl"),
                                   lambda started: ["cannot append to the log " + path for path in
                                                    month_files_since(os.path.join(missing, "log.jsonl"), started)]),
                                  (os.path.join(missing, "logs", ""),
                                   lambda started: ["cannot make the log's folder " + os.path.join(missing, "logs")])):
                    started = clock.now()
                    done = subprocess.run(command(servers.free_port(), log), capture_output=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertTrue(any(text.encode() in done.stderr for text in said(started)), done.stderr)
                    self.assertEqual(os.listdir(folder), [], "nothing made beside the missing folder")

    def test_a_port_in_use_is_said_as_such(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("taken-") as folder, socket.socket() as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                port = taken.getsockname()[1]
                done = subprocess.run(command(port, os.path.join(folder, "log.jsonl")), capture_output=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode().splitlines(),
                                 ["receiver: port %d is in use by another program: is a receiver running already?"
                                  % port])

    def test_an_earlier_single_log_is_left_as_it_is(self):
        """The same command line as before the logs went by month: the old
        file keeps its bytes, the forms go to the month's file beside it,
        and the start says both."""
        # Last month's last form.
        last_month = clock.month_start(clock.month_of()) - 1
        old = b'{"time":"%s.000Z","path":"/tandrevo","function":"getfrqdata",' \
              b'"name":"v","filename":"old.wav","tone":1}\n' % clock.utc(last_month).strftime("%Y-%m-%dT%H:%M:%S").encode()
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("upgrade-") as folder:
                log = os.path.join(folder, "log.jsonl")
                with open(log, "wb") as f:
                    f.write(old)
                port = servers.free_port()
                out = os.path.join(folder, "out.txt")
                started = clock.now()
                with servers.running(command(port, log), [port], name, log_path=out):
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (200, "logged"))
                self.assertEqual(read_bytes(log), old)
                self.assertEqual([record["filename"] for record in logged(log)], ["a.wav"])
                with open(out, encoding="utf-8") as f:
                    printed = f.read()
                self.assertTrue(any("receiver: logging forms to %s (a file per month: %s)\n"
                                    % (path, os.path.join(folder, "log-YYYY-MM.jsonl")) in printed
                                    for path in month_files_since(log, started)), printed)
                self.assertIn("receiver: %s, written before the logs went by month, is left as it is\n" % log,
                              printed)

    def test_torn_lines_and_failed_appends(self):
        torn = b'{"time":"' + contract.SOME_TIME[:12]

        def torn_then_taken_away(command, name):
            with servers.work_folder("torn-") as folder:
                (log,) = month_files_since(os.path.join(folder, "log.jsonl"), clock.now())
                with open(log, "wb") as f:
                    f.write(b'{"time":"x","path":"/tandrevo","function":"getfrqdata"}\n' + torn)
                port = servers.free_port()
                with servers.running(command(port, os.path.join(folder, "log.jsonl")), [port], name):
                    self.assertEqual(request(port, "POST", "/tandrevo", self.GOOD)[0], 200)
                    with open(log, "rb") as f:
                        lines = f.read().split(b"\n")
                    self.assertEqual(lines[1], torn)
                    self.assertEqual(json.loads(lines[2])["filename"], "a.wav")
                    self.assertEqual(lines[3:], [b""])
                    # The log is taken away under the running receiver.
                    os.remove(log)
                    os.mkdir(log)
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (500, "not logged: cannot append to the log"))
                    # It keeps serving.
                    self.assertEqual(request(port, "GET", "/tandrevo")[0], 405)

        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name):
                # Its steps are on this month's file.
                clock.in_one_month(lambda: torn_then_taken_away(command, name))

    def test_output_to_a_full_disk_does_not_stop_it(self):
        """Started with its output in a file on a full disk (as by `> out`),
        a receiver answers and logs as ever."""
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("quiet-") as folder, small_disk() as full:
                if full is None:
                    self.skipTest("cannot mount a tmpfs here (needs root)")
                out = os.path.join(full, "out.txt")
                open(out, "wb").close()
                fill(full)
                log = os.path.join(folder, "log.jsonl")
                port = servers.free_port()
                with servers.running(command(port, log), [port], name, log_path=out):
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (200, "logged"))
                    self.assertEqual(post(port, "/tandrevo", b"tone=1")[0], 400)
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (200, "logged"))
                self.assertEqual(len(logged(log)), 2)

    def test_without_log_a_default_log_named_at_start(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("default-") as folder:
                port = servers.free_port()
                started = clock.now()
                argv = command(port, "unused")
                argv = argv[:argv.index("--log")] + argv[argv.index("--log") + 2:]
                out = os.path.join(folder, "out.txt")
                with open(out, "wb") as printed:
                    process = subprocess.Popen(argv, cwd=folder, stdout=printed, stderr=subprocess.STDOUT,
                                               start_new_session=True)
                try:
                    servers.wait_listening(port, process, name)
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (200, "logged"))
                finally:
                    process.terminate()
                    process.wait(timeout=20)
                log = os.path.join(folder, "tandrevo-log.jsonl")
                with open(out, encoding="utf-8") as f:
                    printed = f.read()
                self.assertTrue(any("receiver: logging forms to %s (a file per month: " % path in printed
                                    for path in month_files_since(log, started)), printed)
                self.assertEqual([record["filename"] for record in logged(log)], ["a.wav"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
