#!/usr/bin/env python3
"""The check program of the release, under Wine, as a user runs it: against
the sample voice library folder with the sample receiver up, against a
folder without plugin.txt and against a server that is not running; what
it says of a port written out of range; and the authors' usual mistakes
in plugin.txt. Its message boxes are closed from outside by box_watch, as a
user would.

Servers on the internet are stood in for by a scripted server that WinINet
takes for its proxy (TANDREVO_WINE_HTTP_PROXY): every name then reaches it,
and it answers as the site of that name would.

usage: check_test.py EMULATOR... -- CHECK_EXE TANDREVO_DLL BOX_WATCH_EXE
"""
import atexit
import contextlib
import http.server
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unicodedata
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "receiver"))
import receiver  # noqa: E402
sys.path.insert(0, HERE)
import contract  # noqa: E402

split = sys.argv.index("--")
EMULATOR = sys.argv[1:split]
CHECK, TANDREVO_DLL, BOX_WATCH = sys.argv[split + 1:split + 4]
del sys.argv[1:split + 4]
SAMPLES = os.path.join(HERE, "..", "docs", "samples")
JAPANESE = dict(os.environ, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")


def win(path):
    return "Z:" + path.replace("/", "\\")


# Names of the test's own: IPv4 alone, IPv6 alone, and both. A run that
# needs them reads this hosts file in place of /etc/hosts, in a mount
# namespace of its own; the machine's file is left alone.
HOSTS = ("127.0.0.1 v4.tandrevo.test\n"
         "::1 v6.tandrevo.test\n"
         "127.0.0.1 both.tandrevo.test\n"
         "::1 both.tandrevo.test\n")
HOSTS_FILE = os.path.join(tempfile.mkdtemp(prefix="check-hosts-"), "hosts")
atexit.register(shutil.rmtree, os.path.dirname(HOSTS_FILE))
with open(HOSTS_FILE, "w") as f:
    f.write(HOSTS)
WITH_HOSTS = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', HOSTS_FILE]


def namespace_works():
    try:
        return subprocess.run(WITH_HOSTS + ["true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


NAMESPACE = namespace_works()


def host_has_ipv6():
    """Whether this machine has an IPv6 address beside loopback and
    link-local ones, as Wine reports the PC's to the check program."""
    try:
        with open("/proc/net/if_inet6") as f:
            return any(line.split()[3] == "00" and line.split()[5] != "lo" for line in f)
    except OSError:
        return False


HOST_HAS_IPV6 = host_has_ipv6()


def start(program, *args, proxy=None, names=False):
    env = dict(JAPANESE, TANDREVO_WINE_HTTP_PROXY="http://127.0.0.1:%d" % proxy) if proxy else JAPANESE
    return subprocess.Popen((WITH_HOSTS if names else []) + EMULATOR + [program] + list(args),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


# The verdict lines, one of which ends a run that made its call.
VERDICT = re.compile(r"(OK|NG|このパソコンだけ / THIS PC ONLY): ")
# A console's width in columns; a Japanese character takes two.
CONSOLE_COLUMNS = 80


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def finish(process):
    """The exit code and what the check printed. A run with a verdict ends
    with it, the line just above the prompt a console of its own shows,
    and the verdict fits in one line of the console."""
    out, err = process.communicate(timeout=180)
    out = out.decode("utf-8", "replace")
    lines = out.replace("\r\n", "\n").splitlines()
    verdicts = [line for line in lines if VERDICT.match(line)]
    if verdicts:
        assert lines[-1] == verdicts[-1] and len(verdicts) == 1, "not the verdict last: %r" % lines[-3:]
        assert columns(verdicts[0]) <= CONSOLE_COLUMNS, "longer than a console's line: %r" % verdicts[0]
    return process.returncode, out, err.decode("utf-8", "replace")


# Why a receiver did not log the form, by the status it answers with.
RECEIVER_REFUSALS = {
    400: "unknown field",
    413: contract.BODY_OVER_LIMIT,
    500: contract.APPEND_FAILED + ": disk full",
    507: contract.LIMIT_REASONS["month_limit_mb"].format(contract.DEFAULTS["month_limit_mb"]),
}


# receive.php under Apache with PHP as CGI answers every POST 200, its
# reason in X-Tandrevo.
CGI_REFUSALS = {
    "cgi-refused": "missing field: function",
    "cgi-full": contract.LIMIT_REASONS["total_limit_mb"].format(contract.DEFAULTS["total_limit_mb"]),
}


# Where receive.php is, as the guides suggest placing it.
PATH = "/tandrevo/receive.php"


def quoted_in_guides(test, out):
    """Every advice line and every result line the run printed stands in
    both install guides as the program prints it."""
    lines = [line.strip()[len("-> "):] for line in out.splitlines() if line.strip().startswith("-> ")]
    lines += [line for line in out.splitlines() if VERDICT.match(line)]
    for guide in ("install.ja.md", "install.md"):
        with open(os.path.join(HERE, "..", "docs", guide), encoding="utf-8") as f:
            text = f.read()
        test.assertEqual([line for line in lines if line not in text], [], guide)


class ScriptedServer(http.server.ThreadingHTTPServer):
    """Answers the plugin's POST as `status` says: 200 and those of
    RECEIVER_REFUSALS as a receiver does, with an empty body and the header
    X-Tandrevo; "page" with 200 and a page that is no receiver's; "chunked"
    as a receiver behind a server that drops its length; 301 sends it to
    /moved, which answers a GET with 405, as a receiver does; any other
    status with a body and no X-Tandrevo, as a server that is not a receiver
    does; "folder" as Apache's slash redirect to PATH/, whose GET gets 403;
    "www" as a site that sends its bare name on to www.; "https-port" as a
    web server's https port meets plain HTTP (400, with a length). Asked as
    a proxy, it answers for every host. Keeps the requests it got, as
    (method, path), and the hosts they were for."""

    def __init__(self, status, port=0, address="127.0.0.1"):
        self.status = status
        self.requests = []
        self.hosts = []
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        super().__init__((address, port), ScriptedHandler)


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, text, headers=(), chunked=False):
        body = (text + "\n").encode() if text is not None else b""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def target(self):
        """The request's path, and its host: a proxy's request names both."""
        if self.path.startswith("http://"):
            parts = urllib.parse.urlsplit(self.path)
            self.server.hosts.append(parts.netloc)
            return parts.path or "/"
        self.server.hosts.append(self.headers.get("Host", ""))
        return self.path

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.target()
        self.server.requests.append(("POST", path))
        status = self.server.status
        here = "http://%s" % self.server.hosts[-1]
        if status == 301:
            self.answer(301, "moved", [("Location", here + "/moved")])
        elif status == "folder":
            self.answer(301, "moved", [("Location", here + path + "/")])
        elif status == "www":
            self.answer(301, "moved", [("Location", "http://www.%s%s" % (self.server.hosts[-1].split(":")[0], path))])
        elif status == "https-port":
            self.answer(400, "<html><head><title>400 The plain HTTP request was sent to HTTPS port</title></head>")
        elif status == "page":
            self.answer(200, "<!DOCTYPE html><title>Welcome</title>")
        elif status == "chunked":
            self.answer(200, None, [("X-Tandrevo", "logged")], chunked=True)
        elif status == 200:
            self.answer(200, None, [("X-Tandrevo", "logged")])
        elif status in CGI_REFUSALS:
            self.answer(200, None, [("X-Tandrevo", "not logged: " + CGI_REFUSALS[status])])
        elif status in RECEIVER_REFUSALS:
            self.answer(status, None, [("X-Tandrevo", "not logged: " + RECEIVER_REFUSALS[status])])
        else:
            self.answer(status, "no such page" if status == 404 else http.HTTPStatus(status).phrase)

    def do_GET(self):
        path = self.target()
        self.server.requests.append(("GET", path))
        if path.endswith("/"):
            self.answer(403, "Forbidden")
        else:
            self.answer(405, "send the plugin's form by POST")

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serving(server):
    """The server answering on a thread of its own, shut down afterwards."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def is_64_bit(exe):
    with open(exe, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[pe + 4:pe + 6], "little") == 0x8664


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CheckProgram(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="check-")
        shutil.copy(TANDREVO_DLL, os.path.join(self.folder, "tandrevo.dll"))
        shutil.copy(os.path.join(SAMPLES, "character.txt"), self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def write_sample_plugin(self, port):
        # The sample as shipped, pointed at this test's port.
        with open(os.path.join(SAMPLES, "plugin.txt"), "rb") as f:
            sample = f.read()
        with open(os.path.join(self.folder, "plugin.txt"), "wb") as f:
            f.write(re.sub(rb"port=\d+", b"port=%d" % port, sample))

    def run_with_boxes(self, boxes, *args, proxy=None, names=False):
        """Runs the check program while box_watch closes `boxes` boxes."""
        watch = start(BOX_WATCH, str(boxes), "120000") if boxes else None
        rc, out, err = finish(start(CHECK, *args, proxy=proxy, names=names))
        seen = []
        if watch:
            watch_rc, watch_out, watch_err = finish(watch)
            self.assertEqual(watch_rc, 0, "box_watch saw: %r %r; the check program ended with %d: %r %r"
                             % (watch_out, watch_err, rc, out, err))
            seen = [line[len("box: "):] for line in watch_out.splitlines() if line.startswith("box: ")]
        return rc, out, err, seen

    def test_a_good_run_reaches_the_receiver(self):
        log = io.StringIO()
        with serving(receiver.Receiver(("127.0.0.1", 0), os.path.join(self.folder, "receiver-log.jsonl"),
                                       out=log)) as server:
            self.write_sample_plugin(server.server_address[1])
            rc, out, err, _ = self.run_with_boxes(0, win(self.folder), "あ i.wav", "60")
        # The sample's 127.0.0.1 is right for the trial, and would fail every user once shipped.
        self.assertEqual(rc, 6, out + err)
        self.assertIn("character.txt name: サンプル音声", out)
        self.assertIn('getfrqdata("あ i.wav", 60)', out)
        self.assertRegex(out, r"result: 0, \d+\.\d ms")
        self.assertIn("server's answer: HTTP 200", out)
        self.assertIn("receiver: logged", out)
        self.assertIn("this PC itself: right for trying on this PC", out)
        self.assertIn("THIS PC ONLY: ", out)
        self.assertNotIn("OK:", out)
        quoted_in_guides(self, out)
        lines = log.getvalue().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith("/tandrevo function=getfrqdata name='サンプル音声' "
                                          "filename='あ i.wav' tone=60"), lines[0])

    def write_plugin(self, server="example.com", url=PATH, port=80):
        with open(os.path.join(self.folder, "plugin.txt"), "wb") as f:
            f.write(("server=%s\r\nurl=%s\r\nport=%s\r\n" % (server, url, port)).encode())

    def test_the_status_the_server_gave_the_form_decides_ok(self):
        # Each case: status of the POST, exit code, what the output must
        # hold, the requests the server must have got (the plugin's one
        # POST, and for a redirect the GET it is turned into). The site is
        # a public one, as a library ships.
        cases = [
            # Written past 16 bits: only the low 16 reach the connection.
            (200, 0, ["plugin.txt port: %(written)d (範囲 1～65535 の外: %(port)d に接続"
                      " / out of range 1..65535: connects to %(port)d)", "server's answer: HTTP 200",
                      "receiver: logged", "OK:"], [("POST", "/tandrevo")]),
            # A 2xx that no receiver gave: the form went to some other page.
            ("page", 5, ["server's answer: HTTP 200", "not a Tandrevo receiver's answer", "answer's body: <!DOCTYPE",
                         "the form was not logged"], [("POST", "/tandrevo")]),
            (404, 5, ["server's answer: HTTP 404", "check url in plugin.txt", "answer's body: no such page",
                      "the form was not logged"], [("POST", "/tandrevo")]),
            (301, 5, ["redirected to: http://example.com", "/moved", "server's answer: HTTP 405",
                      "the server redirected the request, so the form did not arrive",
                      "check that url names the receiver's file itself"], [("POST", "/tandrevo"), ("GET", "/moved")]),
            # A receiver's refusals: its reason is on the receiver: line.
            (400, 5, ["server's answer: HTTP 400", "receiver: not logged: unknown field",
                      "did not take it for the plugin's form", "the receiver: line above says why"],
             [("POST", "/tandrevo")]),
            (413, 5, ["server's answer: HTTP 413", "receiver: not logged: " + RECEIVER_REFUSALS[413],
                      "the plugin's form is at most 1023 bytes", "the receiver: line above says why"],
             [("POST", "/tandrevo")]),
            (500, 5, ["server's answer: HTTP 500", "an error on the server: the receiver: line above says why",
                      "receiver: not logged: " + RECEIVER_REFUSALS[500]], [("POST", "/tandrevo")]),
            # The same statuses from a server that is not a receiver: no
            # receiver: line, and the hint says what that means.
            (411, 5, ["server's answer: HTTP 411", "answer's body: Length Required", "something between dropped it",
                      "there is no receiver: line, so no receiver gave this answer"], [("POST", "/tandrevo")]),
            (502, 5, ["server's answer: HTTP 502", "answer's body: Bad Gateway",
                      "an error on the server: there is no receiver: line"], [("POST", "/tandrevo")]),
            # A POST refused without a redirect in sight.
            (405, 5, ["server's answer: HTTP 405", "the request did not arrive as a POST"], [("POST", "/tandrevo")]),
            (507, 5, ["server's answer: HTTP 507", "delete old months' logs",
                      "receiver: not logged: " + RECEIVER_REFUSALS[507]],
             [("POST", "/tandrevo")]),
            # The same refusals answered 200, as receive.php under Apache with PHP as CGI does.
            ("cgi-refused", 5, ["server's answer: HTTP 200", "receiver: not logged: missing field: function",
                                "the receiver did not log the form", "the receiver: line above says why"],
             [("POST", "/tandrevo")]),
            ("cgi-full", 5, ["server's answer: HTTP 200", "all months together", "delete old months' logs"],
             [("POST", "/tandrevo")]),
        ]
        if not is_64_bit(CHECK):
            cases = [c for c in cases if c[0] == 404]  # the fast lane runs the table
        for status, code, expected, requests in cases:
            with self.subTest(status=status):
                with serving(ScriptedServer(status)) as server:
                    port = 80
                    written = port + 65536 if status == 200 else port
                    self.write_plugin(url="/tandrevo", port=written)
                    rc, out, err, _ = self.run_with_boxes(0, win(self.folder), "a.wav", "60",
                                                          proxy=server.server_address[1])
                self.assertEqual(rc, code, out + err)
                for text in expected:
                    self.assertIn(text % {"port": port, "written": written}, out)
                self.assertEqual(server.hosts[0], "example.com:80")
                self.assertEqual("受信側 / receiver: " in out,
                                 status in RECEIVER_REFUSALS or status in CGI_REFUSALS or status == 200)
                if status in CGI_REFUSALS:
                    self.assertNotIn("not a Tandrevo receiver's answer", out)
                if code != 0:
                    self.assertNotIn("OK", out)
                self.assertEqual(server.requests, requests)

    def test_the_authors_usual_mistakes_are_named_with_what_to_write(self):
        # Each case: plugin.txt's server, url and port, how the site
        # answers, the exit code, what the output must hold and must not.
        cases = [
            # A good public setup: said as before, nothing to mend.
            ("example.com", PATH, 80, 200, 0, ["OK: "], ["  -> ", "THIS PC ONLY"]),
            # The folder: Apache's slash redirect, and the file to name.
            ("example.com", "/tandrevo", 80, "folder", 5,
             ["redirected to: http://example.com", "url names a folder (the server sent the request on with / added):"
              " write the receiver's file too; for receive.php: url=/tandrevo/receive.php"],
             ["exempt the receiver"]),
            ("example.com", PATH, 80, "www", 5,
             ["the server sent the request on to another name, www.example.com: if that is your own site under"
              " another name (with www., say), write it in server: server=www.example.com"], ["exempt the receiver"]),
            # https's port answers plain HTTP with an error that has a length: no box.
            ("example.com", PATH, 443, "https-port", 5,
             ["server's answer: HTTP 400", "port=443 is the https port", "write port=80"], []),
            # Written wrong, though a lenient way here got it through.
            ("https://example.com", PATH, 443, 200, 5,
             ["server takes the name alone, without http:// or https://", "the plugin sends plain http, to an https"
              " site too", "write this in plugin.txt:\n    server=example.com\n    url=/tandrevo/receive.php\n"
              "    port=80\n", "plugin.txt is written wrong"], ["OK: "]),
            ("example.com/tandrevo/receive.php", "", 80, 200, 1,
             ["server takes no path", "    url=/tandrevo/receive.php"], []),
            ("example.com:8080", PATH, 80, 200, 5, ["server takes no :number", "    port=8080"], ["OK: "]),
            ("example.com", "tandrevo/receive.php", 80, 200, 5,
             ["url starts with / (the path on the site)", "    url=/tandrevo/receive.php"], ["OK: "]),
        ]
        if not is_64_bit(CHECK):
            cases = [c for c in cases if c[3] == "folder"]
        for server_text, url, port, status, code, expected, unexpected in cases:
            with self.subTest(server=server_text, url=url, port=port, status=status):
                self.write_plugin(server_text, url, port)
                boxes = 1 if code == 1 else 0  # no url: the settings message alone
                with serving(ScriptedServer(status)) as server:
                    rc, out, err, _ = self.run_with_boxes(boxes, win(self.folder), "a.wav", "60",
                                                          proxy=server.server_address[1])
                self.assertEqual(rc, code, out + err)
                text = re.sub(r"\r+\n", "\n", out)
                for line in expected:
                    self.assertIn(line, text)
                for line in unexpected:
                    self.assertNotIn(line, text)
                quoted_in_guides(self, out)

    def test_the_port_line_says_where_a_written_port_leads(self):
        # Each case: the port as plugin.txt writes it (None: no port line),
        # the line shown for it. The plugin reads a decimal number past the
        # 32-bit limits as the limit, a hexadecimal one by its low 32 bits,
        # and connects to the low 16 bits of what it read, 0 being 80.
        outside = "%s (範囲 1～65535 の外: %d に接続 / out of range 1..65535: connects to %d)"
        misread = "%s (範囲 1～65535 の外: %d と読まれ、%d に接続 / out of range 1..65535: read as %d, connects to %d)"
        cases = [
            (None, "80"),
            ("8080", "8080"),
            ("&H1F90", "8080"),
            ("0", outside % ("0", 80, 80)),
            ("65536", outside % ("65536", 80, 80)),
            ("70000", outside % ("70000", 4464, 4464)),
            ("-1", outside % ("-1", 65535, 65535)),
            # The limit itself is read as written; one past it is not.
            ("2147483647", outside % ("2147483647", 65535, 65535)),
            ("99999999999", misread % ("99999999999", 2147483647, 65535, 2147483647, 65535)),
            ("-99999999999", misread % ("-99999999999", -2147483648, 80, -2147483648, 80)),
            ("&H100001F90", misread % ("&H100001F90", 8080, 8080, 8080, 8080)),
        ]
        # Without tandrevo.dll the program stops after the settings: nothing
        # is sent anywhere, and the runs can go side by side.
        os.remove(os.path.join(self.folder, "tandrevo.dll"))
        runs = []
        for number, (written, _) in enumerate(cases):
            folder = os.path.join(self.folder, str(number))
            os.mkdir(folder)
            with open(os.path.join(folder, "plugin.txt"), "wb") as f:
                f.write(b"server=127.0.0.1\r\nurl=/tandrevo\r\n")
                if written is not None:
                    f.write(b"port=%s\r\n" % written.encode())
            runs.append(start(CHECK, win(folder)))
        for (written, shown), run in zip(cases, runs):
            rc, out, err = finish(run)
            with self.subTest(port=written):
                self.assertEqual(rc, 3, out + err)
                self.assertIn("plugin.txt port: " + shown, out.splitlines())

    def test_a_chunked_answer_names_its_cause(self):
        # The plugin's two boxes, though the receiver logged the form: PHP
        # through FastCGI or CGI on a newer Apache.
        with serving(ScriptedServer("chunked")) as server:
            self.write_sample_plugin(server.server_address[1])
            rc, out, err, seen = self.run_with_boxes(2, win(self.folder), "a.wav", "60")
        self.assertEqual(seen, ["HttpQueryInfo失敗", "Err code 12150"])
        self.assertEqual(rc, 1, out + err)
        for text in ("transfer: chunked", "receiver: logged", "message: Err code 12150",
                     "a chunked answer of PHP through FastCGI or CGI on Apache 2.4.59 or later",
                     "Open receive.php in a browser"):
            self.assertIn(text, out)

    def test_without_plugin_txt_the_settings_message_appears(self):
        rc, out, err, seen = self.run_with_boxes(1, win(self.folder), "a.wav", "60")
        self.assertEqual(seen, ["plugin.txtにserverとurlを指定してください"])
        self.assertEqual(rc, 1, out + err)
        self.assertIn("message: plugin.txtにserverとurlを指定してください", out)
        self.assertIn("NG:", out)

    def test_a_server_that_is_not_running(self):
        self.write_sample_plugin(free_port())
        rc, out, err, seen = self.run_with_boxes(2, win(self.folder))
        self.assertEqual(seen, ["HttpSendRequest失敗", "Err code 12029"])
        self.assertEqual(rc, 1, out + err)
        self.assertIn('getfrqdata("check.wav", 60)', out)  # the defaults
        # The sample points at this PC: the receiver in the zip is what is missing.
        self.assertIn("nothing listens at server and port; to try on this PC, start tandrevo-receiver.exe "
                      "(install.en.txt, section 0)", out)
        for guide in ("install.ja.md", "install.md"):
            with open(os.path.join(HERE, "..", "docs", guide), encoding="utf-8") as f:
                self.assertIn(out.split("Err code 12029")[1].splitlines()[1].strip(), f.read(), guide)

    def test_nothing_listening_at_a_public_server(self):
        # The sample's port 8080 left in with a real server's name: the hint
        # is about the port, and not about the receiver on this PC.
        self.write_plugin(port=8080)
        rc, out, err, seen = self.run_with_boxes(2, win(self.folder), proxy=free_port())
        self.assertEqual(seen, ["HttpSendRequest失敗", "Err code 12029"])
        self.assertEqual(rc, 1, out + err)
        self.assertIn("could not connect to that server on that port (nothing runs there, or port is wrong)", out)
        self.assertIn("port=8080 is the port for trying on this PC", out)
        self.assertNotIn("start tandrevo-receiver.exe", out)
        quoted_in_guides(self, out)

    def test_the_servers_addresses_and_each_kind_tried(self):
        # Each case: server, the loopback addresses a receiver listens on,
        # the addresses line, the lines that must follow it. An address as
        # server is itself; the names are the test's own, in a hosts file
        # that the runs read in a mount namespace of their own.
        connected, refused = "つながりました / connected", "拒否されました / refused"
        cases = [
            ("127.0.0.1", ["127.0.0.1"], "127.0.0.1 (IPv4)", []),
            ("::1", ["::1"], "::1 (IPv6)", []),
            ("v4.tandrevo.test", ["127.0.0.1"], "127.0.0.1 (IPv4)",
             ["the name has an IPv4 address (A record) only" if HOST_HAS_IPV6 else
              "only an IPv4 address was found, and this PC has no IPv6 address, so it could try only IPv4"]),
            ("v6.tandrevo.test", ["::1"], "::1 (IPv6)", ["the name has an IPv6 address (AAAA record) only"]),
            ("both.tandrevo.test", ["127.0.0.1", "::1"], "127.0.0.1, ::1 (IPv4, IPv6)",
             ["over IPv4: 127.0.0.1: " + connected, "over IPv6: ::1: " + connected,
              "connected over both IPv4 and IPv6"]),
            # The site: its block listens on IPv4 alone.
            ("both.tandrevo.test", ["127.0.0.1"], "127.0.0.1, ::1 (IPv4, IPv6)",
             ["over IPv4: 127.0.0.1: " + connected, "over IPv6: ::1: " + refused,
              "connected over IPv4, not over IPv6: users on IPv6 may not reach it"]),
            ("both.tandrevo.test", ["::1"], "127.0.0.1, ::1 (IPv4, IPv6)",
             ["over IPv4: 127.0.0.1: " + refused, "over IPv6: ::1: " + connected,
              "connected over IPv6, not over IPv4: users on IPv4 do not reach it"]),
        ]
        if not is_64_bit(CHECK):
            cases = [c for c in cases if c[0] == "both.tandrevo.test" and c[1] == ["127.0.0.1"]]
        for server_text, addresses, shown, expected in cases:
            with self.subTest(server=server_text, listening=addresses):
                named = not server_text[0].isdigit() and server_text != "::1"
                if named and not NAMESPACE:
                    self.skipTest("no mount namespace here for the test's own host names")
                with contextlib.ExitStack() as stack:
                    port = free_port()
                    for address in addresses:
                        stack.enter_context(serving(ScriptedServer(200, port, address)))
                    self.write_plugin(server_text, "/tandrevo", port)
                    # Wine's WinINet takes a name's IPv4 address, and a name
                    # without one fails (Windows prefers IPv6): where nothing
                    # listens at the address it takes, the plugin shows its two
                    # boxes.
                    taken = "127.0.0.1" if "127.0.0.1" in shown else None if named else "::1"
                    boxes = 0 if taken in addresses else 2
                    rc, out, err, _ = self.run_with_boxes(boxes, win(self.folder), "a.wav", "60",
                                                          names=named)
                reach_this_pc = not named
                self.assertEqual(rc, 1 if boxes else 6 if reach_this_pc else 0, out + err)
                self.assertIn("server のアドレス / server's addresses: " + shown + "\r\n", out)
                for text in expected:
                    self.assertIn(text, out)
                self.assertEqual("over IPv4: " in out, "(IPv4, IPv6)" in shown)
                quoted_in_guides(self, out)

    def test_wrong_arguments_and_a_missing_dll(self):
        # Without the DLL, so that a TONE let through ends at once, in 3.
        os.remove(os.path.join(self.folder, "tandrevo.dll"))
        for tone in ("sixty", "99999999999"):  # the second past 32 bits
            with self.subTest(tone=tone):
                rc, out, _, _ = self.run_with_boxes(0, win(self.folder), "a.wav", tone)
                self.assertEqual(rc, 2, out)
                self.assertIn("TONE must be a whole number from -2147483648 to 2147483647: " + tone, out)
        rc, out, _, _ = self.run_with_boxes(0, win(self.folder))
        self.assertEqual(rc, 3, out)
        self.assertIn("cannot load tandrevo.dll", out)


if __name__ == "__main__":
    unittest.main()
