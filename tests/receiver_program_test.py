#!/usr/bin/env python3
"""tandrevo-receiver.exe under Wine, as an author uses it on their own PC:
the receivers' contract table against it; the real DLL calling it; the
check program against it, saying the trial's addresses are for this PC only; what its window says at start and for
each form; its options and the reasons it cannot start; old months deleted
at start; a line torn by a crash ended before the next record.

usage: receiver_program_test.py EMULATOR... -- RECEIVER_EXE CHECK_EXE TANDREVO_DLL INTEROP_CLIENT
"""
import contextlib
import glob
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import clock  # noqa: E402
import contract  # noqa: E402

split = sys.argv.index("--")
EMULATOR = sys.argv[1:split]
RECEIVER, CHECK, TANDREVO_DLL, CLIENT = sys.argv[split + 1:split + 5]
del sys.argv[1:split + 5]
SAMPLES = os.path.join(HERE, "..", "docs", "samples")
JAPANESE = dict(os.environ, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
# Seconds, with room for a loaded machine: for the receiver's start under
# Wine (7 s here where Wine's server had to start again), and before the
# first, for making Wine's prefix and starting its server (42 s here).
START_TIMEOUT = 60
WINE_READY_TIMEOUT = 300
MONTH_FILE = re.compile(r"^tandrevo-log-\d{4}-\d\d\.jsonl$")


def setUpModule():
    subprocess.run(EMULATOR + ["--ready"], stdin=subprocess.DEVNULL, check=True, timeout=WINE_READY_TIMEOUT)


RECEIVER_GUIDES = ("receivers.md", "receivers.ja.md")


def read_guide(name):
    with open(os.path.join(HERE, "..", "docs", name), encoding="utf-8") as f:
        return f.read()


def win(path):
    return "Z:" + path.replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ExitedSilently(AssertionError):
    """The process ended at start without a word: the program always says
    why it stops, so it did not run."""


def wait_listening(port, process, out):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            out.seek(0)
            said = out.read().decode("utf-8", "replace")
            raise (ExitedSilently if not said else AssertionError)(
                "the receiver exited at start with %s: %s" % (process.returncode, said))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise AssertionError("the receiver does not listen on %d after %d s" % (port, START_TIMEOUT))


@contextlib.contextmanager
def receiver(program, *args, port=None):
    """The receiver running with `args` (and --port, a free one unless
    given); yields (port, the process). What it printed is read when it
    stops: `process.printed`."""
    port = port or free_port()
    with tempfile.TemporaryFile() as out:
        def start():
            return subprocess.Popen(EMULATOR + [program, "--port", str(port)] + list(args),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=JAPANESE)
        process = start()
        def await_printed(text, times=1):
            """Waits until the window has said `text` `times` times: its
            lines are written by a thread of their own."""
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline:
                out.seek(0)
                if out.read().decode("utf-8", "replace").count(text) >= times:
                    return
                time.sleep(0.05)
            raise AssertionError("the receiver did not say %r" % text)

        process.await_printed = await_printed
        try:
            try:
                wait_listening(port, process, out)
            except ExitedSilently:
                # Seen once in a full run of the lanes, right after a
                # receiver was killed: the start ended before the program ran
                # (exit 1, not a word). Started once more; the program's own
                # refusals always print their reason, and fail at once.
                process = start()
                process.await_printed = await_printed
                wait_listening(port, process, out)
            await_printed("to stop, close this window")
            yield port, process
        finally:
            process.kill()
            process.wait(timeout=60)
            out.seek(0)
            # Not strictly: a byte that is not UTF-8 must show in the
            # assertion on the window's lines, not hide it behind a decode error.
            process.raw = out.read()
            process.printed = process.raw.decode("utf-8", "replace")


@contextlib.contextmanager
def relaying(port):
    """A proxy on a free port of 127.0.0.1 that sends every request on to
    the receiver at `port`, whatever host it names, and its answer back as
    it came; yields the proxy's port."""
    class Relay(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            target = urllib.parse.urlsplit(self.path)
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                connection.request("POST", target.path or "/", body, {k: v for k, v in self.headers.items()})
                answer = connection.getresponse()
                data = answer.read()
            finally:
                connection.close()
            self.send_response_only(answer.status, answer.reason)
            for name, value in answer.getheaders():
                if name.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def run_to_exit(*args):
    """Runs the receiver expecting it not to start: (exit code, what it printed)."""
    done = subprocess.run(EMULATOR + [RECEIVER] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, env=JAPANESE)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8")


def post(port, body, path="/tandrevo"):
    """Returns the status and the X-Tandrevo header."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.headers["X-Tandrevo"]
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers["X-Tandrevo"]


def month_files(folder):
    return sorted(name for name in os.listdir(folder) if MONTH_FILE.match(name))


def log_bytes(folder):
    data = b""
    for name in month_files(folder):
        with open(os.path.join(folder, name), "rb") as f:
            data += f.read()
    return data


def records(folder):
    return [json.loads(line) for line in log_bytes(folder).splitlines()]


class ReceiverProgram(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="receiver-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_the_receivers_contract(self):
        with receiver(RECEIVER, "--log", win(self.folder)) as (port, _):
            contract.check_table(self, "windows", port, "/tandrevo", lambda: log_bytes(self.folder))
            contract.check_connections(self, "windows", port, "/tandrevo", lambda: log_bytes(self.folder))

    def test_double_clicked_it_logs_beside_itself_and_says_so(self):
        """Started with no --log from a folder with a Japanese name, it logs
        to the month's file in its own folder; its window names that file,
        the address, the lines for plugin.txt and that only this PC can send
        to it, then a line per form."""
        own = os.path.join(self.folder, "声 ライブラリ")
        os.mkdir(own)
        program = shutil.copy(RECEIVER, own)
        with receiver(program) as (port, process):
            self.assertEqual(post(port, b"function=getpcmdata&name=%E5%A3%B0&filename=%E3%81%82+1.wav&tone=-3"),
                             (200, "logged"))
            self.assertEqual(post(port, b"function=getpcmdata&name=a&filename=b&tone=x"),
                             (400, "not logged: tone is not a 32-bit whole number"))
            process.await_printed("refused (400)")
            # A host may send the sample's whole path.
            self.assertEqual(post(port, b"function=getfrqdata&name=%E5%A3%B0&filename=C%3A%5Cv%5C%E3%81%8D.wav&tone=1"),
                             (200, "logged"))
            process.await_printed("tone=1")
        (name,) = month_files(own)
        month = name[len("tandrevo-log-"):-len(".jsonl")]
        self.assertEqual(month, records(own)[0]["time"][:7], "the record's own month")
        lines = process.printed.splitlines()
        where = win(own)
        self.assertEqual(lines[:12], [
            # (the bytes as they came are shown if this fails)
            "Tandrevo 受信側 / Tandrevo receiver " + lines[0].rsplit(" ", 1)[-1],
            "記録するファイル / log: %s\\%s" % (where, name),
            "  1 か月に 1 ファイル / a file per month: %s\\tandrevo-log-YYYY-MM.jsonl" % where,
            # Started without bounds: the contract's defaults.
            "保存期間 / kept: %(keep_months)d か月、それより古いファイルは消します / %(keep_months)d months; older months'"
            " files are deleted" % contract.DEFAULTS,
            "上限 / limits: 1 か月のファイルが %(month_limit_mb)d MiB、全ファイルで %(total_limit_mb)d MiB、ディスクの空きが"
            " %(min_free_mb)d MiB 未満になったら記録を止めます / stops logging when a month's file reaches %(month_limit_mb)d"
            " MiB, the log's files reach %(total_limit_mb)d MiB in all or the disk has less than %(min_free_mb)d MiB free"
            % contract.DEFAULTS,
            "待ち受け中 / listening: http://127.0.0.1:%d/" % port,
            "このパソコンで試すときに plugin.txt に書く 3 行（配布する音源には書きません） / the three lines for plugin.txt,"
            " for trying on this PC (not for a library you ship):",
            "  server=127.0.0.1",
            "  url=/tandrevo",
            "  port=%d" % port,
            "このパソコンから送られたフォームだけを受け取ります / only forms sent from this PC reach it",
            "止めるときは、このウィンドウを閉じてください / to stop, close this window",
        ], repr(process.raw[:400]))
        self.assertRegex(lines[0], r" \d+\.\d+\.\d+$")
        # Both install guides show the window as it is, but for the folder,
        # the version and the month, and a form's line in its shape.
        for guide in ("install.ja.md", "install.md"):
            with self.subTest(guide=guide), open(os.path.join(HERE, "..", "docs", guide), encoding="utf-8") as f:
                trial = f.read().split("\n## 0.")[1].split("\n## 1.")[0]
                shown = [line[7:] for line in trial.splitlines() if line.startswith("       ")]
            version = lines[0].rsplit(" ", 1)[-1]
            # Where "Extract All" puts the zip's own folder.
            example = "C:\\Users\\you\\Downloads\\tandrevo-%s-i686\\tandrevo-%s-i686" % (version, version)
            self.assertEqual([re.sub(r"tandrevo-log-\d{4}-\d\d\.jsonl$", name, line.replace(example, where))
                              .replace("127.0.0.1:8080/", "127.0.0.1:%d/" % port)
                              .replace("port=8080", "port=%d" % port) for line in shown[:12]], lines[:12])
            self.assertRegex(shown[12], r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  getfrqdata  name="[^"]*"  filename="[^"]*"'
                                       r'  tone=-?\d+$')
        self.assertRegex(lines[12], r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  getpcmdata  name="声"  filename="あ 1\.wav"'
                                   r'  tone=-3$')
        self.assertRegex(lines[13], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  受け付けません / refused \(400\): tone is not "
                                   r'a 32-bit whole number  "/tandrevo"$')
        # The window shows it as it came, the log as JSON writes it.
        self.assertRegex(lines[14], r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  getfrqdata  name="声"  filename="C:\\v\\き\.wav"'
                                   r'  tone=1$')
        self.assertEqual([(r["name"], r["filename"], r["tone"]) for r in records(own)],
                         [("声", "あ 1.wav", -3), ("声", "C:\\v\\き.wav", 1)])

    def test_by_default_it_listens_where_the_sample_points(self):
        """Without --port and --host it takes the sample plugin.txt's
        address: it says it listens there, or, where another program has
        that port on this machine, that the port is in use."""
        with open(os.path.join(SAMPLES, "plugin.txt"), encoding="ascii") as f:
            sample = dict(line.strip().split("=", 1) for line in f if "=" in line)
        printed = os.path.join(self.folder, "printed.txt")
        with open(printed, "wb") as out:
            process = subprocess.Popen(EMULATOR + [RECEIVER, "--log", win(self.folder)], stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, env=JAPANESE)
        listening = "待ち受け中 / listening: http://%s:%s/" % (sample["server"], sample["port"])
        in_use = "port %s is in use by another program" % sample["port"]
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and process.poll() is None:
                with open(printed, encoding="utf-8", errors="replace") as f:
                    if listening in f.read():
                        break
                time.sleep(0.1)
        finally:
            process.kill()
            process.wait(timeout=60)
        with open(printed, encoding="utf-8") as f:
            said = f.read()
        self.assertTrue(listening in said or in_use in said, said)

    def test_the_dll_calls_it_and_each_form_is_logged_once(self):
        with receiver(RECEIVER, "--log", win(self.folder)) as (port, _):
            for threads, calls in ((1, 1), (8, 20)):
                with self.subTest(threads=threads, calls=calls):
                    before = len(records(self.folder))
                    done = subprocess.run(EMULATOR + [CLIENT, TANDREVO_DLL, "127.0.0.1", str(port), "/tandrevo",
                                                      str(threads), str(calls)],
                                          capture_output=True, timeout=600, env=JAPANESE)
                    out = done.stdout.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, 0, out)
                    self.assertIn("calls=%d boxes=0 nonzero=0" % (threads * calls), out)
                    logged = records(self.folder)[before:]
                    self.assertEqual(len(logged), threads * calls)
                    self.assertEqual(len({(r["filename"], r["tone"]) for r in logged}), threads * calls,
                                     "each form once")
                    self.assertEqual({r["name"] for r in logged}, {"表示テスト あ&=+% 声"})

    def test_a_client_gone_quiet_is_let_go_and_others_are_served(self):
        """A client that stops part-way through its request's head holds
        its connection only for the idle time-out, 10 s, and no one else
        waits for it meanwhile."""
        with receiver(RECEIVER, "--log", win(self.folder)) as (port, _):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as quiet:
                quiet.sendall(b"POST /tandrevo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 62\r\n")
                began = time.monotonic()
                self.assertEqual(post(port, contract.GOOD), (200, "logged"))
                # Answered while the quiet one is still held, not after it.
                quiet.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    quiet.recv(1)
                quiet.setblocking(True)
                self.assertEqual(quiet.recv(1), b"")
                waited = time.monotonic() - began
        self.assertGreater(waited, 8)
        self.assertEqual(len(records(self.folder)), 1)

    def test_the_check_program_against_it(self):
        # The sample plugin.txt as the trial copies it: logged, and said to
        # be for this PC only. The same for every name of this PC or of a
        # home network, reached through a relay that WinINet takes for its
        # proxy; and a name on the internet, through the same relay, is OK.
        library = os.path.join(self.folder, "library")
        os.mkdir(library)
        shutil.copy(TANDREVO_DLL, os.path.join(library, "tandrevo.dll"))
        shutil.copy(os.path.join(SAMPLES, "character.txt"), library)
        cases = [(None, 6), ("127.0.0.1", 6), ("localhost", 6), ("::1", 6), ("192.168.1.20", 6),
                 ("my-pc.local", 6), ("example.com", 0)]
        with receiver(RECEIVER, "--log", win(self.folder)) as (port, _), relaying(port) as relay:
            for server, code in cases:
                with self.subTest(server=server):
                    with open(os.path.join(SAMPLES, "plugin.txt"), "rb") as f:
                        sample = f.read()
                    if server is not None:
                        sample = re.sub(rb"server=[^\r\n]*", b"server=" + server.encode(), sample)
                    with open(os.path.join(library, "plugin.txt"), "wb") as f:
                        f.write(re.sub(rb"port=\d+", b"port=%d" % port, sample))
                    env = dict(JAPANESE, TANDREVO_WINE_HTTP_PROXY="http://127.0.0.1:%d" % relay) if server else JAPANESE
                    done = subprocess.run(EMULATOR + [CHECK, win(library), "あ i.wav", "60"],
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=180, env=env)
                    out = done.stdout.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, code, out)
                    self.assertIn("receiver: logged", out)
                    if code == 6:
                        self.assertRegex(out, r"\n  -> (このパソコン自身です|家庭や会社の中のネットワーク)")
                        self.assertIn("\nこのパソコンだけ / THIS PC ONLY: ", out)
                        self.assertNotIn("OK:", out)
                    else:
                        self.assertIn("\nOK: ", out)
                        self.assertNotIn("  -> ", out)
        self.assertEqual([(r["name"], r["filename"], r["tone"]) for r in records(self.folder)],
                         [("サンプル音声", "あ i.wav", 60)] * len(cases))

    def test_listening_beyond_this_pc_is_said_plainly(self):
        with receiver(RECEIVER, "--host", "0.0.0.0", "--log", win(self.folder)) as (port, process):
            self.assertEqual(post(port, contract.GOOD), (200, "logged"))
        self.assertIn("待ち受け中 / listening: http://0.0.0.0:%d/\n" % port, process.printed.replace("\r", ""))
        self.assertIn("注意 / WARNING: 0.0.0.0 で待ち受けています。このポートに届く人はだれでもフォームを送って記録させる"
                      "ことができます / listening on 0.0.0.0: anyone who can reach this port can send forms and have "
                      "them logged", process.printed)
        self.assertNotIn("only forms sent from this PC", process.printed)

    def test_what_stops_it_at_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        blocked = os.path.join(self.folder, "a-file")
        open(blocked, "w").close()
        # (arguments, exit code, what it says)
        cases = [
            (["--port", str(taken.getsockname()[1]), "--log", win(self.folder)], 1,
             "はほかのプログラムが使っています。受信側をもう起動していませんか / port %d is in use by another "
             "program: is a receiver running already?" % taken.getsockname()[1]),
            (["--log", win(blocked) + "\\sub\\"], 1, "ログのフォルダーを作れません / cannot make the log's folder "),
            (["--log", win(blocked) + "\\sub\\log.jsonl"], 1, "記録するファイルに書けません / cannot append to the log "),
            (["--colour"], 2, "知らないオプションです / unknown option: --colour"),
            (["--port", "65536"], 2, "--port の値が違います / bad value for --port: 65536"),
            (["--keep-months=-1"], 2, "--keep-months の値が違います / bad value for --keep-months: -1"),
            (["--min-free-mb"], 2, "--min-free-mb の値がありません / --min-free-mb needs a value"),
            (["--host", "localhost", "--port", "0", "--log", win(self.folder)], 2,
             "待ち受けるアドレスが IP アドレスではありません / --host is not an IP address: localhost"),
        ]
        try:
            for args, code, said in cases:
                with self.subTest(args=args):
                    rc, printed = run_to_exit(*args)
                    self.assertEqual(rc, code, printed)
                    self.assertIn(said, printed)
                    if code == 2 and "--host" not in args:
                        self.assertIn("使い方 / usage: tandrevo-receiver", printed)
        finally:
            taken.close()

    def test_started_from_the_temporary_folder_it_says_so_first(self):
        # Explorer runs a program double-clicked inside an open zip from a
        # folder of its own under the user's temporary folder.
        said = subprocess.run(EMULATOR + ["cmd", "/c", "echo %TEMP%"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120).stdout.decode().strip()
        temp = subprocess.run(EMULATOR + ["winepath", "-u", said], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120).stdout.decode().strip()
        self.assertTrue(os.path.isdir(temp), (said, temp))
        view = tempfile.mkdtemp(prefix="Temp1_tandrevo.zip-", dir=temp)
        try:
            program = os.path.join(view, "tandrevo-receiver.exe")
            shutil.copy(RECEIVER, program)
            with receiver(program) as (port, process):
                self.assertEqual(post(port, contract.GOOD), (200, "logged"))
            lines = process.printed.replace("\r", "").splitlines()
            self.assertEqual(lines[0], "注意 / WARNING: 一時フォルダーから起動しています（zip を開いたまま中のファイルを"
                             "ダブルクリックすると、こうなります）。zip を右クリックして「すべて展開」を選び、展開したフォルダーから"
                             "起動してください / started from the temporary folder (as when a file inside an open zip is"
                             " double-clicked): right-click the zip, choose \"Extract All\" and start it from the"
                             " extracted folder")
            self.assertEqual(lines[1], "  ログも一時フォルダーにあり、Windows やお掃除ソフトに消されることがあります"
                             " / the log is in the temporary folder too, where Windows and cleaning tools delete files")
            self.assertTrue(lines[2].startswith("Tandrevo 受信側 / Tandrevo receiver "), lines[2])
            for guide in RECEIVER_GUIDES:
                self.assertIn("\n    %s\n      %s\n" % (lines[0], lines[1].strip()), read_guide(guide), guide)
            self.assertEqual(len(records(view)), 1)
            # With its log elsewhere, only the first line.
            with receiver(program, "--log", win(self.folder)) as (port, process):
                self.assertEqual(post(port, contract.GOOD), (200, "logged"))
            lines = process.printed.replace("\r", "").splitlines()
            self.assertTrue(lines[0].startswith("注意 / WARNING: 一時フォルダーから起動しています"), lines[0])
            self.assertTrue(lines[1].startswith("Tandrevo 受信側"), lines[1])
        finally:
            shutil.rmtree(view)
        # Started from anywhere else, nothing of the kind.
        with receiver(RECEIVER, "--log", win(self.folder)) as (port, process):
            pass
        self.assertNotIn("一時フォルダー", process.printed)

    def test_started_in_a_voice_library_it_logs_elsewhere_and_says_so_first(self):
        """An author who copies everything from the zip into the library's
        folder and starts it there: no log may be shipped with the library."""
        library = os.path.join(self.folder, "サンプル音声")
        os.mkdir(library)
        with open(os.path.join(library, "character.txt"), "wb") as f:
            f.write("name=サンプル音声\r\n".encode("cp932"))
        program = shutil.copy(RECEIVER, library)
        with receiver(program) as (port, process):
            self.assertEqual(post(port, contract.GOOD), (200, "logged"))
        lines = process.printed.replace("\r", "").splitlines()
        said = re.fullmatch(r"注意 / WARNING: 音源のフォルダー（character\.txt があります）で起動しています。ログが音源と一緒に"
                            r"配布されないよう、(.+) に記録します。このプログラムは配布する音源には要りません / started in a "
                            r"voice library's folder \(it holds character\.txt\): logging to (.+), so that no log is "
                            r"shipped with the library; the library you ship needs no copy of this program", lines[0])
        self.assertIsNotNone(said, lines[0])
        self.assertEqual(said.group(1), said.group(2))
        self.assertTrue(said.group(1).endswith("\\tandrevo-logs"), said.group(1))
        self.assertTrue(lines[1].startswith("Tandrevo 受信側 / Tandrevo receiver "), lines[1])
        self.assertEqual(sorted(os.listdir(library)), ["character.txt", "tandrevo-receiver.exe"])
        logs = subprocess.run(EMULATOR + ["winepath", "-u", said.group(1)], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120).stdout.decode().strip()
        try:
            self.assertEqual([r["filename"] for r in records(logs)], ["a i.wav"])
        finally:
            shutil.rmtree(logs, ignore_errors=True)
        for guide in RECEIVER_GUIDES:
            self.assertIn("started in a voice library's folder" if guide.endswith(".md") and ".ja." not in guide
                          else "音源のフォルダー（character.txt があります）で起動しています", read_guide(guide), guide)
        # With --log, the log goes where it says, and nothing is said of it.
        with receiver(program, "--log", win(self.folder)) as (port, process):
            self.assertEqual(post(port, contract.GOOD), (200, "logged"))
        self.assertTrue(process.printed.startswith("Tandrevo 受信側"), process.printed[:200])
        self.assertEqual(len(records(self.folder)), 1)

    def test_a_port_windows_forbids_is_told_apart_from_one_in_use(self):
        # Linux keeps ports under 1024 from users other than root, and Wine
        # reports that as Windows reports a reserved range (WSAEACCES): so
        # the program runs here as "nobody", in a Wine prefix of its own.
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run the program as another user")
        if "win64" not in EMULATOR:
            self.skipTest("the fast lane's: a 32-bit prefix of its own takes a minute to make")
        own = tempfile.mkdtemp(prefix="nobody-")
        try:
            shutil.copy(RECEIVER, own)
            for path in [own] + [os.path.join(own, name) for name in os.listdir(own)]:
                os.chown(path, 65534, 65534)
            wine_run, loader, arch = EMULATOR[:3]
            done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                   "HOME=" + own, wine_run, loader, arch, os.path.join(own, "prefix"),
                                   os.path.join(own, os.path.basename(RECEIVER)), "--port", "80", "--log", win(own)],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=WINE_READY_TIMEOUT,
                                  env=JAPANESE)
            printed = (done.stdout + done.stderr).decode("utf-8", "replace")
            self.assertEqual(done.returncode, 1, printed)
            self.assertIn("ポート 80 は Windows が予約していて、どのプログラムも使えません。ほかのポートで起動してください。"
                          "たとえば、このフォルダーの空いている所を右クリックして「ターミナルで開く」を選び、"
                          ".\\tandrevo-receiver.exe --port 18080 と入力します。音源の plugin.txt の port も同じ番号に"
                          "します。予約されている範囲は netsh interface ipv4 show excludedportrange protocol=tcp で"
                          "見られます / Windows reserves port 80, and no program may use it: start the receiver on"
                          " another port, for example: right-click an empty spot in this folder, choose \"Open in"
                          " Terminal\" and type .\\tandrevo-receiver.exe --port 18080; write the same number in port in"
                          " the library's plugin.txt. The reserved ranges: netsh interface ipv4 show excludedportrange"
                          " protocol=tcp", printed)
            self.assertNotIn("in use by another program", printed)
            # The guides show it for the port the sample plugin.txt names.
            line = [l for l in printed.splitlines() if "netsh" in l][0]
            for guide in RECEIVER_GUIDES:
                self.assertIn("\n    %s\n" % line.replace("ポート 80 ", "ポート 8080 ").replace("port 80,", "port 8080,"),
                              read_guide(guide), guide)
        finally:
            subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                            "WINEPREFIX=" + os.path.join(own, "prefix"), "/usr/lib/wine/wineserver64", "-k"],
                           capture_output=True, timeout=60)
            shutil.rmtree(own, ignore_errors=True)

    def test_what_log_names(self):
        def start(log):
            return contract.started_once(lambda port: EMULATOR + [RECEIVER, "--port", str(port), "--log", log],
                                         START_TIMEOUT, JAPANESE)

        base = os.path.join(self.folder, "names")
        os.mkdir(base)
        contract.check_log_names(self, start, base, win, clock.real_now)

    def test_old_months_go_at_start_and_a_torn_line_is_ended(self):
        # Wine keeps the real clock, whatever the test clock says.
        def at_a_start(folder):
            os.mkdir(folder)
            now = clock.month_of(clock.real_now())
            old, kept = clock.months_back(now, 12), clock.months_back(now, 11)
            for month, data in ((old, b"{}\n"), (kept, b"{}\n"), (now, b'{"time":"torn')):
                with open(os.path.join(folder, "tandrevo-log-%s.jsonl" % month), "wb") as f:
                    f.write(data)
            with open(os.path.join(folder, "tandrevo-log-old.jsonl"), "wb") as f:
                f.write(b"{}\n")
            with receiver(RECEIVER, "--log", win(folder)) as (port, process):
                self.assertEqual(post(port, contract.GOOD), (200, "logged"))
            self.assertEqual(sorted(os.listdir(folder)),
                             ["tandrevo-log-%s.jsonl" % month for month in (kept, now)] + ["tandrevo-log-old.jsonl"])
            self.assertIn("削除しました / deleted: %s\\tandrevo-log-%s.jsonl  (12 か月より古い / older than 12 months)"
                          % (win(folder), old), process.printed)
            with open(os.path.join(folder, "tandrevo-log-%s.jsonl" % now), "rb") as f:
                torn, record, end = f.read().split(b"\n")
            self.assertEqual((torn, json.loads(record)["filename"], end), (b'{"time":"torn', "a i.wav", b""))

        attempts = iter(("first", "again"))
        clock.in_one_month(lambda: at_a_start(os.path.join(self.folder, next(attempts))), clock.real_now)


if __name__ == "__main__":
    unittest.main(verbosity=2)
