#!/usr/bin/env python3
"""The real DLL against the servers receivers are deployed on: for each
shape, single calls and 8 threads x 20 calls with Shift-JIS names full of
what form encoding must get right. Every request must be logged exactly
once with every field decoded exactly, no message box may appear, and the
server's own access log must show each POST answered 200. Then what a user
meets when the host forces HTTPS with a redirect, and its fix.

usage: interop_test.py LANE_BUILD_DIR LANE   (LANE: x86_64 or i686)
"""
import http.client
import os
import re
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

BUILD, LANE = sys.argv[1:3]
del sys.argv[1:3]
LIBRARY_NAME = servers.DLL_LIBRARY_NAME


def call_dll(port, url, threads, calls, server="127.0.0.1"):
    """servers.call_dll with this lane's tree."""
    return servers.call_dll(BUILD, LANE, port, url, threads, calls, server)


def expected(threads, calls):
    """What the harness sends, decoded."""
    records = []
    for t in range(threads):
        for i in range(calls):
            records.append({
                "function": "getfrqdata" if i % 2 == 0 else "getpcmdata",
                "name": LIBRARY_NAME,
                "filename": "表あ &=+%% t%d c%d.wav" % (t, i),
                "tone": (1 if i % 2 == 0 else -1) * (t * 1000 + i),
            })
    return records


def key(record):
    return (record["function"], record["name"], record["filename"], record["tone"])


class Shapes(unittest.TestCase):
    def exercise(self, shape, runs=((1, 1), (8, 20)), **options):
        with servers.SHAPES[shape](**options) as server:
            for threads, calls in runs:
                with self.subTest(server=server.label, threads=threads, calls=calls):
                    before_records = len(server.records())
                    before_access = len(server.access_lines())
                    made, boxes = call_dll(server.port, server.url, threads, calls)
                    self.assertEqual(made, threads * calls)
                    self.assertEqual(boxes, [])
                    records = server.records()[before_records:]
                    got = sorted(key(r) for r in records)
                    want = sorted(key(r) for r in expected(threads, calls))
                    self.assertEqual(len(got), len(want), "each request exactly once")
                    self.assertEqual(got, want)
                    self.assertTrue(all(r["path"] == server.url for r in records))
                    if server.access_log is None:
                        continue
                    access = server.access_lines()[before_access:]
                    posts = [line for line in access if "POST " + server.url in line]
                    answered = [line for line in posts if re.search(r"(^|[\s\[])200([\s\]]|$)", line)]
                    self.assertEqual(len(posts), threads * calls, access[:5])
                    self.assertEqual(len(answered), threads * calls, posts[:5])
            print("\nshape: %s, %s DLL: calls %s, each logged once, no box, %s"
                  % (server.label, LANE, " and ".join("%dx%d" % r for r in runs),
                     "no access log of its own" if server.access_log is None else "200 in its access log"),
                  flush=True)

    def test_apache_with_mod_php(self):
        self.exercise("apache-mod-php")

    def test_apache_with_php_fpm(self):
        self.exercise("apache-fpm")

    # One call at a time, as a host renders: php-cgi starts a PHP for every
    # request (about 60 ms of CPU here), and eight emulated 32-bit threads on
    # two cores push answers past the plugin's one second. The load test
    # and the benchmark measure it under load.
    def test_apache_with_php_as_cgi(self):
        self.exercise("apache-cgi", ((1, 1), (1, 20)))

    def test_apache_with_php_as_cgi_and_the_hosts_length_setting(self):
        self.exercise("apache-cgi", ((1, 1), (1, 20)), trusted_length=True)

    def test_apache_with_mod_fcgid(self):
        self.exercise("apache-fcgid", ((1, 1), (1, 20)))

    def test_apache_with_php_as_cgi_through_suexec(self):
        self.exercise("apache-suexec", ((1, 1), (1, 20)))

    def test_nginx_in_front_of_apache_with_php_as_cgi(self):
        self.exercise("nginx-apache-cgi", ((1, 1), (1, 20)))

    def test_nginx_with_php_fpm(self):
        self.exercise("nginx-fpm")

    def test_php_builtin_server(self):
        self.exercise("php-builtin")

    def test_node_receiver(self):
        self.exercise("node")

    def test_nginx_in_front_of_the_python_receiver(self):
        self.exercise("nginx-python")

    def test_python_receiver_alone(self):
        self.exercise("python")

    def test_windows_receiver_on_this_pc(self):
        self.exercise("windows")


