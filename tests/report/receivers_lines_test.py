#!/usr/bin/env python3
"""The report's fast reading follows the receivers' line: the lines each
receiver really writes (receiver.py, receiver.js and receive.php under
`php -S`, each started here and sent the contract's forms; the Windows
receiver's own request handling and line, on the host), the contract's
line for the same forms and the lines the receivers of 1.3.0 left
(fixtures/receivers-1.3.0) are each counted as a plain line: in
WebAssembly as the page's workers count them, and in script where the
module cannot run. A line the plain shapes miss is still counted, by the
readers that take any line, only slower, and nothing else would notice:
a key added to the receivers' line without its shape in log-lines.js
fails here, naming the receiver and the line.

Lines whose texts hold one of JSON's escapes are no plain line (the plain
reading takes texts as they stand): they must be records, read either way.
A path beyond ASCII is checked as UTF-8 in script: its plain line is
counted there, not in the module.

usage: receivers_lines_test.py WINDOWS_RECEIVER_LINES
  (the host build of tests/report/windows_receiver_lines.cpp; with
  TANDREVO_USUAL_LINES_WASM naming the module `assemble.py --wasm` built,
  or one is built here)"""
import base64
import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(HERE, "..", "interop"), os.path.join(ROOT, "tools", "report")]
import servers  # noqa: E402
import assemble  # noqa: E402
contract = servers.contract
clock = servers.test_clock

WINDOWS_RECEIVER_LINES = None  # from the command line
UPGRADED_FROM = os.path.join(HERE, "fixtures", "receivers-1.3.0")



def logged(shape):
    """The contract's requests that `shape` logs: (what, request, its line)."""
    return [(what, request, line) for what, request, _, _, line in contract.cases_for(shape) if line is not None]


def receiver_lines(shape, server):
    """{what: the line} of the running `server` of `shape`, sent each form it logs."""
    lines = {}
    for what, request, _ in logged(shape):
        before = b"".join(read(path) for path in server.form_logs)
        status, headers, _, _ = contract.exchange(server.port, request.replace(b"PATH", server.url.encode(), 1))
        if (status, headers.get("x-tandrevo")) != (200, [contract.LOGGED]):
            raise AssertionError("%s: %r answered %s %s" % (server.label, what, status, headers))
        after = b"".join(read(path) for path in server.form_logs)
        lines[what] = after[len(before):]
    return lines


def windows_receiver_lines():
    """{what: the line} as the Windows receiver's code writes it on the host."""
    now = clock.utc()
    with tempfile.TemporaryDirectory(prefix="tandrevo-lines-") as folder:
        files = []
        for k, (_, request, _) in enumerate(logged("windows")):
            files.append(os.path.join(folder, "%d.http" % k))
            with open(files[-1], "wb") as f:
                f.write(request.replace(b"PATH", b"/tandrevo", 1))
        printed = subprocess.run([WINDOWS_RECEIVER_LINES] + [str(n) for n in (
            now.year, now.month, now.day, now.hour, now.minute, now.second, now.microsecond // 1000)] + files,
            stdout=subprocess.PIPE, check=True, timeout=60).stdout
    lines = printed.splitlines(keepends=True)
    assert len(lines) == len(logged("windows")), printed
    return {what: line for (what, _, _), line in zip(logged("windows"), lines)}


def contract_lines():
    """{what: the line} as the contract writes it, at the test clock's time."""
    now = clock.utc().strftime("%Y-%m-%dT%H:%M:%S.%f")[:23].encode() + b"Z"
    return {what: line.replace(b"TIME", now, 1).replace(b'"path":"PATH', b'"path":"/tandrevo', 1)
            for what, _, line in logged("python")}


def fixture_lines():
    """{file: its line} of what the receivers of 1.3.0 left."""
    lines = {}
    for path in sorted(glob.glob(os.path.join(UPGRADED_FROM, "*", "*.jsonl"))):
        for k, line in enumerate(read(path).splitlines(keepends=True)):
            lines["%s, line %d" % (os.path.relpath(path, UPGRADED_FROM), k + 1)] = line
    return lines


def read(path):
    with open(path, "rb") as f:
        return f.read()


def readings(wasm, lines):
    """How the report reads each of `lines` (bytes): a list of
    {"webAssembly": ..., "script": ...} (tests/report/line_reading.js)."""
    done = subprocess.run(["node", os.path.join(HERE, "line_reading.js"), wasm],
                          input=json.dumps([base64.b64encode(line).decode("ascii") for line in lines]).encode(),
                          stdout=subprocess.PIPE, check=True, timeout=60)
    return json.loads(done.stdout)


class TheFastReadingFollowsTheLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="tandrevo-wasm-")
        cls.wasm = os.environ.get("TANDREVO_USUAL_LINES_WASM")
        if not cls.wasm:
            cls.wasm = os.path.join(cls.folder.name, "usual-lines.wasm")
            with open(cls.wasm, "wb") as f:
                f.write(assemble.wasm(os.path.join(ROOT, "tools", "report"), "usual-lines.c"))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check_read_fast(self, source, lines):
        """Each of `lines` ({what: bytes}) of `source` is counted as a plain
        line, in WebAssembly and in script (see the module's text)."""
        self.assertTrue(lines, source)
        for (what, line), read in zip(lines.items(), readings(self.wasm, list(lines.values()))):
            with self.subTest(source, line=what):
                self.assertEqual(line.count(b"\n"), 1, "one line: %r" % line)
                if b"\\" in line:
                    self.assertNotIn(read["webAssembly"], ("skipped", "blank"), line)
                    self.assertNotIn(read["script"], ("skipped", "blank"), line)
                    continue
                want = {"webAssembly": "WebAssembly" if json.loads(line)["path"].isascii() else "plain",
                        "script": "plain"}
                self.assertEqual(read, want, "%s's line is left to the slower reading: its shape is not among "
                                 "PLAIN_SHAPES in tools/report/log-lines.js: %r" % (source, line))

    def test_the_contracts_line(self):
        self.check_read_fast("the contract (tests/contract.py's line())", contract_lines())

    def test_receiver_py(self):
        with servers.python_receiver() as server:
            self.check_read_fast("receiver.py", receiver_lines("python", server))

    def test_receiver_js(self):
        with servers.node_receiver() as server:
            self.check_read_fast("receiver.js", receiver_lines("node", server))

    def test_receive_php(self):
        with servers.php_builtin() as server:
            self.check_read_fast("receive.php", receiver_lines("php-builtin", server))

    def test_the_windows_receiver(self):
        self.check_read_fast("tandrevo-receiver.exe", windows_receiver_lines())

    def test_the_lines_of_receivers_before(self):
        self.check_read_fast("the receivers of 1.3.0", fixture_lines())


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit(__doc__.strip().split("\n\n")[-1])
    WINDOWS_RECEIVER_LINES = sys.argv.pop(1)
    unittest.main()
