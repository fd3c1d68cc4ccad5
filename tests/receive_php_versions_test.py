#!/usr/bin/env python3
"""receive.php under every PHP it claims, 7.2 to 8.5, without a web server:
each of npm's PHP builds for Node.js runs the script from a folder of its
own behind Node.js's HTTP server (php_front.mjs), and the receivers' table
is sent to it: the same answers, headers and log lines as every receiver.
And under the machine's own PHP as `php -S` runs it."""
import glob
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import clock  # noqa: E402
import contract  # noqa: E402

BUILDS = os.environ.get("TANDREVO_PHP_BUILDS", "/opt/tandrevo-php-builds")
VERSIONS = ["7.2", "7.3", "7.4", "8.0", "8.1", "8.2", "8.3", "8.4", "8.5"]
URL = "/tandrevo/receive.php"
START_TIMEOUT = 60  # seconds: a build's first start compiles its WebAssembly


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_line(process, timeout):
    """The first line `process` prints, or b"" when it prints none in time."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline() if ready else b""


def node_major():
    done = subprocess.run(["node", "-p", "process.versions.node.split('.')[0]"], capture_output=True, text=True)
    return int(done.stdout.strip() or 0)


class ReceivePhpOnEveryVersion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if node_major() < 20:
            raise unittest.SkipTest("the PHP builds for Node.js need Node.js 20.18 or later")
        if not os.path.isdir(os.path.join(BUILDS, "node_modules", "@php-wasm", "node")):
            raise AssertionError("no PHP builds in %s: run tools/setup-debian.sh" % BUILDS)

    @staticmethod
    def storage(root, port):
        """The storage table's receivers on the running front: each a copy
        of the script in a folder of its own, which the PHP build has not
        met before, its bounds written in its settings as the guide says
        to; a start is the page opened."""
        import contextlib
        import itertools
        import re
        with open(os.path.join(root, "tandrevo", "receive.php"), encoding="utf-8") as f:
            original = f.read()
        numbers = itertools.count(1)

        class Receiver:
            def __init__(self, folder):
                self.port = port
                self.url = "/%s/receive.php" % folder
                self.folder = os.path.join(root, folder, "tandrevo-data")

            def restart(self):
                contract.exchange(port, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                  % self.url.encode())

        @contextlib.contextmanager
        def start(bounds):
            folder = "storage-%d" % next(numbers)
            text = original
            for key, value in bounds.items():
                text, count = re.subn(r"^const TANDREVO_%s = \d+;$" % key.upper(),
                                      "const TANDREVO_%s = %d;" % (key.upper(), value), text, flags=re.M)
                assert count == 1, key
            os.makedirs(os.path.join(root, folder))
            with open(os.path.join(root, folder, "receive.php"), "w", encoding="utf-8") as f:
                f.write(text)
            yield Receiver(folder)

        return start

    def test_the_receivers_table_on_each_php(self):
        for version in VERSIONS:
            with self.subTest(php=version), tempfile.TemporaryDirectory(prefix="tandrevo-php-") as root:
                os.makedirs(os.path.join(root, "tandrevo"))
                shutil.copy(os.path.join(HERE, "..", "tools", "receiver", "receive.php"),
                            os.path.join(root, "tandrevo"))

                def log_bytes():
                    data = b""
                    for name in sorted(glob.glob(os.path.join(root, "tandrevo", "tandrevo-data", "*.jsonl"))):
                        with open(name, "rb") as f:
                            data += f.read()
                    return data

                port = free_port()
                front = subprocess.Popen(clock.on_test_clock(["node", os.path.join(HERE, "php_front.mjs"), BUILDS,
                                                              version, root, str(port)]),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    said = first_line(front, START_TIMEOUT)
                    self.assertEqual(said, b"listening\n", front.stderr.read() if front.poll() is not None else said)
                    status, headers, _, _ = contract.exchange(port, contract.post(contract.GOOD).replace(
                        b"PATH", URL.encode(), 1))
                    self.assertEqual((status, headers.get("x-tandrevo")), (200, [contract.LOGGED]))
                    self.assertEqual(headers.get("x-powered-by", [""])[0].rsplit("/", 1)[-1][:len(version)],
                                     version, "another PHP answered")
                    # The page says which receive.php it is.
                    page = contract.exchange(port, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % URL.encode())[2]
                    self.assertTrue(page.endswith(b"\nTandrevo receive.php source\n"), page[-200:])
                    contract.check_table(self, "php-node", port, URL, log_bytes)
                    contract.check_connections(self, "php-node", port, URL, log_bytes)
                    storage = self.storage(root, port)
                    contract.check_storage(self, "php-node", storage)
                    contract.check_defaults(self, "php-node", storage)
                finally:
                    front.kill()
                    front.wait(timeout=30)


class ThePagesWordsOnTheOldestAndNewestPhp(unittest.TestCase):
    """Where the page cannot judge, it says why and what to try, in both
    languages, its Japanese wholly Japanese, and no path of the server."""

    @classmethod
    def setUpClass(cls):
        ReceivePhpOnEveryVersion.setUpClass()

    @staticmethod
    def answering(status_line):
        """A server on a port of its own that answers every request with
        `status_line` and an empty body; yields its port."""
        import contextlib
        import threading

        @contextlib.contextmanager
        def serve():
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            listener.settimeout(0.2)
            done = threading.Event()

            def run():
                while not done.is_set():
                    try:
                        peer, _ = listener.accept()
                    except OSError:
                        continue
                    with peer:
                        peer.settimeout(5)
                        try:
                            peer.recv(65536)
                            peer.sendall(b"%s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % status_line)
                        except OSError:
                            pass

            thread = threading.Thread(target=run, daemon=True)
            thread.start()
            try:
                yield listener.getsockname()[1]
            finally:
                done.set()
                thread.join(timeout=10)
                listener.close()
        return serve()

    def test_the_front_server_the_self_check_that_cannot_finish_and_another_answer(self):
        for version in (VERSIONS[0], VERSIONS[-1]):
            with tempfile.TemporaryDirectory(prefix="tandrevo-php-") as root, \
                    self.answering(b"HTTP/1.1 403 Forbidden") as refusing:
                os.makedirs(os.path.join(root, "tandrevo"))
                shutil.copy(os.path.join(HERE, "..", "tools", "receiver", "receive.php"),
                            os.path.join(root, "tandrevo"))
                port = free_port()
                front = subprocess.Popen(clock.on_test_clock(["node", os.path.join(HERE, "php_front.mjs"), BUILDS,
                                                              version, root, str(port)]),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(first_line(front, START_TIMEOUT), b"listening\n")
                    with socket.socket() as silent:  # takes the connection, never answers
                        silent.bind(("127.0.0.1", 0))
                        silent.listen(8)
                        cases = {
                            "front": ("?port=%d" % port, "X-Forwarded-For: 192.0.2.1\r\n",
                                      ["送信テスト: このページは、前段のサーバーを通って届きました。", "判定するのは Windows の"
                                       " tandrevo-check.exe です", "リダイレクトしているのは前段のサーバーです",
                                       "前段のサーバーを通らない別の名前", "サーバー会社のサポートに"],
                                      ["tandrevo-check.exe on Windows is the judge", "the server in front redirects",
                                       "that front's redirect setting", ": OK", "another name that does not pass through the"
                                       " front"]),
                            "could not finish": ("?port=%d" % silent.getsockname()[1], "",
                                                 ["確認できませんでした: 3 秒待っても応答がありません。",
                                                  "判定するのは tandrevo-check.exe です", "plugin.txt に書く 3 行"],
                                                 ["could not be made: no answer within 3 seconds",
                                                  "which is the judge", "the three lines for plugin.txt"]),
                            "another answer": ("?port=%d" % refusing, "",
                                               ["確認できませんでした（HTTP 403、この受信スクリプトの応答ではありません）。"
                                                "サーバーが送信を断っています。コントロールパネルの WAF"],
                                               ["could not be made (HTTP 403, not this receiver's answer). The server"
                                                " refuses the POST", "web application firewall"]),
                        }
                        for case, (query, extra, ja, en) in cases.items():
                            with self.subTest(php=version, case=case):
                                page = contract.exchange(port, b"GET %s%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                         b"Accept: text/html\r\n%s\r\n"
                                                         % (URL.encode(), query.encode(), extra.encode()))[2]
                                page = page.decode("utf-8")
                                for words in ja + en:
                                    self.assertIn(words, page)
                                self.assertNotIn(root, page)
                                self.assertNotIn(os.path.realpath(root), page)
                                for line in page.splitlines():
                                    japanese = line.split(" / ", 1)[0]
                                    if " / " in line:
                                        self.assertNotRegex(japanese, r"\b[a-z]{2,} [a-z]{2,}\b", "English inside")
                finally:
                    front.kill()
                    front.wait(timeout=30)


class ReceivePhpUnderItsBuiltInServer(unittest.TestCase):
    def test_the_receivers_table_under_php_s(self):
        """The machine's own PHP as `php -S` runs it, as an author tries a
        site out: its server answers some rows itself (its shape says which)."""
        if shutil.which("php") is None:
            self.skipTest("no php here: tools/setup-debian.sh installs it")
        sys.path.insert(0, os.path.join(HERE, "interop"))
        import servers
        with servers.php_builtin() as server:
            def log_bytes():
                data = b""
                for name in server.form_logs:
                    with open(name, "rb") as f:
                        data += f.read()
                return data

            contract.check_table(self, "php-builtin", server.port, server.url, log_bytes)
            contract.check_connections(self, "php-builtin", server.port, server.url, log_bytes)

    def test_a_host_that_shows_phps_messages_is_shown_no_path_of_the_server(self):
        """Many cheap hosts leave display_errors on, and PHP's messages name
        the script's file: no request, odd as it may be, makes the page
        (its browser's cookie odd too) or a form's answer carry a path of
        the server."""
        if shutil.which("php") is None:
            self.skipTest("no php here: tools/setup-debian.sh installs it")
        sys.path.insert(0, os.path.join(HERE, "interop"))
        import servers
        with servers.php_builtin(ini=("display_errors=1", "error_reporting=-1")) as server:
            form = b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\ntoken[]=1"
            requests = [b"GET %s?port[]=1 HTTP/1.1\r\nAccept: text/html\r\n\r\n",
                        b"GET %s?monitor&port[]=1 HTTP/1.1\r\n\r\n",
                        b"POST %s?setup HTTP/1.1\r\n" + form,
                        b"POST %s?setup&port[]=1 HTTP/1.1\r\n" + form]
            for cookie in (b"", b"Cookie: tandrevo_setup[]=1\r\n", b"Cookie: tandrevo_setup[a]=" + b"0" * 32 + b"\r\n"):
                for request in requests:
                    request = request.replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie, 1)
                    with self.subTest(cookie=cookie, request=request.split(b"\r\n", 1)[0]):
                        status, _, body, _ = contract.exchange(server.port, request % server.url.encode())
                        self.assertFalse(server.docroot.encode() in body or b"</b> on line" in body, body[:300])


if __name__ == "__main__":
    unittest.main()