class ForcedHttps(unittest.TestCase):
    """A host's "always HTTPS" switch: every plain request is redirected.
    What the user sees, and the fix: exempting the receiver's path."""

    def attempt(self, redirect, exempt=None):
        with servers.apache_mod_php(redirect=redirect, exempt=exempt) as server:
            made, boxes = call_dll(server.redirecting_port, server.url, 1, 1)
            records, access = server.records(), server.access_lines()
        self.assertEqual(made, 1)
        statuses = ["%s %s" % (line.split('"')[1].split()[0], line.split('"')[2].split()[0]) for line in access]
        print("\nshape: Apache redirecting to %s%s, %s DLL: boxes %s; forms logged %d; access log %s"
              % (redirect, " (receiver exempt)" if exempt else "", LANE, boxes or "none", len(records),
                 ", ".join(statuses)), flush=True)
        return boxes, records, access

    def test_to_an_untrusted_certificate_the_call_fails(self):
        # Under Wine no certificate of a test is trusted: the https request fails.
        boxes, records, access = self.attempt("https")
        self.assertEqual(boxes, ["HttpSendRequest失敗", "Err code 12045"])
        self.assertEqual(records, [], "the form never reaches the receiver")
        self.assertEqual(len(access), 1)
        self.assertIn('"POST /tandrevo/receive.php HTTP/1.1" 301', access[0])

    def test_to_a_place_that_answers_the_form_is_lost_without_a_word(self):
        # The redirect is followed as a GET without the form; the receiver
        # refuses it with 405 and a Content-Length, so no message appears.
        boxes, records, access = self.attempt("http")
        self.assertEqual(boxes, [])
        self.assertEqual(records, [])
        self.assertEqual([(line.split('"')[1], line.split('"')[2].split()[0]) for line in access],
                         [("POST /tandrevo/receive.php HTTP/1.1", "301"),
                          ("GET /tandrevo/receive.php HTTP/1.1", "405")])

    def test_exempting_the_receiver_from_the_redirect_fixes_it(self):
        for redirect in ("https", "http"):
            with self.subTest(redirect=redirect):
                boxes, records, _ = self.attempt(redirect, exempt="/tandrevo/receive.php")
                self.assertEqual(boxes, [])
                self.assertEqual([key(r) for r in records], [key(r) for r in expected(1, 1)])


def guide_exemption_blocks():
    """The host's "always HTTPS" lines with the receiver exempt, exactly as
    the receivers guide prints them, and the Japanese guide too: the one
    line to add, and the two forms of the host's lines with it."""
    found = []
    for name in ("receivers.md", "receivers.ja.md"):
        with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
            guide = f.read()
        line = re.findall(r"^ +(RewriteCond %\{REQUEST_URI\} .*)$", guide, re.M)
        blocks = re.findall(r"^( +)RewriteEngine On\n((?:\1Rewrite.*\n)+)", guide, re.M)
        found.append((line[0], ["RewriteEngine On\n" + "".join(l.strip() + "\n" for l in b.splitlines())
                                for _, b in blocks]))
    assert found[0] == found[1], "the two guides give other lines"
    return found[0]


def connect(port, tls=False):
    """A connection to `port` on 127.0.0.1, over TLS without checking the certificate."""
    if tls:
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ssl._create_unverified_context())
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def get(port, path, tls=False):
    """A GET's status and Location."""
    connection = connect(port, tls)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Location") or ""
    finally:
        connection.close()


