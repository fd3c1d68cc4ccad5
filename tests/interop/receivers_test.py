#!/usr/bin/env python3
"""The three receivers answer the same way on the servers they are deployed
on: one table of request bodies, the status each must get, and what a good
one must log. Every answer carries a Content-Length and none is a redirect.

usage: receivers_test.py
"""
import datetime
import http.client
import json
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import servers  # noqa: E402
from form_cases import BAD, GOOD  # noqa: E402


def exchange(port, method, path, body=None):
    """Returns the answer's status, headers and body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def request(port, method, path, body=None):
    status, headers, _ = exchange(port, method, path, body)
    return status, headers.get("Content-Length"), headers.get("Transfer-Encoding")


class Receivers(unittest.TestCase):
    def check(self, shape):
        with servers.SHAPES[shape]() as server:
            def answer(method, body, want_status, what):
                status, length, chunked = request(server.port, method, server.url, body)
                with self.subTest(server=server.label, case=what):
                    self.assertEqual(status, want_status)
                    self.assertIsNotNone(length, "no Content-Length")
                    self.assertIsNone(chunked)

            for body, _ in GOOD:
                answer("POST", body, 200, body.decode())
            for body, what in BAD:
                answer("POST", body, 400, what)
            answer("GET", None, 405, "a GET")
            answer("POST", b"function=getfrqdata&name=" + b"a" * 70000 + b"&filename=b&tone=1", 413,
                   "a body over 64 KiB")
            records = server.records()
            logged = [{k: r[k] for k in ("function", "name", "filename", "tone")} for r in records]
            self.assertEqual(logged, [fields for _, fields in GOOD], server.label)
            # Every receiver writes its time with a zone, so that a log read
            # elsewhere (the report) still places each call in its hour.
            for record in records:
                with self.subTest(server=server.label, time=record["time"]):
                    self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$")
                    written = datetime.datetime.fromisoformat(record["time"].replace("Z", "+00:00"))
                    self.assertLess(abs(time.time() - written.timestamp()), 600)

    def test_php_under_apache_with_mod_php(self):
        self.check("apache-mod-php")

    def test_the_log_is_private_as_uploaded(self):
        """After one good form, nothing an outsider can ask for gives the log
        away: neither its records nor its name. Where the server reads the
        log folder's .htaccess, even the log's own path is refused."""
        marker = "private-%d.wav" % os.getpid()
        body = ("function=getfrqdata&name=v&filename=%s&tone=1" % marker).encode()
        shapes = [("apache-mod-php", {}, True), ("apache-mod-php", {"allow_override": "None"}, False),
                  ("php-builtin", {}, False), ("node", {}, False), ("nginx-python", {}, False)]
        for shape, options, denies_own_path in shapes:
            with servers.SHAPES[shape](**options) as server:
                self.assertEqual(request(server.port, "POST", server.url, body)[0], 200)
                log = server.form_log
                self.assertIsNotNone(log)
                secret = os.path.basename(log).encode()
                for path in server.guessable_paths:
                    status, _, answer = exchange(server.port, "GET", path)
                    with self.subTest(server=server.label, path=path, status=status):
                        self.assertNotIn(marker.encode(), answer)
                        self.assertNotIn(secret, answer)
                if denies_own_path:
                    # Even one who knows the name is refused.
                    own = "/" + os.path.relpath(log, server.docroot).replace(os.sep, "/")
                    status, _, answer = exchange(server.port, "GET", own)
                    with self.subTest(server=server.label, path=own):
                        self.assertEqual(status, 403)
                        self.assertNotIn(marker.encode(), answer)
                print("\nshape: %s, log private: %d outside requests gave away neither its records nor its name%s"
                      % (server.label, len(server.guessable_paths),
                         "; its own path is refused (403)" if denies_own_path else ""), flush=True)

    def test_php_logs_every_accepted_form_whole_or_answers_500(self):
        """receive.php has no start of its own: a GET tells whether it can
        keep its log. A form it cannot log gets 500 and its reason; one it
        logs is one whole line, whatever came before or is in the path."""
        if os.geteuid() != 0:
            self.skipTest("needs Apache's children to run as another user than the test")
        good = b"function=getfrqdata&name=v&filename=a.wav&tone=1"
        with servers.SHAPES["apache-mod-php"]() as server:
            folder = os.path.join(server.docroot, "tandrevo")
            os.chmod(folder, 0o755)  # the test's (root's) folder: Apache's user cannot write there
            status, _, answer = exchange(server.port, "GET", server.url)
            self.assertEqual(status, 405)
            self.assertIn(b"the log is NOT writable: cannot create the folder tandrevo-data", answer)
            status, _, answer = exchange(server.port, "POST", server.url, good)
            self.assertEqual((status, answer), (500, b"the form was not logged: cannot create the folder "
                                                     b"tandrevo-data beside the script\n"))
            os.chmod(folder, 0o777)
            status, _, answer = exchange(server.port, "GET", server.url)
            self.assertIn(b"the log is writable", answer)
            # A crash mid-line left a torn record; a path holds a byte that is not UTF-8.
            with open(server.form_log, "ab") as f:
                f.write(b'{"time":"2026-12-14T00:00:00.000+00:00","path":"/tandr')
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
                raw.sendall(b"POST /tandrevo/receive.php?\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                            b"Content-Length: %d\r\n\r\n" % len(good) + good)
                reply = b""
                while chunk := raw.recv(65536):
                    reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
            with open(server.form_log, "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[-1], b"")
            self.assertTrue(lines[-3].endswith(b'"path":"/tandr'), lines[-3:])
            record = json.loads(lines[-2])
            self.assertEqual((record["path"], record["filename"]), ("/tandrevo/receive.php?\ufffd", "a.wav"))

    def test_php_under_its_builtin_server(self):
        self.check("php-builtin")

    def test_node(self):
        self.check("node")

    def test_python_behind_nginx(self):
        self.check("nginx-python")


class StandAloneReceivers(unittest.TestCase):
    """The Node.js and Python receivers on their own, as a VPS runs them: a
    log they cannot append to stops them at start, naming it; a failed
    append later answers 500 with the reason; a line torn by a crash never
    swallows the next record."""

    COMMANDS = {
        "node": lambda port, log: ["node", os.path.join(servers.RECEIVERS, "receiver.js"), str(port), "--log", log,
                                   "--path", "/tandrevo"],
        "python": lambda port, log: [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(port),
                                     "--log", log],
    }
    GOOD = b"function=getfrqdata&name=v&filename=a.wav&tone=1"

    def test_a_log_that_cannot_be_appended_to_stops_the_start(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("start-") as folder:
                log = os.path.join(folder, "missing-folder", "log.jsonl")
                done = subprocess.run(command(servers.free_port(), log), capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertIn(("cannot append to the log " + log).encode(), done.stderr)

    def test_torn_lines_and_failed_appends(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("torn-") as folder:
                log = os.path.join(folder, "log.jsonl")
                with open(log, "wb") as f:
                    f.write(b'{"time":"x","path":"/tandrevo","function":"getfrqdata"}\n{"time":"2026-12-14T0')
                port = servers.free_port()
                with servers.running(command(port, log), [port], name):
                    self.assertEqual(request(port, "POST", "/tandrevo", self.GOOD)[0], 200)
                    with open(log, "rb") as f:
                        lines = f.read().split(b"\n")
                    self.assertEqual(lines[1], b'{"time":"2026-12-14T0')
                    self.assertEqual(json.loads(lines[2])["filename"], "a.wav")
                    self.assertEqual(lines[3:], [b""])
                    # The log is taken away under the running receiver.
                    os.remove(log)
                    os.mkdir(log)
                    status, _, answer = exchange(port, "POST", "/tandrevo", self.GOOD)
                    self.assertEqual(status, 500)
                    self.assertTrue(answer.startswith(b"the form was not logged: cannot append to the log"), answer)
                    # It keeps serving.
                    self.assertEqual(request(port, "GET", "/tandrevo")[0], 405)


if __name__ == "__main__":
    unittest.main(verbosity=2)
