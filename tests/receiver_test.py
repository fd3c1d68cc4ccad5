#!/usr/bin/env python3
"""The sample receiver: its form decoding and its answers on the wire."""
import http.client
import io
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver"))
import receiver  # noqa: E402
import form_cases  # noqa: E402


class ParseForm(unittest.TestCase):
    def test_plugin_bodies_decode(self):
        for body, fields in form_cases.GOOD:
            with self.subTest(body=body):
                self.assertEqual(receiver.parse_form(body), fields)

    def test_malformed_bodies_say_why(self):
        for body, reason in form_cases.BAD:
            with self.subTest(body=body):
                with self.assertRaises(receiver.BadForm) as caught:
                    receiver.parse_form(body)
                self.assertIn(reason, str(caught.exception))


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

    def test_rejections_answer_with_a_reason_and_keep_serving(self):
        self.assertEqual(self.post(b"tone=1"), (400, "not logged: missing field 'function'"))
        # A reason quoting what was sent stays printable ASCII in its header.
        self.assertEqual(self.post(b"function=getfrqdata&name=a&filename=b&tone=1&%E9%9F%B3%0D%0A=1"),
                         (400, "not logged: unknown field '?\\r\\n'"))
        status, _ = self.post(b"x" * (receiver.MAX_BODY + 1))
        self.assertEqual(status, 413)
        status, _ = self.post(b"function=getfrqdata&name=&filename=&tone=1")
        self.assertEqual(status, 200)
        self.assertEqual(len(self.logged()), 1)


if __name__ == "__main__":
    unittest.main()
