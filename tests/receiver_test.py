#!/usr/bin/env python3
"""The sample receiver: its form decoding and its answers on the wire; and
what --log names, for it and the Node.js receiver, started as a VPS starts
them."""
import http.client
import io
import json
import re
import os
import shutil
import socket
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
             "not logged: body over 65536 bytes"),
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


def stand_alone_commands():
    """The stand-alone receivers' command lines, on the test clock."""
    commands = {"python": [sys.executable, os.path.join(RECEIVERS, "receiver.py")]}
    if shutil.which("node"):
        commands["node"] = ["node", os.path.join(RECEIVERS, "receiver.js")]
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
        said = re.search(rb"receiver: listening on http://127\.0\.0\.1:(\d+)/", out.read())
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
        for name, command in stand_alone_commands().items():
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
    """Each receiver's own defaults, its reasons for a form it does not log
    and its record's keys are the contract module's: a receiver that
    changes one alone fails here, without a server."""

    def source(self, name):
        with open(os.path.join(RECEIVERS, name), encoding="utf-8") as f:
            return f.read()

    def test_the_defaults_are_the_contracts(self):
        php, py, js = (self.source(name) for name in ("receive.php", "receiver.py", "receiver.js"))
        exe_rules, exe_main = self.source("windows/log_rules.h"), self.source("windows/receiver_main.cpp")
        written = {
            "receive.php": lambda key: re.findall(r"^const TANDREVO_%s = (\d+);$" % key.upper(), php, re.M),
            "receiver.py": lambda key: re.findall(r"^%s = (\d+)$" % key.upper(), py, re.M),
            "receiver.js": lambda key: re.findall(r"^const %s = (\d+);$" % key.upper(), js, re.M),
            "tandrevo-receiver.exe": lambda key: re.findall(
                r"^\s+uint64_t %s = (\d+);" % {"month_limit_mb": "month_mb", "total_limit_mb": "total_mb",
                                               "min_free_mb": "free_mb", "keep_months": "keep_months"}[key],
                exe_rules + exe_main, re.M),
        }
        for receiver_name, found in written.items():
            for key, value in contract.DEFAULTS.items():
                with self.subTest(receiver=receiver_name, default=key):
                    self.assertEqual(found(key), [str(value)])
        # And as their usage lines say them.
        for receiver_name, text in (("receiver.py", py), ("receiver.js", js), ("tandrevo-receiver.exe", exe_main)):
            for key, value in contract.DEFAULTS.items():
                with self.subTest(receiver=receiver_name, usage=key):
                    self.assertIn("[--%s %d]" % (key.replace("_", "-"), value), text)

    def test_the_reasons_are_the_contracts(self):
        sources = {"receive.php": self.source("receive.php"), "receiver.py": self.source("receiver.py"),
                   "receiver.js": self.source("receiver.js"),
                   "tandrevo-receiver.exe": self.source("windows/log_rules.cpp") + self.source("windows/month_log.cpp")}
        for receiver_name, text in sources.items():
            for key, reason in contract.LIMIT_REASONS.items():
                before, after = reason.split("{}")
                with self.subTest(receiver=receiver_name, reason=reason):
                    # The number goes between the two pieces, however the language joins them.
                    self.assertRegex(text, re.escape(before) + r"""["'`]?\s*[^"'`\n]{1,60}?\s*["'`]?""" +
                                     re.escape(after) + r"""["'`]""")
            with self.subTest(receiver=receiver_name, reason=contract.APPEND_FAILED):
                self.assertRegex(text, r"""["']%s["']""" % re.escape(contract.APPEND_FAILED))

    def test_the_check_programs_reading_of_a_limit_is_the_contracts(self):
        # Its table of the limits' reasons, tested itself in setting_review_test.
        with open(os.path.join(RECEIVERS, "..", "check", "setting_review.cpp"), encoding="utf-8") as f:
            table = re.search(r"const LimitReason kLimitReasons\[\d+\] = \{\n(.*?)\n\};", f.read(), re.S).group(1)
        read = [tuple(pair) for pair in re.findall(r'^\s+\{"([^"]*)", "([^"]*)"\},$', table, re.M)]
        self.assertEqual(read, [tuple(reason.split("{}")) for reason in contract.LIMIT_REASONS.values()])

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


class StandAloneStorage(unittest.TestCase):
    """Both stand-alone receivers, as processes, keep the storage table:
    limits at their edges, a torn last line, a month deleted by hand, a
    disk below the floor, the months kept and deleted at a start."""

    def test_the_storage_table(self):
        import contextlib

        @contextlib.contextmanager
        def started(command, bounds):
            with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
                options = [item for key, value in bounds.items() for item in ("--" + key.replace("_", "-"), str(value))]

                class Receiver:
                    url = "/tandrevo"
                    process = None

                    def start(self):
                        self.process, self.port = start_listening(command + ["0", "--log", folder + "/"] + options,
                                                                  out)

                    def stop(self):
                        self.process.kill()
                        self.process.wait(timeout=30)

                    def restart(self):
                        self.stop()
                        self.start()

                receiver = Receiver()
                receiver.folder = folder
                receiver.start()
                try:
                    yield receiver
                finally:
                    receiver.stop()

        for name, command in stand_alone_commands().items():
            contract.check_storage(self, name, lambda bounds, command=command: started(command, bounds))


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


@unittest.skipUnless(shutil.which("node"), "no node")
class NodeOnTheWire(unittest.TestCase):
    """The Node.js receiver as a VPS starts it answers the receivers' table
    alike, here without a server in front."""

    def test_the_receivers_contract(self):
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
            logs = os.path.join(folder, "logs")

            def log_bytes():
                data = b""
                for name in sorted(os.listdir(logs)):
                    with open(os.path.join(logs, name), "rb") as log:
                        data += log.read()
                return data

            process, port = start_listening(stand_alone_commands()["node"] + ["0", "--log", logs + "/",
                                                                              "--path", "/voice/get"], out)
            try:
                contract.check_table(self, "node", port, "/voice/get", log_bytes)
                contract.check_connections(self, "node", port, "/voice/get", log_bytes)
            finally:
                process.kill()
                process.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
