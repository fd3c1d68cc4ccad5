#!/usr/bin/env python3
"""The sample receiver: its form decoding and its answers on the wire; and
what --log names, for it and the Node.js receiver, started as a VPS starts
them."""
import contextlib
import http.client
import io
import json
import re
import os
import shutil
import socket
import stat
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver"))
import receiver  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clock  # noqa: E402
import contract  # noqa: E402


class OnTheWire(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = io.StringIO()
        self.server = receiver.Receiver(("127.0.0.1", 0), self.folder.name, out=self.out)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.folder.cleanup()

    def logged(self):
        """The records of every month's file."""
        records = []
        for name in sorted(os.listdir(self.folder.name)):
            self.assertRegex(name, r"^tandrevo-log-\d{4}-\d\d\.jsonl$")
            with open(os.path.join(self.folder.name, name), encoding="utf-8") as log:
                records += [json.loads(line) for line in log]
        return records

    def post(self, body, headers=None):
        """Returns the status and the X-Tandrevo header; the body is empty."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.server_address[1], timeout=5)
        connection.request("POST", "/voice/get", body=body, headers=headers or {})
        reply = connection.getresponse()
        data = reply.read()
        self.assertEqual((reply.getheader("Content-Length"), data), ("0", b""))
        connection.close()
        return reply.status, reply.getheader("X-Tandrevo")

    def test_accepted_request_is_printed_and_logged(self):
        status, result = self.post(b"function=getfrqdata&name=%E9%9F%B3&filename=a+i.wav&tone=60")
        self.assertEqual((status, result), (200, "logged"))
        (record,) = self.logged()
        self.assertEqual({k: record[k] for k in ("path", "function", "name", "filename", "tone")},
                         {"path": "/voice/get", "function": "getfrqdata", "name": "音",
                          "filename": "a i.wav", "tone": 60})
        self.assertIn("function=getfrqdata name='音' filename='a i.wav' tone=60", self.out.getvalue())

    def test_the_receivers_contract(self):
        """The table every receiver answers alike, here without a server in front."""
        def log_bytes():
            data = b""
            for name in sorted(os.listdir(self.folder.name)):
                with open(os.path.join(self.folder.name, name), "rb") as log:
                    data += log.read()
            return data

        port = self.server.server_address[1]
        contract.check_table(self, "python", port, "/voice/get", log_bytes)
        contract.check_connections(self, "python", port, "/voice/get", log_bytes)

    def raw(self, request, timeout=30):
        """One request's raw bytes on a connection of its own: the answer's status and X-Tandrevo."""
        status, headers, _, _ = contract.exchange(self.server.server_address[1], request, timeout)
        return status, (headers.get("x-tandrevo") or [None])[-1]

    def test_requests_the_loop_cannot_read_end_only_their_own_connection(self):
        """The receiver answers every connection in one loop: a request no
        form can be is answered (or its connection closed) at once, and the
        next form is logged as ever."""
        form = contract.post(contract.GOOD).replace(b"PATH", b"/voice/get", 1)
        cases = [
            # (what, request, status, X-Tandrevo)
            ("a length of 5,000 digits, more than Python turns into a number",
             b"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: " + b"9" * 5000 + b"\r\n\r\n", 413,
             contract.refused(contract.BODY_OVER_LIMIT)),
            ("a length folded onto a second line", b"POST /p HTTP/1.1\r\nContent-Length: 5\r\n 0\r\n\r\n", 400, None),
            ("a GET announcing a body it never sends", b"GET /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 405, None),
            ("a head over 16 KiB, not ended", b"POST /p HTTP/1.1\r\n" + b"X: y\r\n" * 3000, 431, None),
        ]
        for what, request, status, result in cases:
            with self.subTest(what):
                self.assertEqual(self.raw(request, timeout=5), (status, result))
                self.assertEqual(self.raw(form), (200, "logged"))
        self.assertEqual(len(self.logged()), len(cases))

    def test_an_http_1_0_client_that_keeps_the_connection_is_told_so(self):
        """ApacheBench's -k and other HTTP/1.0 clients keep a connection only
        when the answer says so, and otherwise wait for it to close."""
        form = contract.post(contract.GOOD).replace(b"PATH", b"/voice/get", 1).replace(b"HTTP/1.1", b"HTTP/1.0", 1)
        kept = form.replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n", 1)
        with socket.create_connection(("127.0.0.1", self.server.server_address[1]), timeout=30) as connection, \
                connection.makefile("rb") as stream:
            connection.sendall(kept)
            first = contract.read_answer(stream, b"POST")
            connection.sendall(form)
            second = contract.read_answer(stream, b"POST")
            self.assertEqual(stream.read(), b"", "closed after the answer to a plain HTTP/1.0 request")
        self.assertEqual([(status, headers.get("connection"), headers.get("x-tandrevo")) for status, headers, _, _
                          in (first, second)], [(200, ["keep-alive"], ["logged"]), (200, None, ["logged"])])
        self.assertEqual(len(self.logged()), 2)

    def test_a_client_that_waits_to_be_told_to_go_on_is_told_once(self):
        """A client that sends "Expect: 100-continue" sends its body only
        once told to go on: it is told so once, and its form is answered
        and logged."""
        body = contract.GOOD
        head = (b"POST /voice/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contract.FORM
                + b"\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        with socket.create_connection(("127.0.0.1", self.server.server_address[1]), timeout=30) as connection, \
                connection.makefile("rb") as stream:
            connection.sendall(head)
            self.assertEqual([stream.readline(), stream.readline()], [b"HTTP/1.1 100 Continue\r\n", b"\r\n"])
            connection.sendall(body)
            status, headers, _, _ = contract.read_answer(stream, b"POST")
        self.assertEqual((status, headers.get("x-tandrevo")), (200, ["logged"]))
        self.assertEqual(len(self.logged()), 1)


RECEIVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver")


def started_once(command, log):
    """`command` PORT --log `log` started, sent the plugin's form and stopped
    (contract.started_once)."""
    return contract.started_once(lambda port: command + [str(port), "--log", log])


# The Windows receiver built for this machine (tandrevo-receiver-host, the
# .exe's own sources behind a POSIX front), as CTest names it; unset where
# this file runs without CTest, and then left out.
WINDOWS_HOST = os.environ.get("TANDREVO_RECEIVER_HOST")


def stand_alone_commands(host_build=True):
    """The stand-alone receivers' command lines, on the test clock, each
    followed by the port; with `host_build`, the Windows receiver's too
    ("windows-host", whose port comes after --port as the .exe's does)."""
    commands = {"python": [sys.executable, os.path.join(RECEIVERS, "receiver.py")]}
    if shutil.which("node"):
        commands["node"] = ["node", os.path.join(RECEIVERS, "receiver.js")]
    if host_build and WINDOWS_HOST:
        commands["windows-host"] = [WINDOWS_HOST, "--port"]
    return {name: clock.on_test_clock(command) for name, command in commands.items()}


def start_listening(command, out):
    """Starts the stand-alone receiver `command` (given port 0), what it
    prints going to the file `out` (a pipe nobody reads would stop it);
    returns (the process, its port) once it says where it listens. Raises
    AssertionError when it stops first or says nothing of it in 30 s."""
    import subprocess
    import time
    out.seek(0)
    out.truncate()
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while True:
        out.seek(0)
        said = re.search(rb"(?:receiver: listening on|/ listening:) http://127\.0\.0\.1:(\d+)/", out.read())
        if said:
            return process, int(said.group(1))
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait(timeout=30)
            raise AssertionError("%s is not listening: %r" % (command[1], (out.seek(0), out.read())[1]))
        time.sleep(0.02)


class StartedAsAServerStartsThem(unittest.TestCase):
    """Both stand-alone receivers as processes: the contract's rows for
    --log, and the lines for plugin.txt they give at start."""

    def test_the_months_file_follows_what_log_names(self):
        for name, command in stand_alone_commands().items():
            with self.subTest(receiver=name), tempfile.TemporaryDirectory() as base:
                contract.check_log_names(self, lambda log: started_once(command, log), base)

    def test_the_start_gives_the_lines_for_plugin_txt(self):
        # The .exe's window says its own, tested under Wine.
        for name, command in stand_alone_commands(host_build=False).items():
            with self.subTest(receiver=name), tempfile.TemporaryDirectory() as base:
                code, printed = started_once(command, os.path.join(base, "log.jsonl"))
                self.assertIsNone(code, printed)
                port = int(printed.split("receiver: listening on http://127.0.0.1:")[1].split("/")[0])
                script = os.path.basename(next(a for a in command if a.startswith(RECEIVERS)))
                self.assertTrue(printed.startswith("receiver: Tandrevo %s source\n" % script), printed)
                self.assertIn("receiver: plugin.txt for this address (from this machine only: a library shipped with"
                              " it reaches no one else):\n    server=127.0.0.1\n    url=/tandrevo\n    port=%d\n"
                              % port, printed)


class EveryReceiverKeepsTheStorageRules(unittest.TestCase):
    """Each stand-alone receiver, running, keeps the contract module's
    defaults and writes its record's keys in the contract's order (the
    limits' reasons: the storage table; receive.php's defaults:
    receive_php_versions_test; the Windows receiver's: receiver_rules_test
    and, under Wine, receiver_program_test)."""

    def test_started_without_bounds_a_receiver_says_and_keeps_the_contracts_defaults(self):
        defaults = contract.DEFAULTS
        limits = ("stops logging when a month's file reaches %(month_limit_mb)d MiB, the log's files reach "
                  "%(total_limit_mb)d MiB in all or the disk has less than %(min_free_mb)d MiB free" % defaults)
        said = ["receiver: keeps %(keep_months)d months (a month's file is deleted when it is %(keep_months)d months "
                "old)" % defaults, "receiver: " + limits + " (now: "]
        # The Windows receiver says its limits in both languages, the English
        # last (its host build leaves out the window's line of the months
        # kept: those are held by what it deletes, below).
        said_by_the_window = ["/ " + limits + "\n"]
        for name, command in stand_alone_commands().items():
            with self.subTest(receiver=name):
                with started_for_storage(command, {}) as receiver:
                    for text in (said_by_the_window if name == "windows-host" else said):
                        self.assertIn(text, receiver.printed())
                contract.check_defaults(self, name, lambda bounds, command=command: started_for_storage(command,
                                                                                                       bounds))

    def test_the_log_a_receiver_makes_is_its_users_alone(self):
        # Under the usual umask, which lets everyone read what a process
        # makes: the folder --log names (one not there yet) and the month's
        # file it makes in it.
        old = os.umask(0o022)
        try:
            for name, command in stand_alone_commands().items():
                with self.subTest(receiver=name), tempfile.TemporaryDirectory() as base:
                    folder = os.path.join(base, "made")
                    code, printed = started_once(command, folder)
                    self.assertIsNone(code, printed)
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, printed)
                    (log,) = [n for n in os.listdir(folder) if n.endswith(".jsonl")]
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, log)).st_mode), 0o600)
        finally:
            os.umask(old)

    def test_a_record_s_keys_are_written_in_the_contracts_order(self):
        # Each stand-alone receiver's own line, as it wrote it for the plugin's form.
        for name, command in stand_alone_commands().items():
            with self.subTest(receiver=name), tempfile.TemporaryDirectory() as base:
                code, printed = started_once(command, os.path.join(base, "log.jsonl"))
                self.assertIsNone(code, printed)
                (log,) = [n for n in os.listdir(base) if n.endswith(".jsonl")]
                with open(os.path.join(base, log), encoding="utf-8") as f:
                    (record,) = [json.loads(line) for line in f]
                self.assertEqual(tuple(record), contract.KEYS)