class GuideExemptionBlock(unittest.TestCase):
    def test_the_line_to_add_names_the_receiver(self):
        line, blocks = guide_exemption_blocks()
        self.assertEqual(line, "RewriteCond %{REQUEST_URI} !^/tandrevo/(receive\\.php|tandrevo-answer\\.txt)$")
        self.assertEqual(len(blocks), 2)
        for block in blocks:
            # Among the host's conditions, directly above their rule.
            self.assertEqual(block.splitlines()[-2], line)

    def test_on_a_plain_apache_above_wordpress_rules_it_lets_the_form_through(self):
        # PHP as CGI too, where the answer is a file whose fetch the rule also sees.
        block = guide_exemption_blocks()[1][0]
        self.assertIn("%{HTTPS} off", block)
        for shape in ("apache-mod-php", "apache-cgi"):
            with self.subTest(shape=shape), servers.SHAPES[shape](htaccess=block + "\n" + servers.WORDPRESS_RULES) as server:
                made, boxes = call_dll(server.port, server.url, 1, 1)
                self.assertEqual(made, 1)
                self.assertEqual(boxes, [])
                self.assertEqual([key(r) for r in server.records()], [key(r) for r in expected(1, 1)])
                # Every other address is still sent to https.
                status, location = get(server.port, "/a-page/")
                self.assertEqual(status, 301)
                self.assertTrue(location.startswith("https://127.0.0.1:%d/a-page/" % server.port))
            print("\nshape: %s with the guide's exempted block above WordPress rules, %s DLL: form logged, "
                  "no box; other pages still redirected" % (server.label, LANE), flush=True)

    def test_behind_a_tls_front_it_lets_the_form_through_and_https_stays_up(self):
        block = guide_exemption_blocks()[1][1]
        self.assertIn("X-Forwarded-Proto", block)
        with servers.apache_mod_php(htaccess=block + "\n" + servers.WORDPRESS_RULES) as server, \
                servers.tls_front(server.port) as (plain, tls):
            made, boxes = call_dll(plain, server.url, 1, 1)
            self.assertEqual(made, 1)
            self.assertEqual(boxes, [])
            self.assertEqual([key(r) for r in server.records()], [key(r) for r in expected(1, 1)])
            status, location = get(plain, "/a-page/")
            self.assertEqual(status, 301)
            self.assertTrue(location.startswith("https://"), location)
            # Over https the site answers instead of redirecting again.
            self.assertNotIn(get(tls, "/a-page/", tls=True)[0], (301, 302))
        print("\nshape: nginx ending TLS in front of Apache, the guide's exempted block, %s DLL: form logged, "
              "no box; plain pages redirected, https pages served" % LANE, flush=True)

    def test_a_block_testing_https_behind_a_tls_front_redirects_https_for_ever(self):
        # Why the guide keeps the host's condition: what the old guide told
        # readers to put in its place.
        block = guide_exemption_blocks()[1][0]
        with servers.apache_mod_php(htaccess=block) as server, servers.tls_front(server.port) as (_, tls):
            status, location = get(tls, "/a-page/", tls=True)
            self.assertEqual(status, 301)
            self.assertEqual(location, "https://127.0.0.1/a-page/", "back to where it was asked")


def page(port, path, tls=False):
    """receive.php's page as a browser gets it."""
    connection = connect(port, tls)
    try:
        connection.request("GET", path, headers={"Accept": "text/html"})
        return connection.getresponse().read().decode("utf-8")
    finally:
        connection.close()


def plugin_lines(text):
    """The three lines of plugin.txt the page shows, as (server, port, url)."""
    found = re.search(r"^plugin.txt に書く 3 行 / the three lines for plugin.txt:\n"
                      r"server=(.*)\nurl=(.*)\nport=(.*)\n", text, re.M)
    assert found, text
    return found.group(1), int(found.group(3)), found.group(2)


def assert_in_receivers_guides(test, lines, replacements):
    """`lines` of the page, with `replacements` made (the test's addresses
    for the guides' examples), stand in both receivers guides as a block."""
    block = "\n".join("       " + line for line in lines)
    for old, new in replacements:
        block = block.replace(old, new)
    for name in ("receivers.md", "receivers.ja.md"):
        with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
            test.assertIn(block + "\n", f.read(), name)


def page_lines(text, first, last):
    """The lines of the page from the one starting with `first` to the one
    starting with `last`."""
    lines = text.splitlines()
    start = [i for i, line in enumerate(lines) if line.startswith(first)][0]
    end = [i for i, line in enumerate(lines) if line.startswith(last) and i >= start][0]
    return lines[start:end + 1]


