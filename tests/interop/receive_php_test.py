#!/usr/bin/env python3
"""receive.php on the servers it is deployed on, beyond the table: the page
a browser shows (its self-check, what it says of who runs PHP and of the
log's folder), the guard of its folder mended, answers with a length where
Apache runs PHP as CGI, and every accepted form logged whole.

usage: receive_php_test.py
"""
import contextlib
import fcntl
import html
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import sys
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import clock  # noqa: E402
import contract  # noqa: E402
import servers  # noqa: E402
from receiver_io import BROWSER, exchange, post, raw_post  # noqa: E402

PROOF = "tandrevo-setup-ok"
EXEMPT = r"RewriteCond %{REQUEST_URI} !^/tandrevo/(receive\.php|tandrevo-answer\.txt)$"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def over_tls(server, method, path, body=None, headers=None, timeout=60):
    """One request to the rental host's https site, as a browser sends it:
    (status, headers, text)."""
    connection = http.client.HTTPSConnection("127.0.0.1", server.tls_port, timeout=timeout,
                                             context=ssl._create_unverified_context())
    try:
        connection.request(method, path, body=body, headers=dict(BROWSER, **(headers or {})))
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read().decode("utf-8")
    finally:
        connection.close()


@contextlib.contextmanager
def decoy_https(server):
    """Another https server on this machine, which answers every GET well:
    yields its port."""
    class Fine(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(server.folder, "cert.pem"), os.path.join(server.folder, "key.pem"))
    decoy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fine)
    decoy.socket = context.wrap_socket(decoy.socket, server_side=True)
    thread = threading.Thread(target=decoy.serve_forever, daemon=True)
    thread.start()
    try:
        yield decoy.server_address[1]
    finally:
        decoy.shutdown()
        decoy.server_close()
        thread.join(timeout=30)


