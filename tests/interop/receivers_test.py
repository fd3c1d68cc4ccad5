#!/usr/bin/env python3
"""The four receivers answer the same way on the servers they are deployed
on: one table of request bodies, the status each must get, and what a good
one must log. Every answer to a POST has an empty body with its
Content-Length and says in "X-Tandrevo" what became of the form; none is a
redirect. A form is logged as one whole line or not at all.

usage: receivers_test.py
"""
import contextlib
import datetime
import errno
import glob
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import contract  # noqa: E402
import servers  # noqa: E402


# What a browser sends that the plugin's requests never carry.
BROWSER = {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}


def exchange(port, method, path, body=None, headers=None, headed=None):
    """Returns the answer's status, headers and body; `headed` is called
    once the head has come, before the body is read."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = dict(headers or {})
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        if headed:
            headed()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def request(port, method, path, body=None):
    status, headers, _ = exchange(port, method, path, body)
    return status, headers.get("Content-Length"), headers.get("Transfer-Encoding")


def post(port, path, body):
    """Returns the status and the X-Tandrevo header of a POST's answer."""
    status, headers, _ = exchange(port, "POST", path, body)
    return status, headers.get("X-Tandrevo")


def raw_post(port, target, body):
    """Posts with the request line's target as bytes; returns the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        raw.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = b""
        while chunk := raw.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1])


PHP_SHAPES = servers.shapes_where(receiver="receive.php")
# A full disk and the guards depend on what appends to the log and who owns
# its files, not on the server in front.
STORAGE_SHAPES = servers.one_shape_per("runtime", "owner")


class Receivers(unittest.TestCase):
    def check(self, shape, **options):
        with servers.SHAPES[shape](**options) as server:
            def log_bytes():
                return b"".join(read_bytes(path) for path in server.form_logs)

            contract.check_table(self, shape, server.port, server.url, log_bytes)
            contract.check_one_connection(self, shape, server.port, server.url, log_bytes)
            contract.check_no_request_in_a_body(self, shape, server.port, server.url, log_bytes)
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
                self.assertLess(abs(time.time() - written.timestamp()), 600, server.label)
            print("\nshape: %s, the contract's %d requests answered and logged as the table says"
                  % (server.label, len(contract.CASES)), flush=True)

    def test_a_long_path_is_logged_as_sent(self):
        """Where no server in front limits the request line (Apache and
        nginx stop at 8 KiB), a form to a path of 9,000 bytes is logged with
        that path: PHP's decoding of it once failed past 8,190 bytes."""
        request, logged = contract.long_path_case(9000)
        for shape in [s for s in servers.SHAPES if servers.FACTS[s].server not in ("Apache httpd", "nginx")]:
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

    def test_php_as_cgi_answers_with_a_length_with_no_setting_of_the_hosts(self):
        """Apache sends a CGI script's own answer without a length;
        receive.php's goes out with one all the same, a refused form's too,
        and the page a browser shows says so. (An empty answer of a script
        gets a length from Apache only when the script has ended before
        Apache sends the head, which no script can count on: the measured
        fact is shown with a body that comes in two parts, the second once
        the head has come. A pause between them was not: PHP's own output
        buffer held the first part back, and on a loaded machine Apache read
        the whole answer and its end at once and gave it a length.)"""
        with servers.apache_cgi() as server:
            folder = os.path.join(server.docroot, "tandrevo")
            headed = os.path.join(folder, "headed")
            with open(os.path.join(folder, "parts.php"), "w") as f:
                # PHP's own output buffer is emptied first, or flush() sends nothing.
                f.write("<?php header('Content-Length: 2'); while (ob_get_level()) ob_end_flush(); echo 'o'; flush();\n"
                        "for ($i = 0; $i < 3000 && !file_exists(__DIR__ . '/headed'); $i++) usleep(10000);\n"
                        "echo 'k';\n")
            status, headers, data = exchange(server.port, "POST", "/tandrevo/parts.php", contract.GOOD,
                                             headed=lambda: open(headed, "w").close())
            self.assertEqual((status, headers.get("Transfer-Encoding"), headers.get("Content-Length"), data),
                             (200, "chunked", None, b"ok"), "the measured fact receive.php works around")
            for body, result in ((contract.GOOD, "logged"), (b"tone=1", "not logged: missing field: function")):
                status, headers, data = exchange(server.port, "POST", server.url, body)
                self.assertEqual((status, headers.get("X-Tandrevo"), headers.get("Content-Length"), data),
                                 (200, result, "0", b""))
                self.assertIsNone(headers.get("Transfer-Encoding"))
            _, _, page = exchange(server.port, "GET", server.url, headers=BROWSER)
            self.assertIn("self-check (a plain-HTTP POST to http://127.0.0.1:%d%s, as the plugin sends it): OK"
                          % (server.port, server.url), page.decode("utf-8"))
            self.assertEqual(len(server.records()), 1, "the self-check logs nothing")

    def test_the_self_check_posts_over_plain_http_as_the_plugin_does(self):
        """Opened over https, the page still tests the plain-HTTP address the
        plugin will post to: a host's always-HTTPS rule shows as NOT OK with
        its target; exempted, OK; where nothing answers, what to use instead."""
        for exempt, says in ((None, "self-check: NOT OK: the POST is redirected (HTTP 301, to https://127.0.0.1:%d"
                                    "/tandrevo/receive.php)"),
                             ("/tandrevo/receive.php", ": OK (the answers carry a Content-Length)")):
            with self.subTest(exempt=exempt), servers.apache_mod_php(redirect="https", exempt=exempt) as server:
                connection = http.client.HTTPSConnection("127.0.0.1", server.tls_port, timeout=30,
                                                         context=ssl._create_unverified_context())
                connection.request("GET", "%s?port=%d" % (server.url, server.redirecting_port), headers=BROWSER)
                page = connection.getresponse().read().decode("utf-8")
                connection.close()
                self.assertIn("self-check (a plain-HTTP POST to http://127.0.0.1:%d%s, as the plugin sends it)"
                              % (server.redirecting_port, server.url), page)
                self.assertIn(says % server.tls_port if "%d" in says else says, page)
                if exempt is None:
                    self.assertIn("NG: リダイレクトされます（HTTP 301、https://127.0.0.1:%d/" % server.tls_port, page)
        with servers.apache_mod_php() as server:
            _, _, page = exchange(server.port, "GET", "%s?port=%d" % (server.url, servers.free_port()),
                                  headers=BROWSER)
            self.assertIn("could not be made: cannot connect", page.decode("utf-8"))
            self.assertIn("tandrevo-check.exe", page.decode("utf-8"))
            # Whoever opens the page names the host: the test still goes to
            # this server's own address, never to the one named.
            with socket.socket() as elsewhere:
                elsewhere.bind(("127.0.0.2", 0))
                elsewhere.listen(1)
                elsewhere.settimeout(0.5)
                named = "127.0.0.2:%d" % elsewhere.getsockname()[1]
                _, _, page = exchange(server.port, "GET", "%s?port=%d" % (server.url, elsewhere.getsockname()[1]),
                                      headers=dict(BROWSER, Host=named))
                with self.assertRaises(socket.timeout):
                    elsewhere.accept()
            self.assertIn("a plain-HTTP POST to http://%s%s" % (named, server.url), page.decode("utf-8"))

    def test_the_log_is_private_as_uploaded(self):
        """After one good form, nothing an outsider can ask for gives the log
        away: neither its records nor its name, the receiver's own address
        included. An old log left beside receive.php by an earlier version is
        moved into the private folder. Where the server reads the log
        folder's .htaccess, even the log's own path is refused."""
        marker = "private-%d.wav" % os.getpid()
        body = ("function=getfrqdata&name=v&filename=%s&tone=1" % marker).encode()
        old = b'{"time":"2025-01-01T00:00:00+00:00","path":"/old","function":"getfrqdata","name":"v",' \
              b'"filename":"old-%d.wav","tone":1}\n' % os.getpid()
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

    def test_php_page_names_who_runs_it_and_an_old_log_left_public(self):
        """The page tells which folder permissions fit the way PHP runs, and
        says NOT OK while a log of an earlier version stays beside the
        script; every request tries to move it until it is gone."""
        if os.geteuid() != 0:
            self.skipTest("needs Apache's children to run as another user than the test")
        with servers.php_builtin() as server:
            page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
            self.assertIn("permissions: PHP runs as the user who uploaded this script: leave the folders at 755", page)
        with servers.apache_mod_php() as server:
            folder = os.path.join(server.docroot, "tandrevo")
            old = os.path.join(folder, "tandrevo-log.jsonl")
            with open(old, "wb") as f:
                f.write(b'{"time":"2025-01-01T00:00:00+00:00"}\n')
            os.chmod(folder, 0o1777)  # sticky: Apache's user cannot move the test's file
            self.assertEqual(post(server.port, server.url, contract.GOOD), (200, "logged"))
            self.assertTrue(os.path.exists(old))
            page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
            self.assertIn("permissions: PHP runs as the web server's user. The log is writable: leave the folders as"
                          " they are.", page)
            self.assertIn("NOT OK: the log of an earlier version, tandrevo-log.jsonl, is still beside this script",
                          page)
            os.chmod(folder, 0o777)
            self.assertEqual(post(server.port, server.url, contract.GOOD), (200, "logged"))
            self.assertFalse(os.path.exists(old))
            self.assertNotIn("earlier version", exchange(server.port, "GET", server.url)[2].decode("utf-8"))

    def test_php_pages_not_ok_names_its_cause_and_folder(self):
        """Where the script's folder is not writable and tandrevo-data not
        made yet, the page says so of the script's folder, in both
        languages, and what to make it; where the host disabled the posix
        functions, the permissions line is there all the same."""
        if os.geteuid() != 0:
            self.skipTest("needs Apache's children to run as another user than the test")
        with servers.apache_mod_php() as server:
            os.chmod(os.path.join(server.docroot, "tandrevo"), 0o755)
            page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
            self.assertIn("記録: NG: このスクリプトのフォルダーに書き込めないため、tandrevo-data フォルダーを作れません"
                          " / the log is NOT writable: cannot create the folder tandrevo-data beside the script", page)
            self.assertIn("permissions: PHP runs as the web server's user: make the folder the log line above names"
                          " (this script's folder, or tandrevo-data) 707", page)
            self.assertFalse(os.path.exists(os.path.join(server.docroot, "tandrevo", "tandrevo-data")))
        with servers.work_folder("php-noposix-") as folder:
            docroot = servers.php_docroot(folder)
            port = servers.free_port()
            with servers.running(["php", "-d", "disable_functions=posix_geteuid", "-S", "127.0.0.1:%d" % port, "-t",
                                  docroot], [port], "php -S", os.path.join(folder, "out.txt"),
                                 env={"PHP_CLI_SERVER_WORKERS": "2"}):
                page = exchange(port, "GET", "/tandrevo/receive.php")[2].decode("utf-8")
            self.assertIn("permissions: PHP runs as the user who uploaded this script: leave the folders at 755", page)

    def test_php_repairs_its_guard(self):
        """A .htaccess in tandrevo-data left empty or cut short is made
        whole again by the next request, and the log is refused again; a
        deleted index.html is made again, so that the folder is not listed."""
        good = b"function=getfrqdata&name=v&filename=a.wav&tone=1"
        with servers.apache_mod_php() as server:
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            guard = os.path.join(os.path.dirname(server.form_log), ".htaccess")
            with open(guard, "rb") as f:
                whole = f.read()
            own = "/" + os.path.relpath(server.form_log, server.docroot).replace(os.sep, "/")
            for damage in (b"", whole[:len(whole) // 2], b"# emptied by hand\n"):
                with self.subTest(damage=damage):
                    with open(guard, "wb") as f:
                        f.write(damage)
                    if not damage:
                        self.assertEqual(exchange(server.port, "GET", own)[0], 200, "the damage shows")
                    self.assertEqual(post(server.port, server.url, good), (200, "logged"))
                    with open(guard, "rb") as f:
                        self.assertEqual(f.read(), whole)
                    self.assertEqual(exchange(server.port, "GET", own)[0], 403)
        with servers.nginx_fpm() as server:  # lists folders, reads no .htaccess
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            folder = os.path.dirname(server.form_log)
            os.remove(os.path.join(folder, "index.html"))
            listing = "/" + os.path.relpath(folder, server.docroot).replace(os.sep, "/") + "/"
            self.assertIn(os.path.basename(server.form_log).encode(), exchange(server.port, "GET", listing)[2],
                          "the damage shows")
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            self.assertNotIn(os.path.basename(server.form_log).encode(), exchange(server.port, "GET", listing)[2])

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
            self.assertIn(b"permissions: PHP runs as the web server's user: make the folder the log line above names",
                          answer)
            self.assertEqual(post(server.port, server.url, good),
                             (500, "not logged: cannot create the folder tandrevo-data beside the script"))
            os.chmod(folder, 0o777)
            status, _, answer = exchange(server.port, "GET", server.url)
            self.assertIn(b"the log is writable", answer)
            # A crash mid-line left a torn record; a path holds a byte that is not UTF-8.
            with open(server.form_log, "ab") as f:
                f.write(b'{"time":"2026-12-14T00:00:00.000+00:00","path":"/tandr')
            self.assertEqual(raw_post(server.port, b"/tandrevo/receive.php?\xff", good), 200)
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

    def test_python_on_its_own(self):
        self.check("python")

    def test_the_windows_receiver(self):
        self.check("windows")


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
                # A file in a folder that is not there; a folder made only
                # where its parent is.
                missing = os.path.join(folder, "missing-folder")
                for log, said in ((os.path.join(missing, "log.jsonl"),
                                   "cannot append to the log " + month_file(os.path.join(missing, "log.jsonl"))),
                                  (os.path.join(missing, "logs", ""),
                                   "cannot make the log's folder " + os.path.join(missing, "logs"))):
                    done = subprocess.run(command(servers.free_port(), log), capture_output=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(said.encode(), done.stderr)
                    self.assertEqual(os.listdir(folder), [], "nothing made beside the missing folder")

    def test_an_earlier_single_log_is_left_as_it_is(self):
        """The same command line as before the logs went by month: the old
        file keeps its bytes, the forms go to the month's file beside it,
        and the start says both."""
        old = b'{"time":"2026-11-30T23:59:59.000Z","path":"/tandrevo","function":"getfrqdata",' \
              b'"name":"v","filename":"old.wav","tone":1}\n'
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("upgrade-") as folder:
                log = os.path.join(folder, "log.jsonl")
                with open(log, "wb") as f:
                    f.write(old)
                port = servers.free_port()
                out = os.path.join(folder, "out.txt")
                with servers.running(command(port, log), [port], name, log_path=out):
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (200, "logged"))
                self.assertEqual(read_bytes(log), old)
                with open(month_file(log), encoding="utf-8") as f:
                    self.assertEqual([json.loads(line)["filename"] for line in f], ["a.wav"])
                with open(out, encoding="utf-8") as f:
                    printed = f.read()
                self.assertIn("receiver: logging forms to %s (a file per month: %s)\n"
                              % (month_file(log), os.path.join(folder, "log-YYYY-MM.jsonl")), printed)
                self.assertIn("receiver: %s, written before the logs went by month, is left as it is\n" % log,
                              printed)

    def test_torn_lines_and_failed_appends(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("torn-") as folder:
                log = month_file(os.path.join(folder, "log.jsonl"))
                with open(log, "wb") as f:
                    f.write(b'{"time":"x","path":"/tandrevo","function":"getfrqdata"}\n{"time":"2026-12-14T0')
                port = servers.free_port()
                with servers.running(command(port, os.path.join(folder, "log.jsonl")), [port], name):
                    self.assertEqual(request(port, "POST", "/tandrevo", self.GOOD)[0], 200)
                    with open(log, "rb") as f:
                        lines = f.read().split(b"\n")
                    self.assertEqual(lines[1], b'{"time":"2026-12-14T0')
                    self.assertEqual(json.loads(lines[2])["filename"], "a.wav")
                    self.assertEqual(lines[3:], [b""])
                    # The log is taken away under the running receiver.
                    os.remove(log)
                    os.mkdir(log)
                    self.assertEqual(post(port, "/tandrevo", self.GOOD), (500, "not logged: cannot append to the log"))
                    # It keeps serving.
                    self.assertEqual(request(port, "GET", "/tandrevo")[0], 405)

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
                with open(month_file(log), encoding="utf-8") as f:
                    self.assertEqual(len(f.readlines()), 2)

    def test_without_log_a_default_log_named_at_start(self):
        for name, command in self.COMMANDS.items():
            with self.subTest(receiver=name), servers.work_folder("default-") as folder:
                port = servers.free_port()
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
                log = month_file(os.path.join(folder, "tandrevo-log.jsonl"))
                with open(out, encoding="utf-8") as f:
                    self.assertIn("receiver: logging forms to %s (a file per month: " % log, f.read())
                with open(log, encoding="utf-8") as f:
                    self.assertEqual([json.loads(line)["filename"] for line in f], ["a.wav"])


def guide_nginx_blocks(name):
    """From the receivers guide `name`: the location block of the VPS steps,
    the port-80 block certbot writes, and the block that replaces it with
    the location block put in, as the guide shows them; and the site of its
    own, whose location block must be the same."""
    with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
        guide = f.read()
    blocks = [textwrap.dedent(m.group(0)) for m in
              re.finditer(r"^( +)(?:server|location = /tandrevo) \{\n.*?\n\1\}$", guide, re.M | re.S)]
    (location,) = [b for b in blocks if b.startswith("location") and "proxy_pass" in b]
    (certbot,) = [b for b in blocks if "managed by Certbot" in b]
    (kept,) = [b for b in blocks if b.startswith("server") and "location / {" in b]
    (own,) = [b for b in blocks if b.startswith("server") and "proxy_pass http://127.0.0.1:8080;" in b
              and "location / {" not in b]
    inner = re.search(r"^( +)location = /tandrevo \{\n.*?\n\1\}$", own, re.M | re.S).group(0)
    assert textwrap.dedent(inner) == location.rstrip("\n"), "the site of its own holds another location block"
    kept = re.sub(r"^( +)location = /tandrevo \{\n +\.\.\..*\n\1\}$",
                  lambda m: textwrap.indent(location, m.group(1)).rstrip("\n"), kept, flags=re.M)
    return location, certbot, kept


class GuideNginxBlocks(unittest.TestCase):
    """The VPS steps' nginx blocks, as both guides print them, in front of
    the Python receiver: the port-80 block certbot writes sends the
    plugin's POST away; the guide's replacement lets it through and still
    sends every other page to https."""

    def test_certbots_block_and_its_replacement(self):
        found = [guide_nginx_blocks(name) for name in ("receivers.md", "receivers.ja.md")]
        self.assertEqual(found[0], found[1], "the two guides give other blocks")
        location, certbot, kept = found[0]
        self.assertIn("proxy_pass http://127.0.0.1:8080;", kept)
        for block, plugin_gets in ((certbot, 301), (kept, 200)):
            with self.subTest(block=block.splitlines()[1]), servers.work_folder("certbot-") as folder:
                backend, port = servers.free_port(), servers.free_port()
                site = block.replace("listen 80;", "listen 127.0.0.1:%d;" % port).replace(
                    "127.0.0.1:8080", "127.0.0.1:%d" % backend)
                config = os.path.join(folder, "nginx.conf")
                with open(config, "w") as f:
                    f.write(servers.nginx_config(folder, site))
                receiver = [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(backend),
                            "--log", folder + "/"]
                with servers.running(receiver, [backend], "receiver.py"), \
                        servers.nginx(folder, config, [port]):
                    host = {"Host": "voice.example.com"}
                    status, headers, _ = exchange(port, "POST", "/tandrevo", contract.GOOD, host)
                    self.assertEqual(status, plugin_gets)
                    if status == 200:
                        self.assertEqual(headers.get("X-Tandrevo"), "logged")
                    self.assertEqual(exchange(port, "GET", "/a-page/", headers=host)[0], 301)


class GuideUpstream(unittest.TestCase):
    """Several receivers behind one nginx, as the receivers guide writes
    it: each form is logged once, by one of them, also when one of them
    has stopped; their months' files are named after each machine."""

    def test_forms_shared_among_receivers_each_logged_once(self):
        blocks = []
        for name in ("receivers.md", "receivers.ja.md"):
            with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
                guide = f.read()
            blocks.append((re.search(r"^    upstream tandrevo_receivers \{\n.*?^    \}\n    server \{\n.*?^    \}$",
                                     guide, re.M | re.S).group(0),
                           re.search(r"^    (python3 receiver\.py 8080 --host 10\.0\.0\.11 .*)$", guide, re.M).group(1)))
        self.assertEqual(blocks[0], blocks[1], "the two guides give other lines")
        site, command = textwrap.dedent(blocks[0][0]), blocks[0][1].split()
        with servers.work_folder("upstream-") as folder:
            port, ports = servers.free_port(), {"10.0.0.11": servers.free_port(), "10.0.0.12": servers.free_port()}
            site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % port)
            for machine, (address, backend) in zip(ports, (("127.0.0.2", ports["10.0.0.11"]),
                                                           ("127.0.0.3", ports["10.0.0.12"]))):
                site = site.replace("server %s:8080;" % machine, "server %s:%d;" % (address, backend))
            config = os.path.join(folder, "nginx.conf")
            with open(config, "w") as f:
                f.write(servers.nginx_config(folder, site))
            receivers = {}
            with contextlib.ExitStack() as stack:
                for machine, address in (("10.0.0.11", "127.0.0.2"), ("10.0.0.12", "127.0.0.3")):
                    argv = [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(ports[machine]),
                            "--host", address, "--log", os.path.join(folder, machine + ".jsonl")]
                    # The guide's command, with the test's port and folder.
                    self.assertEqual(command[2:4] + command[5:],
                                     ["8080", "--host", "--log", "/var/lib/tandrevo/10.0.0.11.jsonl"])
                    receivers[machine] = stack.enter_context(servers.running(argv, [], "receiver.py"))
                    deadline = time.monotonic() + servers.START_TIMEOUT
                    while time.monotonic() < deadline:
                        with socket.socket() as probe:
                            if probe.connect_ex((address, ports[machine])) == 0:
                                break
                        time.sleep(0.1)
                stack.enter_context(servers.nginx(folder, config, [port]))
                host = {"Host": "voice.example.com"}
                form = "function=getfrqdata&name=v&filename=%d.wav&tone=1"
                for n in range(40):
                    if n == 20:
                        os.killpg(receivers["10.0.0.12"].pid, signal.SIGTERM)
                        receivers["10.0.0.12"].wait(timeout=20)
                    status, headers, _ = exchange(port, "POST", "/tandrevo", (form % n).encode(), host)
                    self.assertEqual((status, headers.get("X-Tandrevo")), (200, "logged"), n)
            logged = {}
            for machine in ports:
                (path,) = glob.glob(os.path.join(folder, machine + "-[0-9][0-9][0-9][0-9]-[0-9][0-9].jsonl"))
                with open(path, encoding="utf-8") as f:
                    logged[machine] = [json.loads(line)["filename"] for line in f]
            self.assertTrue(all(logged.values()), "both took forms")
            self.assertEqual(sorted(logged["10.0.0.11"] + logged["10.0.0.12"], key=lambda n: int(n[:-4])),
                             ["%d.wav" % n for n in range(40)], "each form once")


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

    @staticmethod
    def set_clock(clock, *when):
        """Sets the receivers' clock to `when` (UTC), seen at their next call for the time."""
        at = datetime.datetime(*when, tzinfo=datetime.timezone.utc).timestamp()
        with open(clock, "w") as f:
            f.write("+%ds\n" % round(at - time.time()))

    def assert_logged_in(self, server, month):
        """The form just posted is the last record, in `month`: the receiver saw its clock moved."""
        self.assertEqual(post(server.port, server.url, contract.GOOD), (200, "logged"))
        self.assertEqual(server.records()[-1]["time"][:7], month)

    def test_the_thirteenth_month_back_goes_and_nothing_newer(self):
        for shape in self.SHAPES:
            with self.subTest(shape=shape), servers.work_folder("retention-") as folder:
                clock = os.path.join(folder, "clock")
                with open(clock, "w") as f:
                    f.write("+0s\n")
                with servers.SHAPES[shape](keep=folder, clock=clock) as server:
                    self.set_clock(clock, 2026, 12, 31, 23, 59, 50)
                    self.assert_logged_in(server, "2026-12")
                    self.seed(server, ["2025-11", "2025-12", "2026-01", "2026-02"])
                    # Into 2027: its first record deletes 2026-01, twelve months back.
                    self.set_clock(clock, 2027, 1, 1, 0, 0, 5)
                    self.assert_logged_in(server, "2027-01")
                    self.assertEqual(self.months(server), ["2026-02", "2026-12", "2027-01"])
                # Started again with 2026-02 twelve months back: it goes at
                # start (receive.php, which has no start: when its page is opened).
                self.set_clock(clock, 2027, 2, 10, 12, 0, 0)
                with servers.SHAPES[shape](keep=folder, clock=clock) as server:
                    if shape in PHP_SHAPES:
                        self.assertIn("2026-02", self.months(server))
                        exchange(server.port, "GET", server.url)
                    # The stand-alone receivers make the month's file at start.
                    self.assertEqual(self.months(server),
                                     ["2026-12", "2027-01"] + ([] if shape in PHP_SHAPES else ["2027-02"]))


def month_file(log):
    """The file of this month beside `log`, as a receiver started with
    --log `log` names it (the test's machine keeps UTC)."""
    return servers.month_file(log, time.strftime("%Y-%m", time.gmtime()))


# A record's line is about 150 bytes; a page of tmpfs is 4,096.
PAGE = 4096
ROOM_LEFT = 40


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@contextlib.contextmanager
def small_disk(below=None):
    """A folder on a tmpfs of its own (in the folder `below`), removed
    afterwards; None where this process may not mount one."""
    folder = tempfile.mkdtemp(prefix="small-disk-", dir=below)
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0777", "tmpfs", folder],
                                 capture_output=True).returncode == 0
        try:
            yield folder if mounted else None
        finally:
            if mounted:
                subprocess.run(["umount", "-l", folder], check=True)
    finally:
        os.rmdir(folder)


def fill(folder):
    """Takes every free page of the folder's file system; returns the filler's path."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, bytes(PAGE))
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    return filler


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
                    record = {"time": "2026-12-15T00:00:00.000+00:00", "path": server.url,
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
                    padding = {"time": "2026-12-15T00:00:00.000+00:00", "filename": ""}
                    bare = len(json.dumps(padding).encode()) + 1
                    padding["filename"] = "p" * ((1 << 20) - 60 - len(whole) - bare)
                    with open(log, "ab") as f:
                        f.write(json.dumps(padding).encode() + b"\n")
                    refused(b"over", "this month's log has reached its limit of 1 MiB")
                    with open(log, "wb") as f:
                        f.write(whole)
                    # Last month's file, the months together 60 bytes short of 2 MiB.
                    month = os.path.basename(log)[-len("YYYY-MM.jsonl"):-len(".jsonl")]
                    year, number = int(month[:4]), int(month[5:])
                    last = "%04d-%02d" % ((year, number - 1) if number > 1 else (year - 1, 12))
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
        for name, command in StandAloneReceivers.COMMANDS.items():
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
                    self.assertEqual(post(port, "/tandrevo", StandAloneReceivers.GOOD),
                                     (507, "not logged: less than 2 MiB free on the log's disk"))
                finally:
                    process.terminate()
                    printed = process.communicate(timeout=20)[0].decode()
                self.assertRegex(printed, r"receiver: NOT LOGGING NOW: less than 2 MiB free on the log's disk "
                                          r"\(this month's file 0\.0 MiB, all 0\.0 MiB, 0 MiB free on its disk\)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
