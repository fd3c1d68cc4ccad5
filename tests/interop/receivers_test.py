#!/usr/bin/env python3
"""The four receivers answer the same way on the servers they are deployed
on: one table of request bodies, the status each must get, and what a good
one must log. Every answer to a POST has an empty body with its
Content-Length and says in "X-Tandrevo" what became of the form; none is a
redirect. A form is logged as one whole line or not at all.

usage: receivers_test.py
"""

import datetime
import glob
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import contract  # noqa: E402
import servers  # noqa: E402
from receiver_io import BROWSER, exchange, post, read_bytes, request  # noqa: E402

PHP_SHAPES = servers.shapes_where(receiver="receive.php")


class Receivers(unittest.TestCase):
    def check(self, shape, **options):
        with servers.SHAPES[shape](**options) as server:
            def log_bytes():
                return b"".join(read_bytes(path) for path in server.form_logs)

            contract.check_table(self, shape, server.port, server.url, log_bytes)
            contract.check_connections(self, shape, server.port, server.url, log_bytes)
            if shape in PHP_SHAPES:
                # The page a browser shows: its own answers reach the plugin with a
                # length. (Debian's nginx passes PHP the host without its port.)
                _, _, page = exchange(server.port, "GET", "%s?port=%d" % (server.url, server.port),
                                      headers=BROWSER)
                self.assertIn(b"self-check: OK (the answers carry a Content-Length)", page)
                # Only a browser's visit asks: a redirected plugin call does not.
                _, _, page = exchange(server.port, "GET", server.url)
                self.assertIn(b"self-check: made when this page is opened in a browser", page)
            # Every receiver stamps its records in UTC, so that a record's
            # month does not depend on the receiver, and a log read elsewhere
            # (the report) still places each call in its hour.
            for record in server.records():
                written = datetime.datetime.fromisoformat(record["time"].replace("Z", "+00:00"))
                self.assertLess(abs(servers.shape_now(shape) - written.timestamp()), 600, server.label)
            print("\nshape: %s, the contract's %d requests answered and logged as the table says"
                  % (server.label, len(contract.CASES)), flush=True)

    def test_a_long_path_is_logged_as_sent(self):
        """Where no server in front limits the request line (Apache and
        nginx stop at 8 KiB), a form to a path of 9,000 bytes is logged with
        that path: PHP's decoding of it once failed past 8,190 bytes."""
        request, logged = contract.long_path_case(9000)
        for shape in [s for s in servers.SHAPES if contract.SHAPES[s].server not in ("Apache httpd", "nginx")]:
            with self.subTest(shape=shape), servers.SHAPES[shape]() as server:
                url = server.url.encode()
                status, headers, _, _ = contract.exchange(server.port, request.replace(b"PATH", url, 1))
                self.assertEqual((status, headers.get("x-tandrevo")), (200, ["logged"]))
                self.assertRegex(read_bytes(server.form_log), b"\\A" + re.escape(logged.replace(b"PATH", url))
                                 .replace(b"TIME", contract.TIME.pattern) + b"\\Z")

    def test_no_answer_names_the_log(self):
        """A log that cannot be appended to is refused with the same reason
        everywhere, and the answer, which goes to whoever sent the form,
        names neither the log's folder nor its file."""
        for shape in servers.SHAPES:
            with self.subTest(shape=shape), servers.SHAPES[shape]() as server:
                self.assertEqual(post(server.port, server.url, contract.GOOD), (200, "logged"))
                log = server.form_log
                os.remove(log)
                os.mkdir(log)
                status, headers, _ = exchange(server.port, "POST", server.url, contract.GOOD)
                self.assertEqual((status, headers.get("X-Tandrevo")),
                                 (contract.status_on(shape, 500), "not logged: cannot append to the log"))
                told = str(headers).lower()
                for secret in (os.path.basename(log), os.path.dirname(log), os.path.basename(os.path.dirname(log))):
                    self.assertNotIn(secret.lower(), told)
                os.rmdir(log)

    def test_php_under_apache_with_mod_php(self):
        self.check("apache-mod-php")

    def test_php_under_apache_with_php_fpm(self):
        self.check("apache-fpm")

    def test_php_as_cgi(self):
        self.check("apache-cgi")

    def test_php_as_cgi_with_the_hosts_length_setting(self):
        self.check("apache-cgi", trusted_length=True)

    def test_php_under_nginx_with_php_fpm(self):
        self.check("nginx-fpm")

    def test_php_under_apache_with_mod_fcgid(self):
        self.check("apache-fcgid")

    def test_php_as_cgi_through_suexec_as_the_uploader(self):
        self.check("apache-suexec")

    def test_php_as_cgi_behind_nginx_in_front_of_apache(self):
        self.check("nginx-apache-cgi")

    def test_the_log_is_private_as_uploaded(self):
        """After one good form, nothing an outsider can ask for gives the log
        away: neither its records nor its name, the receiver's own address
        included. An old log left beside receive.php by an earlier version is
        moved into the private folder. Where the server reads the log
        folder's .htaccess, even the log's own path is refused."""
        marker = "private-%d.wav" % os.getpid()
        body = ("function=getfrqdata&name=v&filename=%s&tone=1" % marker).encode()
        old = b'{"time":"%s","path":"/old","function":"getfrqdata","name":"v",' \
              b'"filename":"old-%d.wav","tone":1}\n' % (contract.SOME_TIME, os.getpid())
        shapes = [("apache-mod-php", {}, True), ("apache-mod-php", {"allow_override": "None"}, False),
                  ("apache-fpm", {}, True), ("apache-cgi", {}, True), ("apache-fcgid", {}, True),
                  ("apache-suexec", {}, True), ("nginx-apache-cgi", {}, True), ("nginx-fpm", {}, False),
                  ("php-builtin", {}, False), ("node", {}, False), ("nginx-python", {}, False),
                  ("windows", {}, False)]
        for shape, options, denies_own_path in shapes:
            with servers.SHAPES[shape](**options) as server:
                if server.docroot:
                    with open(os.path.join(server.docroot, "tandrevo", "tandrevo-log.jsonl"), "wb") as f:
                        f.write(old)
                self.assertEqual(request(server.port, "POST", server.url, body)[0], 200)
                log = server.form_log
                self.assertIsNotNone(log)
                secret = os.path.basename(log).encode()
                asked = server.guessable_paths + [server.url]
                for path in asked:
                    status, _, answer = exchange(server.port, "GET", path)
                    with self.subTest(server=server.label, path=path, status=status):
                        self.assertNotIn(marker.encode(), answer)
                        self.assertNotIn(b"old-%d" % os.getpid(), answer)
                        self.assertNotIn(secret, answer)
                if server.docroot:
                    # The old log moved into the private folder, whole.
                    moved = glob.glob(os.path.join(os.path.dirname(log), "upgraded-*.jsonl"))
                    self.assertEqual(len(moved), 1, server.label)
                    with open(moved[0], "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assertFalse(os.path.exists(os.path.join(server.docroot, "tandrevo", "tandrevo-log.jsonl")))
                if denies_own_path:
                    # Even one who knows the name is refused.
                    own = "/" + os.path.relpath(log, server.docroot).replace(os.sep, "/")
                    status, _, answer = exchange(server.port, "GET", own)
                    with self.subTest(server=server.label, path=own):
                        self.assertEqual(status, 403)
                        self.assertNotIn(marker.encode(), answer)
                where = ("%d outside requests gave away neither its records nor its name" % len(asked)
                         if server.docroot else "served files: none; its own address gives nothing away")
                print("\nshape: %s, log private: %s%s"
                      % (server.label, where, "; its own path is refused (403)" if denies_own_path else ""),
                      flush=True)

    def test_php_under_its_builtin_server(self):
        self.check("php-builtin")

    def test_node(self):
        self.check("node")

    def test_python_behind_nginx(self):
        self.check("nginx-python")

    def test_python_on_its_own(self):
        self.check("python")

    def test_the_windows_receiver(self):
        self.check("windows")


if __name__ == "__main__":
    unittest.main(verbosity=2)