class OutputNobodyReads(unittest.TestCase):
    """A receiver whose output goes to a pipe nobody reads (a pager left
    open) answers and logs every form all the same: its printed lines are a
    courtesy, and the pipe's few KiB fill after some hundred forms."""

    FORMS = 3000

    def test_every_form_is_answered(self):
        import subprocess
        import time
        for name, command in stand_alone_commands().items():
            with self.subTest(receiver=name), tempfile.TemporaryDirectory() as folder:
                with socket.socket() as free:
                    free.bind(("127.0.0.1", 0))
                    port = free.getsockname()[1]
                process = subprocess.Popen(command + [str(port), "--log", folder + "/"], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT)
                try:
                    deadline = time.monotonic() + 30
                    while True:
                        with socket.socket() as probe:
                            if probe.connect_ex(("127.0.0.1", port)) == 0:
                                break
                        self.assertIsNone(process.poll(), "stopped at start")
                        self.assertLess(time.monotonic(), deadline, "not listening after 30 s")
                        time.sleep(0.02)
                    request = contract.post(contract.GOOD).replace(b"PATH", b"/tandrevo", 1)
                    answers = [contract.exchange(port, request)[0] for _ in range(self.FORMS)]
                    self.assertEqual(answers, [200] * self.FORMS)
                finally:
                    process.kill()
                    process.wait(timeout=30)
                    process.stdout.close()
                lines = 0
                for month in os.listdir(folder):
                    with open(os.path.join(folder, month), "rb") as f:
                        lines += f.read().count(b"\n")
                self.assertEqual(lines, self.FORMS)