class WhatThePageSaysToWrite(unittest.TestCase):
    """receive.php's page, read and followed as an author does: the three
    lines for plugin.txt it shows get the real DLL's form logged without a
    box; behind an "always HTTPS" rule, the line it shows, added where it
    says, turns its NOT OK into OK."""

    def assert_logged_by_the_lines(self, server, text):
        host, port, url = plugin_lines(text)
        made, boxes = call_dll(port, url, 1, 1, server=host)
        self.assertEqual((made, boxes), (1, []))
        self.assertEqual([key(r) for r in server.records()], [key(r) for r in expected(1, 1)])

    def test_the_three_lines_it_shows(self):
        # PHP as a module, as CGI, and as FastCGI (mod_fcgid), which is no CGI.
        for shape in ("apache-mod-php", "apache-cgi", "apache-fcgid"):
            with self.subTest(shape=shape), servers.SHAPES[shape]() as server:
                text = page(server.port, server.url)
                self.assertIn(": OK (the answers carry a Content-Length)", text)
                self.assertEqual(plugin_lines(text), ("127.0.0.1", server.port, server.url))
                self.assert_logged_by_the_lines(server, text)
                self.assertEqual("speed: PHP runs as CGI" in text, shape == "apache-cgi", text)
                assert_in_receivers_guides(self, page_lines(text, "plugin.txt に書く", "音源の plugin.txt の server"),
                                           [("server=127.0.0.1", "server=www.example.com"),
                                            ("port=%d" % server.port, "port=80")])
                if shape == "apache-cgi":
                    assert_in_receivers_guides(self, page_lines(text, "速さ: ", "速さ: "), [])
            print("\nshape: %s, the page's plugin.txt lines, %s DLL: form logged, no box" % (server.label, LANE),
                  flush=True)

    def test_the_exempting_line_it_shows_behind_always_https(self):
        # The host's rule, as behind a front that ends TLS; the page opened
        # over https, as the author opens it.
        always = ("RewriteEngine On\nRewriteCond %{HTTP:X-Forwarded-Proto} !https\n"
                  "RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n")
        for shape in ("apache-mod-php", "apache-cgi"):
            with self.subTest(shape=shape), servers.SHAPES[shape](htaccess=always) as server, \
                    servers.tls_front(server.port) as (_, tls):
                address = "%s?port=%d" % (server.url, server.port)
                text = page(tls, address, tls=True)
                self.assertIn("self-check: NOT OK: the POST is redirected", text)
                self.assertIn("self-check: this page came through another server in front of this one", text)
                self.assertNotIn("the three lines for plugin.txt", text)
                assert_in_receivers_guides(self, page_lines(text, "手で書き足すときの 1 行", "この行を、"), [])
                assert_in_receivers_guides(self, page_lines(text, "送信テスト: このページは", "送信テスト: このページは"),
                                           [])
                line = re.search(r"^RewriteCond %\{REQUEST_URI\} .*$", text, re.M).group(0)
                self.assertEqual(line, "RewriteCond %{REQUEST_URI} !^/tandrevo/(receive\\.php|tandrevo-answer\\.txt)$")
                # Where it goes is said without the server's paths, which
                # the page shows only to the site's owner: the site's public
                # folder, where the author finds the rule in the file manager.
                self.assertIn('add it to the .htaccess that holds the "always HTTPS" lines, usually the one in the'
                              " site's public folder; for a subdomain", text)
                self.assertNotIn(server.docroot, text)
                where = os.path.join(server.docroot, ".htaccess")
                with open(where, encoding="utf-8") as f:
                    rules = f.read()
                with open(where, "w", encoding="utf-8") as f:
                    f.write(rules.replace("RewriteRule ^ https://", line + "\nRewriteRule ^ https://"))
                text = page(tls, address, tls=True)
                self.assertIn(": OK (the answers carry a Content-Length)", text)
                self.assertEqual(plugin_lines(text), ("127.0.0.1", server.port, server.url))
                self.assert_logged_by_the_lines(server, text)
                # The rest of the site still goes to https.
                self.assertEqual(get(server.port, "/a-page/")[0], 301)
            print("\nshape: %s behind always-HTTPS, the page's exempting line added where it says: NOT OK -> OK; its "
                  "plugin.txt lines, %s DLL: form logged, no box" % (server.label, LANE), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
