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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import servers  # noqa: E402
from form_cases import BAD, GOOD  # noqa: E402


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