@contextlib.contextmanager
def started_for_storage(command, bounds):
    """The stand-alone receiver `command` as contract.check_storage starts
    it: logging to a folder of its own, with `bounds` as options (none:
    its defaults)."""
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
        options = [item for key, value in bounds.items() for item in ("--" + key.replace("_", "-"), str(value))]

        class Receiver:
            url = "/tandrevo"
            process = None

            def start(self):
                self.process, self.port = start_listening(command + ["0", "--log", folder + "/"] + options, out)

            def stop(self):
                self.process.kill()
                self.process.wait(timeout=30)

            def restart(self):
                self.stop()
                self.start()

            def printed(self):
                out.seek(0)
                return out.read().decode("utf-8", "replace")

        receiver = Receiver()
        receiver.folder = folder
        receiver.start()
        try:
            yield receiver
        finally:
            receiver.stop()


class StandAloneStorage(unittest.TestCase):
    """Both stand-alone receivers, as processes, keep the storage table:
    limits at their edges, a torn last line, a month deleted by hand, a
    disk below the floor, the months kept and deleted at a start."""

    def test_the_storage_table(self):
        for name, command in stand_alone_commands().items():
            contract.check_storage(self, name, lambda bounds, command=command: started_for_storage(command, bounds))


class TheLogsTotal(unittest.TestCase):
    """What the log's files hold in all is not listed again for every form,
    yet a month's file added or deleted by hand counts from the next form
    on, for both stand-alone receivers as processes; and the Python one
    lists the folder and asks the disk only when the folder changed, or
    once a second, however many forms come."""

    def test_a_month_added_or_deleted_by_hand_counts_at_once(self):
        for name, command in stand_alone_commands().items():
            with self.subTest(receiver=name), tempfile.TemporaryDirectory() as folder, \
                    tempfile.TemporaryFile() as out:
                process, port = start_listening(command + ["0", "--log", os.path.join(folder, "log.jsonl"),
                                                           "--total-limit-mb", "1"], out)
                try:

                    def post():
                        status, headers, _, _ = contract.exchange(port, contract.post(contract.GOOD).replace(
                            b"PATH", b"/tandrevo", 1))
                        return status, headers.get("x-tandrevo", [None])[0]

                    logged = (200, contract.LOGGED)
                    self.assertEqual([post() for _ in range(20)], [logged] * 20)

                    def an_old_month_added_and_deleted():
                        # Long past: a new month's first record would delete it.
                        old = os.path.join(folder, "log-2000-01.jsonl")
                        with open(old, "wb") as f:
                            f.write(b"x" * (1 << 20) + b"\n")
                        self.assertEqual(post(), (507, "not logged: the log's files have reached their limit of "
                                                       "1 MiB in all"))
                        os.remove(old)
                        self.assertEqual(post(), logged)

                    clock.in_one_month(an_old_month_added_and_deleted)
                finally:
                    process.kill()
                    process.wait(timeout=30)

    def test_the_folder_is_listed_and_the_disk_asked_only_when_it_changed(self):
        import time
        calls = {"listdir": 0, "statvfs": 0}
        listdir, free_bytes = os.listdir, receiver.free_bytes

        def counted_listdir(path):
            calls["listdir"] += 1
            return listdir(path)

        def counted_free_bytes(fd):
            calls["statvfs"] += 1
            return free_bytes(fd)

        with tempfile.TemporaryDirectory() as folder:
            server = receiver.Receiver(("127.0.0.1", 0), folder, out=io.StringIO())
            fields = {"function": "getfrqdata", "name": "n", "filename": "f.wav", "tone": 60}
            self.assertIsNone(server.log_form("/tandrevo", fields))  # makes the month's file: the folder changes
            receiver.os.listdir, receiver.free_bytes = counted_listdir, counted_free_bytes
            try:
                started = time.monotonic()
                results = [server.log_form("/tandrevo", fields) for _ in range(500)]
                seconds = time.monotonic() - started
            finally:
                receiver.os.listdir, receiver.free_bytes = listdir, free_bytes
                server.server_close()
            self.assertEqual(results, [None] * 500)
            # Once after the month's file was made, then at most once a second.
            for what, count in calls.items():
                self.assertLessEqual(count, 2 + seconds, what)
            # A month may end meanwhile: the lines of every month's file.
            lines = 0
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    lines += f.read().count(b"\n")
            self.assertEqual(lines, 501)