def tree(folder):
    """Every file and folder below `folder`, with each file's bytes."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


class Browser:
    """One browser on the rental host's https site: it keeps the cookie the
    page gives it, as a browser does, and makes the proof its page names."""

    def __init__(self, test, server):
        self.test, self.server, self.cookie, self.given, self.proof = test, server, None, None, None

    def send(self, method, path, body=None, headers=None, timeout=60):
        headers = dict(headers or {}, **({"Cookie": self.cookie} if self.cookie else {}))
        status, answer, text = over_tls(self.server, method, path, body, headers, timeout)
        if "set-cookie" in answer:
            self.given = answer["set-cookie"]
            self.cookie = self.given.split(";", 1)[0]
        return status, answer, text

    def page(self, path=None):
        """The page as the author opens it, its HTML taken off: (text, the
        button's action and token, or None where it offers none)."""
        status, headers, text = self.send("GET", "%s?port=%d" % (path or self.server.url, self.server.port))
        self.test.assertEqual(status, 405)
        button = re.search(r'<form method="post" action="([^"]+)"><input type="hidden" name="token" value="([^"]+)">',
                           text)
        if "text/html" in headers["content-type"]:
            text = html.unescape(re.sub(r"<[^>]*>", "", text))
        self.test.assert_japanese_wholly(text)
        named = re.search(r"make an empty folder named (%s-[0-9a-f]{8}) beside receive\.php" % PROOF, text)
        self.proof = named.group(1) if named else self.proof
        return text, (html.unescape(button.group(1)), button.group(2)) if button else None

    def make_proof(self, folder="tandrevo", path=None):
        """The folder its page named, made in the file manager; the page opened again."""
        self.page(path)
        self.test.assertIsNotNone(self.proof, "the page names no folder to make")
        os.mkdir(os.path.join(self.server.docroot, folder, self.proof))
        return self.page(path)

    def press(self, button, origin=None, headers=None, timeout=60):
        action, token = button
        status, headers, said = self.send("POST", self.server.url + action, "token=" + token, dict(
            FORM, Origin=origin or "https://127.0.0.1:%d" % self.server.tls_port, **(headers or {})), timeout)
        self.test.assert_japanese_wholly(said)
        return status, headers, said


class RentalHost(unittest.TestCase):
    """The author's way on a rental host with 常時SSL on: open the page over
    https, make the proof in the file manager, press once."""

    def assert_japanese_wholly(self, text):
        for line in text.splitlines():
            if " / " in line:
                japanese = line.split(" / ", 1)[0]
                self.assertNotRegex(japanese, r"\b[a-z]{2,} [a-z]{2,}\b", "English in a Japanese line")
                self.assertNotIn("ホスト", japanese, "the server company is not the host program")

    def assert_no_server_path(self, server, text):
        self.assertNotIn(server.folder, text)
        self.assertNotIn(os.path.realpath(server.folder), text)

    def assert_everything_else_on_https(self, server, *more):
        for path in ("/", "/2026/01/hello-world/", "/tandrevo/", "/tandrevo/other.php") + more:
            status, headers, _ = exchange(server.port, "GET", path)
            self.assertEqual(status, 301, path)
            self.assertTrue(headers.get("Location", "").startswith("https://127.0.0.1:"), path)

    def call_dll(self, server):
        """The real DLL called once for the site's plain-HTTP address: its boxes."""
        build = os.path.join(servers.LANES_DIR, "i686")
        if not os.path.exists(os.path.join(build, "tests", "interop_client.exe")):
            self.skipTest("no i686 tree: tools/run-tests.sh builds it")
        made, boxes = servers.call_dll(build, "i686", server.port, server.url)
        self.assertEqual(made, 1)
        return boxes

    def assert_the_plugin_is_logged(self, server):
        self.assertEqual(self.call_dll(server), [])
        self.assertEqual([r["name"] for r in server.records()], [servers.DLL_LIBRARY_NAME])

    def test_the_page_adds_the_exempting_line_where_the_htaccess_redirects(self):
        """WordPress-like rules in the document root's .htaccess: without
        the proof nothing any request sends changes a file, and no server
        path is shown; the proof is a folder named after the author's
        browser, which no other browser's page, nor a script, can use; with
        it, one press adds the line directly above the RewriteRule that
        redirects to https, keeps a dated copy the server does not serve,
        removes the proof, and the plugin's call is logged while every other
        page still goes to https."""
        with servers.rental_host("htaccess") as server:
            htaccess = os.path.join(server.docroot, ".htaccess")
            with open(htaccess) as f:
                before = f.read()
            author, stranger = Browser(self, server), Browser(self, server)
            text, button = author.page()
            self.assertIsNone(button)
            self.assertIn("self-check: NOT OK: the POST is redirected (HTTP 301, to https://127.0.0.1:%d"
                          % server.tls_port, text)
            self.assertIn("設定: このページが .htaccess を直せます。", text)
            self.assertIn("open this page again in this browser", text)
            self.assertRegex(author.given, r"^tandrevo_setup=[0-9a-f]{32}; Max-Age=86400; HttpOnly; SameSite=Strict;"
                                           r" Path=/tandrevo/receive\.php; Secure$")
            self.assertIn(EXEMPT, text, "the manual way stays")
            self.assert_no_server_path(server, text)
            stranger.page()
            self.assertNotEqual(stranger.proof, author.proof)
            self.assertEqual(author.page()[0], text, "a browser keeps its name")
            # What the receiver makes for itself is there first (its answer file under CGI).
            self.assertEqual(over_tls(server, "POST", server.url, "tone=1", FORM)[1]["x-tandrevo"],
                             "not logged: missing field: function")
            # The name without a browser's code proves nothing.
            os.mkdir(os.path.join(server.docroot, "tandrevo", PROOF))
            untouched = tree(server.docroot)
            self.assertIsNone(author.page()[1])
            for method, path, body, headers in (
                    ("GET", "?setup", None, {}),
                    ("GET", "?setup&port=%d" % server.port, None, {}),
                    ("POST", "?setup&port=%d" % server.port, "token=" + "0" * 64, FORM),
                    ("POST", "?setup", "token=", dict(FORM, Origin="https://127.0.0.1:%d" % server.tls_port)),
                    ("POST", "?setup", "mode=block&file=/etc/passwd", FORM),
                    ("POST", "?port=%d" % server.port, "token=x", FORM),
                    ("GET", "?monitor", None, {})):
                with self.subTest(method=method, path=path, body=body):
                    status, _, answer = author.send(method, server.url + path, body, headers)
                    self.assertNotIn("setup: OK", answer)
                    self.assertEqual(tree(server.docroot), untouched)
                    self.assert_no_server_path(server, answer)
            os.rmdir(os.path.join(server.docroot, "tandrevo", PROOF))
            self.call_dll(server)
            self.assertEqual(server.records(), [], "the redirect loses the form")
            text, button = author.make_proof()
            self.assertIn("設定: 常時SSL のリダイレクトは %s の 12 行目の RewriteRule です。" % htaccess, text)
            self.assertIn('setup: the "always HTTPS" redirect is the RewriteRule of line 12 of %s.' % htaccess, text)
            self.assertIsNotNone(button)
            # Another browser sees its own name, which names no folder; the
            # author's token is no use to it, nor to a script that sends no
            # Origin; another site's page cannot press, nor an old page's token.
            text, other = stranger.page()
            self.assertIsNone(other)
            self.assertIn("make an empty folder named %s beside" % stranger.proof, text)
            self.assert_no_server_path(server, text)
            unpressed = tree(server.docroot)
            for who, origin, token in ((stranger, None, button[1]), (Browser(self, server), None, button[1]),
                                       (author, "https://evil.example", button[1]), (author, None, "0" * 64)):
                with self.subTest(cookie=who.cookie, origin=origin, token=token):
                    status, _, answer = who.send("POST", server.url + button[0], "token=" + token,
                                                 dict(FORM, **({"Origin": origin} if origin else {})))
                    self.assertNotIn("setup: OK", answer)
                    self.assert_no_server_path(server, answer)
                    self.assertEqual(tree(server.docroot), unpressed)
            status, _, said = author.press(button)
            self.assertEqual(status, 200, said)
            self.assertIn("設定: OK: %s の 12 行目の RewriteRule のすぐ上に、受信スクリプトを外す 1 行を書き足しました。"
                          % htaccess, said)
            self.assertIn("setup: OK: the line that exempts this script was added to %s, directly above the"
                          " RewriteRule of line 12" % htaccess, said)
            self.assertIn("setup: %s was removed" % author.proof, said)
            self.assertFalse(os.path.exists(os.path.join(server.docroot, "tandrevo", author.proof)))
            with open(htaccess) as f:
                after = f.read().split("\n")
            at = after.index(EXEMPT)
            self.assertRegex(after[at + 1], r"^RewriteRule \^\(\.\*\)\$ https://")
            self.assertEqual(after[:at] + after[at + 1:], before.split("\n"), "no other line changes")
            (copy,) = [name for name in os.listdir(server.docroot) if name.startswith(".htaccess.tandrevo-")]
            self.assertRegex(copy, r"^\.htaccess\.tandrevo-\d{4}-\d\d-\d\d-\d{6}$")
            self.assertIn(copy, said)
            with open(os.path.join(server.docroot, copy)) as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(over_tls(server, "GET", "/" + copy)[0], 403)
            text, button = author.page()
            self.assertIsNone(button)
            self.assertIn(": OK (the answers carry a Content-Length)", text)
            self.assert_no_server_path(server, text)
            self.assert_everything_else_on_https(server)
            self.assert_the_plugin_is_logged(server)

    def test_where_the_redirect_is_the_servers_the_page_writes_the_whole_block(self):
        """No .htaccess holds the redirect: one press writes the always-HTTPS
        block, the receiver exempted, into the document root's .htaccess and
        says to switch the panel's 常時SSL off; switched off, the self-check
        is OK, the site stays on https, a blog's folder with rewrite rules of
        its own too, and the plugin's call is logged."""
        with servers.work_folder("rental-") as folder:
            with servers.rental_host("server", keep=folder) as server:
                htaccess = os.path.join(server.docroot, ".htaccess")
                blog = os.path.join(server.docroot, "blog")
                os.mkdir(blog)
                for name, text in ((".htaccess", "RewriteEngine On\n"), ("index.html", "a blog\n")):
                    with open(os.path.join(blog, name), "w") as f:
                        f.write(text)
                author = Browser(self, server)
                text, button = author.make_proof()
                self.assertIn("設定: リダイレクトしている RewriteRule は、どの .htaccess にもありません。", text)
                self.assertIn("no .htaccess holds the redirecting RewriteRule", text)
                status, _, said = author.press(button)
                self.assertEqual(status, 200, said)
                self.assertIn("設定: OK: %s の先頭に、受信スクリプトを外した常時SSL のブロックを書きました" % htaccess, said)
                self.assertIn("コントロールパネルで常時SSL をオフにしてください。", said)
                self.assertIn("オフにしても、サイトは https のままです", said)
                self.assertIn('Now switch "always HTTPS" (常時SSL) off in the control panel', said)
                self.assertIn("The site stays on https", said)
                with open(htaccess) as f:
                    self.assertIn(EXEMPT, f.read().split("\n"))
                # Opened again before the switch is off: no second block, the same advice.
                text, button = author.page()
                self.assertIsNone(button)
                self.assertIn("コントロールパネルで常時SSL をオフにしてください", text)
                self.assertIn("switch it off there. The site stays on https", text)
                self.assert_no_server_path(server, text)
            with servers.rental_host(None, keep=folder) as server:
                text, _ = Browser(self, server).page()
                self.assertIn(": OK (the answers carry a Content-Length)", text)
                self.assert_everything_else_on_https(server, "/blog/")
                self.assert_the_plugin_is_logged(server)

    def test_what_the_page_cannot_write_safely_is_left_to_the_authors_hand(self):
        """A folder name with a space, or one that reads as more than a path
        in a rule; a .htaccess that is a symbolic link (written, it would be
        a file of its own, parted from the one it points to): the page says
        why, offers no button, and a press changes nothing; the line by hand
        is still shown."""
        with servers.rental_host("htaccess") as server:
            htaccess = os.path.join(server.docroot, ".htaccess")
            shared = os.path.join(server.folder, "shared.htaccess")
            os.rename(htaccess, shared)
            os.symlink(shared, htaccess)
            characters = ("このスクリプトの場所の名前に、A-Z a-z 0-9 . _ ~ - / 以外の文字があります",
                          "this script's path holds characters other than A-Z a-z 0-9 . _ ~ - /")
            linked = ("%s はシンボリックリンク（ほかの場所のファイルを指すもの）です" % htaccess,
                      "%s is a symbolic link (it points to a file elsewhere)" % htaccess)
            for folder, (ja, en) in (("voice lib", characters), ("voice$lib", characters), ("tandrevo", linked)):
                with self.subTest(folder=folder):
                    if folder != "tandrevo":
                        os.mkdir(os.path.join(server.docroot, folder))
                        os.chmod(os.path.join(server.docroot, folder), 0o777)
                        shutil.copy(os.path.join(server.docroot, "tandrevo", "receive.php"),
                                    os.path.join(server.docroot, folder))
                    url = "/%s/receive.php" % urllib.parse.quote(folder)
                    author = Browser(self, server)
                    text, button = author.make_proof(folder, url)
                    self.assertIsNone(button)
                    self.assertIn("設定: このページは .htaccess を直せません: %s。" % ja, text)
                    self.assertIn("setup: this page cannot mend .htaccess: %s" % en, text)
                    self.assertIn("to add by hand, the line that exempts this script", text)
                    untouched = tree(server.docroot)
                    status, _, said = author.send("POST", url + "?setup&port=%d" % server.port, "token=x",
                                                  dict(FORM, Origin="https://127.0.0.1:%d" % server.tls_port))
                    self.assertEqual(status, 403)
                    self.assertEqual({k: v for k, v in tree(server.docroot).items() if "tandrevo-answer" not in k},
                                     {k: v for k, v in untouched.items() if "tandrevo-answer" not in k})
            self.assertTrue(os.path.islink(htaccess))

    def test_a_write_cut_short_by_a_full_quota_is_put_back(self):
        """The site's quota lets the copy be made but not the longer file:
        the .htaccess, written in place and cut short, is put back whole,
        and the site answers as before."""
        limit = 8
        padded = "# " + "x" * (limit * 1024 - 40 - len(servers.RENTAL_HTACCESS)) + "\n" + servers.RENTAL_HTACCESS
        with servers.rental_host("htaccess", htaccess=padded, file_limit_kb=limit) as server:
            htaccess = os.path.join(server.docroot, ".htaccess")
            if os.geteuid() == 0:  # PHP runs as the site's owner, who can write its .htaccess
                import pwd
                os.chown(htaccess, pwd.getpwnam("nobody").pw_uid, -1)
            with open(htaccess) as f:
                before = f.read()
            top = over_tls(server, "GET", "/")[0]
            author = Browser(self, server)
            status, _, said = author.press(author.make_proof()[1])
            self.assertIn("setup: nothing was changed: PHP cannot write %s" % htaccess, said)
            with open(htaccess) as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(over_tls(server, "GET", "/")[0], top)

    def test_a_change_that_breaks_the_site_is_put_back(self):
        """Where the host lets .htaccess hold no rewrite rules, the block
        makes the https site answer 500: the page puts the copy back and
        says so, with the block to show the server company. The https site
        it checks is the one its redirect sends visitors to, whatever port
        the press's Host header names: there, another https that answers
        well does not hide the 500."""
        kept = "DirectoryIndex index.html index.php\n"
        with servers.rental_host("server", allow_override="AuthConfig Indexes Limit", htaccess=kept) as server, \
                decoy_https(server) as decoy:
            htaccess = os.path.join(server.docroot, ".htaccess")
            author = Browser(self, server)
            named = "127.0.0.1:%d" % decoy
            status, _, said = author.press(author.make_proof()[1], "https://" + named, {"Host": named})
            self.assertIn("設定: NG: %s に書きましたが、https で開いたトップページが HTTP 500 のエラーになりました。"
                          "元に戻しました" % htaccess, said)
            self.assertIn("setup: NOT OK: after writing %s, the top page over https answers HTTP 500: the file was put"
                          " back as it was" % htaccess, said)
            self.assertIn("手で直すなら、下のブロックを、サーバー会社のサポートに見せて相談してください", said)
            self.assertIn("To go on by hand, show the block below to the server company's support\n"
                          "# BEGIN Tandrevo", said)
            self.assertIn(EXEMPT, said.split("\n"))
            with open(htaccess) as f:
                self.assertEqual(f.read(), kept)
            self.assertEqual(over_tls(server, "GET", "/")[0], 200)

    def test_what_the_page_cannot_put_back_it_says_how_to(self):
        """The site's top page (a PHP of its own) answers 500 once the block
        is there, and at that moment the host's panel adds a line to the
        .htaccess: the page does not put its copy back over that line, says
        so and keeps the copy. Where there was no .htaccess before and the
        page cannot delete the one it wrote, it says to delete it."""
        top = ("<?php $file = __DIR__ . '/.htaccess';\n"
               "if (strpos((string)@file_get_contents($file), 'BEGIN Tandrevo') !== false) {\n"
               "    %s\n    http_response_code(500);\n}\necho 'top';\n")
        panel = "# written by the host's panel meanwhile\n"
        cases = {"changed": ("DirectoryIndex index.php\n", 'file_put_contents($file, "%s", FILE_APPEND);'
                             % panel.replace("\n", "\\n")),
                 "not deleted": (None, "chmod(__DIR__, 0555);")}
        for case, (kept, meanwhile) in cases.items():
            with self.subTest(case=case), servers.rental_host("server", htaccess=kept) as server:
                htaccess = os.path.join(server.docroot, ".htaccess")
                with open(os.path.join(server.docroot, "index.php"), "w") as f:
                    f.write(top % meanwhile)
                if os.geteuid() == 0:  # the site's files are its owner's, PHP runs as them
                    import pwd
                    os.chown(server.docroot, pwd.getpwnam("nobody").pw_uid, -1)
                self.assertEqual(over_tls(server, "GET", "/")[0], 200)
                author = Browser(self, server)
                try:
                    status, _, said = author.press(author.make_proof()[1])
                finally:
                    os.chmod(server.docroot, 0o777)
                self.assertIn("https で開いたトップページが HTTP 500 のエラーになりました", said)
                with open(htaccess) as f:
                    now = f.read()
                self.assertIn("# BEGIN Tandrevo", now)
                if kept is None:
                    self.assertIn("すぐに、ファイルマネージャーで %s を削除してください" % htaccess, said)
                    self.assertIn("at once, delete %s in the file manager" % htaccess, said)
                    self.assertNotIn("rename  to", said)
                    continue
                self.assertTrue(now.endswith(kept + panel), now)
                (copy,) = [name for name in os.listdir(server.docroot) if name.startswith(".htaccess.tandrevo-")]
                with open(os.path.join(server.docroot, copy)) as f:
                    self.assertEqual(f.read(), kept)
                copy = os.path.join(server.docroot, copy)
                self.assertIn("その間に %s がほかから書き換えられたので、元に戻していません（控えは %s に残してあります）"
                              % (htaccess, copy), said)
                self.assertIn("Meanwhile %s was changed by something else, so it was not put back (the copy stays as"
                              " %s)" % (htaccess, copy), said)


    def test_one_press_at_a_time_and_its_own_words_where_it_cannot_lock(self):
        """While a press is at work (its lock held), another is told so at
        once, not kept waiting; where tandrevo-data takes no new file, the
        press says that, not that another is at work."""
        with servers.rental_host("htaccess") as server:
            htaccess = os.path.join(server.docroot, ".htaccess")
            with open(htaccess) as f:
                before = f.read()
            author = Browser(self, server)
            _, button = author.make_proof()
            data = os.path.join(server.docroot, "tandrevo", "tandrevo-data")
            lock = os.path.join(data, ".setup-lock")
            with open(lock, "a") as held:
                os.chown(lock, os.stat(data).st_uid, os.stat(data).st_gid)
                fcntl.flock(held, fcntl.LOCK_EX)
                status, _, said = author.press(button, timeout=20)
            self.assertEqual(status, 409, said)
            self.assertIn("設定: 何も変えていません。ほかの送信が作業中か、済んでいます。", said)
            self.assertIn("setup: nothing was changed: another press is at work, or has done it", said)
            os.remove(lock)
            mode = os.stat(data).st_mode
            os.chmod(data, 0o555)
            try:
                status, _, said = author.press(button, timeout=20)
            finally:
                os.chmod(data, mode)
            self.assertEqual(status, 500, said)
            self.assertIn("設定: 何も変えていません。tandrevo-data フォルダーに書き込めません（このページは、作業の間、そこに"
                          ".setup-lock というファイルを置きます）", said)
            self.assertIn("setup: nothing was changed: cannot write into the folder tandrevo-data (the page keeps its"
                          " file .setup-lock there while it works)", said)
            with open(htaccess) as f:
                self.assertEqual(f.read(), before)

    def test_the_logs_whole_name_is_told_to_the_authors_browser_alone(self):
        """This month's file belongs to another user: the page of the
        browser whose proof is there names it whole; another browser's,
        by its month only."""
        if os.geteuid() != 0:
            self.skipTest("needs PHP to run as another user than the test")
        with servers.rental_host("htaccess") as server:
            author = Browser(self, server)
            author.make_proof()
            (log,) = server.form_logs
            os.chown(log, 0, 0)
            self.assertIn("(%s)" % log, author.page()[0])
            text, _ = Browser(self, server).page()
            self.assertIn("-%s.jsonl" % clock.month_of(), text)
            self.assertNotIn(os.path.basename(log), text)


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
            month = clock.month_of()
            self.assertIn("記録: NG: tandrevo-data フォルダーの今月のログのファイル（名前が -%s.jsonl で終わるもの）が"
                          "別のユーザーのもので、いまの PHP は書けません。PHP の動作方式を変える前の PHP が作ったファイルです。"
                          "ファイルマネージャーでそのファイルをダウンロードしてから削除してください。" % month, page)
            self.assertIn("the log is NOT writable: this month's log file in tandrevo-data (its name ends in"
                          " -%s.jsonl) belongs to another user, and PHP as it runs now cannot write it: it was made by"
                          " PHP before its mode was changed. Download that file with the file manager, then delete it"
                          % month, page)
            self.assertNotIn("permissions:", page)
            self.assertNotIn(os.path.basename(log), page, "the log's name is no one's to know")
            self.assertEqual(post(server.port, server.url, good), (500, "not logged: cannot append to the log"))
            os.remove(log)
            self.assertEqual(post(server.port, server.url, good), (200, "logged"))
            self.assertIn("the log is writable", exchange(server.port, "GET", server.url)[2].decode("utf-8"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
