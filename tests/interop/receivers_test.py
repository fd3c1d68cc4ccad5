#!/usr/bin/env python3
"""The three receivers answer the same way on the servers they are deployed
on: one table of request bodies, the status each must get, and what a good
one must log. Every answer carries a Content-Length and none is a redirect.

usage: receivers_test.py
"""
import http.client
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

GOOD = [
    (b"function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60",
     {"function": "getfrqdata", "name": "Sample Voice", "filename": "a i.wav", "tone": 60}),
    (b"function=getpcmdata&name=%E8%A1%A8%E7%A4%BA&filename=%E3%81%82%26%3D%2B%25.wav&tone=-2147483648",
     {"function": "getpcmdata", "name": "表示", "filename": "あ&=+%.wav", "tone": -2147483648}),
    (b"tone=2147483647&filename=&name=&function=getfrqdata",
     {"function": "getfrqdata", "name": "", "filename": "", "tone": 2147483647}),
]
BAD = [
    (b"function=getfrqdata&name=a&filename=b", "a missing field"),
    (b"function=getfrqdata&name=a&filename=b&tone=1&volume=3", "an unknown field"),
    (b"function=getfrqdata&name=a&name=b&filename=b&tone=1", "a field twice"),
    (b"function=getwavdata&name=a&filename=b&tone=1", "an unknown function"),
    (b"function=getfrqdata&name=a&filename=b&tone=2147483648", "a tone beyond 32 bits"),
    (b"function=getfrqdata&name=a&filename=b&tone=1.5", "a tone that is not whole"),
    (b"function=getfrqdata&name=%G1&filename=b&tone=1", "a bad escape"),
    (b"function=getfrqdata&name=%E9%9F&filename=b&tone=1", "bytes that are not UTF-8"),
    ("function=getfrqdata&name=é&filename=b&tone=1".encode("utf-8"), "a raw non-ASCII byte"),
    (b"function", "a field without ="),
]


def request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Content-Length"), response.getheader("Transfer-Encoding")
    finally:
        connection.close()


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
            logged = [{k: r[k] for k in ("function", "name", "filename", "tone")} for r in server.records()]
            self.assertEqual(logged, [fields for _, fields in GOOD], server.label)

    def test_php_under_apache_with_mod_php(self):
        self.check("apache-mod-php")

    def test_php_under_its_builtin_server(self):
        self.check("php-builtin")

    def test_node(self):
        self.check("node")

    def test_python_behind_nginx(self):
        self.check("nginx-python")


if __name__ == "__main__":
    unittest.main(verbosity=2)
