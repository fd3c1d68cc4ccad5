#!/usr/bin/env python3
"""The sample receiver: its form decoding and its answers on the wire; and
what --log names, for it and the Node.js receiver, started as a VPS starts
them."""
import http.client
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver"))
import receiver  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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
        contract.check_one_connection(self, "python", port, "/voice/get", log_bytes)
        contract.check_no_request_in_a_body(self, "python", port, "/voice/get", log_bytes)


RECEIVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver")


def started_once(command, log):
    """`command` PORT --log `log` started, sent the plugin's form and stopped
    (contract.started_once)."""
    return contract.started_once(lambda port: command + [str(port), "--log", log])


def stand_alone_commands():
    commands = {"python": [sys.executable, os.path.join(RECEIVERS, "receiver.py")]}
    if shutil.which("node"):
        commands["node"] = ["node", os.path.join(RECEIVERS, "receiver.js")]
    return commands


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
                self.assertIn("receiver: plugin.txt for this address (from this machine only: a library shipped with"
                              " it reaches no one else):\n    server=127.0.0.1\n    url=/tandrevo\n    port=%d\n"
                              % port, printed)


@unittest.skipUnless(shutil.which("node"), "no node")
class NodeOnTheWire(unittest.TestCase):
    """The Node.js receiver as a VPS starts it answers the receivers' table
    alike, here without a server in front."""

    def test_the_receivers_contract(self):
        import re
        import subprocess
        import time
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as out:
            logs = os.path.join(folder, "logs")

            def log_bytes():
                data = b""
                for name in sorted(os.listdir(logs)):
                    with open(os.path.join(logs, name), "rb") as log:
                        data += log.read()
                return data

            # What it prints goes to a file: a pipe nobody reads would stop it.
            process = subprocess.Popen(["node", os.path.join(RECEIVERS, "receiver.js"), "0", "--log", logs + "/",
                                        "--path", "/voice/get"], stdout=out, stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + 30
                port = None
                while port is None:
                    out.seek(0)
                    said = re.search(rb"receiver: listening on http://127\.0\.0\.1:(\d+)/", out.read())
                    if said:
                        port = int(said.group(1))
                    self.assertIsNone(process.poll(), "receiver.js stopped")
                    self.assertLess(time.monotonic(), deadline, "receiver.js said nothing of where it listens")
                    time.sleep(0.02)
                contract.check_table(self, "node", port, "/voice/get", log_bytes)
                contract.check_one_connection(self, "node", port, "/voice/get", log_bytes)
                contract.check_no_request_in_a_body(self, "node", port, "/voice/get", log_bytes)
            finally:
                process.kill()
                process.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