def months_bytes(folder):
    """Every month's file in `folder`, the oldest first, as one run of bytes."""
    data = b""
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as log:
            data += log.read()
    return data


@unittest.skipUnless(shutil.which("node"), "no node")
class NodeOnTheWire(unittest.TestCase):
    """The Node.js receiver as a VPS starts it answers the receivers' table
    alike, here without a server in front."""

    def test_the_receivers_contract(self):
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
            logs = os.path.join(folder, "logs")

            def log_bytes():
                return months_bytes(logs)

            process, port = start_listening(stand_alone_commands()["node"] + ["0", "--log", logs + "/",
                                                                              "--path", "/voice/get"], out)
            try:
                contract.check_table(self, "node", port, "/voice/get", log_bytes)
                contract.check_connections(self, "node", port, "/voice/get", log_bytes)
            finally:
                process.kill()
                process.wait(timeout=30)


@unittest.skipUnless(WINDOWS_HOST, "TANDREVO_RECEIVER_HOST names no host build of the Windows receiver")
class WindowsHostOnTheWire(unittest.TestCase):
    """The Windows receiver's own sources, built for this machine, answer
    the receivers' table alike: a rule changed everywhere but in
    tools/receiver/windows/ fails here, in the native lane, not only under
    Wine."""

    def test_the_receivers_contract(self):
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
            logs = os.path.join(folder, "logs")

            def log_bytes():
                return months_bytes(logs)

            process, port = start_listening(stand_alone_commands()["windows-host"] + ["0", "--log", logs + "/"], out)
            try:
                contract.check_table(self, "windows-host", port, "/voice/get", log_bytes)
                contract.check_connections(self, "windows-host", port, "/voice/get", log_bytes)
            finally:
                ended = process.poll()
                process.kill()
                process.wait(timeout=30)
                # Under the sanitizers a fault ends it: what they said is the failure's text.
                if ended is not None:
                    out.seek(0)
                    said = out.read().decode("utf-8", "replace")
                    fault = re.search(r"ERROR: |runtime error: ", said)
                    self.fail("tandrevo-receiver-host ended with %s: %s"
                              % (ended, said[fault.start():][:4000] if fault else said[-4000:]))


if __name__ == "__main__":
    unittest.main()
