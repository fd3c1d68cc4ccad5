#!/usr/bin/env python3
"""receive.php on the servers it is deployed on, beyond the table: the page
a browser shows (its self-check, what it says of who runs PHP and of the
log's folder), the guard of its folder mended, answers with a length where
Apache runs PHP as CGI, and every accepted form logged whole.

usage: receive_php_test.py
"""
import http.client
import json
import os
import socket
import ssl
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import contract  # noqa: E402
import servers  # noqa: E402
from receiver_io import BROWSER, exchange, post, raw_post  # noqa: E402

class ReceivePhp(unittest.TestCase):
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
                named = "127.0.0.2:%d" % elsewhere.getsockname()[1]
                _, _, page = exchange(server.port, "GET", "%s?port=%d" % (server.url, elsewhere.getsockname()[1]),
                                      headers=dict(BROWSER, Host=named))
                # The page is answered after its self-check: a connection it
                # made here would wait in the queue by now.
                elsewhere.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    elsewhere.accept()
            self.assertIn("a plain-HTTP POST to http://%s%s" % (named, server.url), page.decode("utf-8"))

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
                f.write(b'{"time":"%s"}\n' % contract.SOME_TIME)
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
                f.write(b'{"time":"%s","path":"/tandr' % contract.SOME_TIME)
            self.assertEqual(raw_post(server.port, b"/tandrevo/receive.php?\xff", good), 200)
            with open(server.form_log, "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[-1], b"")
            self.assertTrue(lines[-3].endswith(b'"path":"/tandr'), lines[-3:])
            record = json.loads(lines[-2])
            self.assertEqual((record["path"], record["filename"]), ("/tandrevo/receive.php?\ufffd", "a.wav"))

    def test_a_months_file_of_another_user_is_named_with_what_to_do(self):
        """After the host's PHP mode changed, this month's file belongs to
        the PHP of before: the page says so and what to do (not to change
        the folders' permissions, which cannot help), and a form gets 500;
        once the author has deleted the file, forms are logged again."""
        if os.geteuid() != 0:
            self.skipTest("needs Apache's children to run as another user than the test")
        good = b"function=getfrqdata&name=v&filename=a.wav&tone=1"
        with servers.SHAPES["apache-mod-php"]() as server:
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            log = server.form_log
            os.chown(log, 0, 0)  # the PHP of before: another user than Apache's
            os.chmod(log, 0o644)
            page = exchange(server.port, "GET", server.url)[2].decode("utf-8")
            self.assertIn("記録: NG: tandrevo-data フォルダーの今月のログのファイル（名前が今月の -YYYY-MM.jsonl で終わるもの）が"
                          "別のユーザーのもので、いまの PHP は書けません。", page)
            self.assertIn("the log is NOT writable: this month's log file in tandrevo-data (its name ends in"
                          " -YYYY-MM.jsonl) belongs to another user", page)
            self.assertNotIn("permissions:", page)
            self.assertNotIn(os.path.basename(log), page, "the log's name is no one's to know")
            self.assertEqual(post(server.port, server.url, good), (500, "not logged: cannot append to the log"))
            os.remove(log)
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            self.assertIn("the log is writable", exchange(server.port, "GET", server.url)[2].decode("utf-8"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
