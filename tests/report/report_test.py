#!/usr/bin/python3
"""tandrevo-report.html, assembled from its sources, in a real browser:
Debian's headless Chromium, started here, reads logs this test writes (a few
thousand records with known counts, Japanese and hostile names, foreign and
torn lines, a real line from each receiver) and must show the figures counted
here; the log's text must stay text, and the page must send nothing
anywhere. Given a voice library's folder (a few hundred files, a FIFO among
them), it must list the folder without reading a file, and show the samples
used, never used and rarely used as matched here, and save each table as the
CSV made here. How single lines read, both ways, is log_lines_test.js's, and
how names match, library_files_test.js's (Node.js).

usage: report_test.py   (with /usr/bin/python3: Debian's python3-selenium)
"""
import base64
import calendar
import datetime
import glob
import hashlib
import itertools
import json
import http.server
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "interop")]
import log_fixture as fx  # noqa: E402
import servers  # noqa: E402
import clock  # noqa: E402  (servers put its folder on the path)
from browser import ASSEMBLE, Browser, report  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

# Folders as the receivers of 1.3.0 left them, one form logged by each.
UPGRADED_FROM = os.path.join(HERE, "fixtures", "receivers-1.3.0")
LIBRARIES = ["サンプル音声", "桜ボイス", '"><img src=x onerror="window.__pwned=1">', ""]

# The logs of the tests below, but the one ReportTest's views share, lie in
# the days about the first of a month twenty days or more past (by the
# tests' clock), none reaching today: the page reads a log's own times and
# never today's, and what each must show is counted from its records,
# whatever day that is.
RECENT = fx.month_turn(20)


def recent(days, hour=0, minute=0):
    """The time `hour`:`minute`, in the browser's zone, `days` days after RECENT."""
    return fx.at(RECENT + datetime.timedelta(days=days), hour, minute)



def choose_filters(b, library=None, start=None, end=None):
    """Sets the page's filters afresh: a library by its name, dates as
    YYYY-MM-DD; the ones not given left open."""
    b.driver.find_element(By.ID, "filter-reset").click()
    if library:
        Select(b.driver.find_element(By.ID, "filter-name")).select_by_visible_text(library)
    for element_id, value in (("filter-from", start), ("filter-to", end)):
        if value:
            b.js("""const input = document.getElementById(arguments[0]);
                    input.value = arguments[1];
                    input.dispatchEvent(new Event('change'));""", element_id, value)

def wait_for_library(b, timeout=30):
    """Waits until the page has listed the library's folder given to it."""
    deadline = time.monotonic() + timeout
    while b.js("return document.body.dataset.library") is None and time.monotonic() < deadline:
        time.sleep(0.05)


# A library's folder as the browser lists it (None: a file), its samples'
# paths, and the records of a log that names some of them as a host does.
FOLDER_TREE = {"top.wav": None, "a.frq": None, "多い": {"%d.wav" % i: None for i in range(250)},
               "深い": {"下": {"ね.WAV": None}}}
FOLDER_TREE_PATHS = ["top.wav"] + ["多い/%d.wav" % i for i in range(250)] + ["深い/下/ね.WAV"]


def folder_tree_records(folder_name):
    return fx.records(40, 3, recent(0), 2, ["a"],
                      ["C:\\v\\%s\\多い\\%d.wav" % (folder_name, i) for i in range(200)] + ["下\\ね.wav"])


class CountingServer:
    """A web server on 127.0.0.1 that only counts what reaches it: the page
    must never reach it, whatever a log holds."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def post_form(server, body):
    """Posts the form `body` to `server` (a running shape); it must be logged."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (server.port, server.url), data=body.encode(),
                                     method="POST")
    with urllib.request.urlopen(request, timeout=30) as answer:
        assert answer.status == 200 and answer.headers["X-Tandrevo"] == "logged", (answer.status, answer.headers)


def receiver_lines():
    """One line from each receiver, each started for it and given the same
    form. A receiver whose clock cannot be moved (the Windows one, under
    Wine) logs the real time: its line is given the test clock's, in the
    same shape, so that all stand beside the records of the test's days."""
    lines = []
    body = "function=getfrqdata&name=%E6%A1%9C%E3%83%9C%E3%82%A4%E3%82%B9&filename=%E3%82%89.wav&tone=60"
    for shape in servers.contract.one_shape_per(["receiver"], servers.shapes_where(owner="itself")):
        with servers.SHAPES[shape]() as server:
            post_form(server, body)
            with open(server.form_log, "rb") as f:
                line = f.read().splitlines(keepends=True)[-1]
        if not servers.contract.SHAPES[shape].clock_movable:
            now = clock.utc().strftime("%Y-%m-%dT%H:%M:%S.%f")[:23] + "Z"
            line = servers.contract.TIME.sub(now.encode(), line, count=1)
        lines.append(line)
    return lines


def write(path, chunks):
    with open(path, "wb") as f:
        for chunk in chunks:
            f.write(chunk)
    return path


# Each read of a file made 200 ms slow, for a reading on the page itself.
SLOW_READS = """const pageRead = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = function () {
        return new Promise((done) => setTimeout(done, 200)).then(() => pageRead.call(this));
    };"""


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="tandrevo-report-")
        cls.counter = CountingServer()
        hostile_files = ["<script>window.__pwned=2</script>.wav",
                         '<img src="http://127.0.0.1:%d/leak.png">' % cls.counter.port,
                         "&amp; &lt;b&gt;.wav"]
        cls.hostile = hostile_files + LIBRARIES[2:3]
        filenames = fx.kana_filenames(50)
        filenames[3:3] = hostile_files  # among the most asked for
        # Ten days that end the day before the month of today (by the tests'
        # clock) begins: the receivers' lines, logged now, fall in a later
        # month (the Windows receiver's by the real clock, wherever a test
        # clock puts the others).
        start = cls.start = fx.at(fx.month_turn() - datetime.timedelta(days=11))
        made = fx.records(3000, 16, start, 10, LIBRARIES, filenames)
        real = receiver_lines()
        # The same form from each receiver: the same line but for its time and path.
        assert len({re.sub(rb'"time":"[^"]*","path":"[^"]*"', b"", line) for line in real}) == 1, real

        # File one: the generated records in all four line styles, the
        # receivers' own lines, blank lines, a CR LF line end, and lines that
        # are not records. Their dates stand for no day in particular: each
        # is skipped for what else it holds, and no time of theirs is shown.
        foreign = [
            b'127.0.0.1 - - [14/Dec/2026:10:00:00 +0900] "POST /tandrevo/receive.php HTTP/1.1" 200 2\n',
            b'{"time":"x","path":"/tandrevo","function":"getfrqdata","name":"a","filename":"b","tone":1}\n',
            b'{"time":"2026-11-21T10:00:00.000+09:00","path":"/","function":"getwavdata","name":"a","filename":"b","tone":1}\n',
            b'{"time":"2026-11-21T10:00:00.000+09:00","path":"/","function":"getfrqdata","name":"a","filename":"b","tone":1.5}\n',
            b'{"time":"2026-11-21T10:00:00.000+09:00","path":"/","function":"getfrqdata","name":"a","filename":"b"}\n',
            b'[1, 2, 3]\n', b'null\n', b'"getfrqdata"\n',
        ]
        one = []
        for i, record in enumerate(made[:2000]):
            data = fx.line(record, fx.STYLES[i % 4])
            if i == 7:
                data = data[:-1] + b"\r\n"
            one.append(data)
            if i % 250 == 100:
                one.append(foreign[(i // 250) % len(foreign)])
            if i % 500 == 3:
                one.append(b"\n  \n")
        one[1000:1000] = real
        cls.skipped = {"one.jsonl": 8}
        cls.file_one = write(os.path.join(cls.folder.name, "one.jsonl"), one)

        # File two, as a text editor may leave it: a byte-order mark; one line
        # with a byte that is not UTF-8; and a last line torn by a crash.
        two = [b"\xef\xbb\xbf"] + [fx.line(r, fx.STYLES[i % 4]) for i, r in enumerate(made[2000:])]
        torn_name = fx.Record(made[0].when, "getfrqdata", "サンプル音声", "あ.wav", 60)
        two.insert(500, fx.line(torn_name, "php").replace("サンプル音声".encode(), b"\xff\xfe"))
        two.append(fx.line(made[1], "node")[:37])
        cls.skipped["two.jsonl"] = 2
        cls.file_two = write(os.path.join(cls.folder.name, "two.jsonl"), two)

        cls.records = made + [fx.Record.from_line(data) for data in real]
        cls.browser = Browser(language="ja")
        cls.browser.open_report()
        cls.browser.load([cls.file_one, cls.file_two])

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.counter.close()
        cls.folder.cleanup()

    def reset_filters(self):
        self.browser.driver.find_element(By.ID, "filter-reset").click()

    def assert_views(self, want, browser=None):
        b = browser or self.browser
        self.assertEqual(b.text("total"), want["total"])
        self.assertEqual(b.text("range"), want["range"])
        for function, share in want["shares"].items():
            self.assertEqual(b.text("share-" + function), share, function)
        self.assertEqual(b.js("return document.getElementById('time-table').dataset.unit"), want["unit"])
        self.assertEqual(b.rows("time-table"), want["time"])
        self.assertEqual([row[:2] for row in b.rows("samples-table")], want["samples"])
        self.assertEqual(b.js("return document.getElementById('samples-distinct').dataset.count"),
                         str(want["distinct"]))
        self.assertIn(fx.fmt(want["distinct"]), b.text("samples-distinct"))
        self.assertEqual([row[:2] for row in b.rows("libraries-table")], want["libraries"])
        self.assertEqual(b.rows("tone-table"), want["tones"])

    def test_every_view_shows_the_counted_figures(self):
        self.reset_filters()
        self.assertEqual(len(self.records), 3004)
        self.assert_views(fx.expected(self.records))
        # Each file: its records and the lines skipped, and the sum.
        files = self.browser.rows("file-table")
        self.assertEqual([row[:3] for row in files], [
            ["one.jsonl", fx.fmt(2004), str(self.skipped["one.jsonl"])],
            ["two.jsonl", fx.fmt(1000), str(self.skipped["two.jsonl"])],
        ])
        summary = self.browser.text("read-summary")
        self.assertIn("3,004 件の記録", summary)
        self.assertIn("読めない行 10 行", summary)
        # More than 30 samples: the rest is summed in one row.
        self.assertTrue(self.browser.rows("samples-table")[-1][0].startswith("その他 "))
        self.assertGreater(int(self.browser.js("return document.body.dataset.workers")), 0)
        # The workers counted the plain lines in the page's WebAssembly.
        self.assertEqual(self.browser.js("return document.body.dataset.plainLines"), "webassembly")

    def test_the_same_figures_however_the_files_are_cut_and_read(self):
        # Ranges so small that many lines and the torn last line fall on
        # their edges (the byte-order mark's line: the test after next); and
        # reading on the page itself.
        want = fx.expected(self.records)
        # Workers that fail after they were made, as where a browser refuses
        # a worker's script to a page opened from a file: the page reads.
        failing = """const PageBlob = Blob;
            window.Blob = class extends PageBlob {
                constructor(parts, options) {
                    super(options && options.type === 'text/javascript' ? ['throw new Error("refused")'] : parts, options);
                }
            };"""
        # Workers after the first two that fail as they start, before they
        # are given a range (here: never answer, and say so at once): the
        # fresh ones that replace workers.
        failing_later = """const PageWorker = Worker;
            let made = 0;
            window.Worker = class extends PageWorker {
                constructor(url, options) {
                    const fails = ++made > 2;
                    super(fails ? URL.createObjectURL(new Blob([''], {type: 'text/javascript'})) : url, options);
                    if (fails) queueMicrotask(() => this.dispatchEvent(new Event('error')));
                }
            };"""
        # And workers replaced by fresh ones every other range or so: each
        # ended once its successor takes over; also where they fail.
        for query, workers, before in (("?range=4099", None, None), ("?workers=0&range=65537", 0, None),
                                       ("?range=65537", None, failing), ("?fast=0", None, None),
                                       ("?range=4099&workerBytes=8192", None, None),
                                       ("?range=65537&workerBytes=8192", None, failing),
                                       ("?range=4099&workerBytes=8192", None, failing_later)):
            with self.subTest(query=query, workers_fail=bool(before)):
                b = Browser(language="ja")
                try:
                    if before:
                        b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": before})
                    b.open_report(query=query)
                    b.load([self.file_one, self.file_two])
                    self.assert_views(want, b)
                    self.assertEqual([row[:3] for row in b.rows("file-table")], [
                        ["one.jsonl", fx.fmt(2004), str(self.skipped["one.jsonl"])],
                        ["two.jsonl", fx.fmt(1000), str(self.skipped["two.jsonl"])],
                    ])
                    used = int(b.js("return document.body.dataset.workers"))
                    if workers is None:
                        self.assertGreater(used, 0)
                    else:
                        self.assertEqual(used, workers)
                    # In WebAssembly only in workers, and only reading from bytes.
                    self.assertEqual(b.js("return document.body.dataset.plainLines"),
                                     "webassembly" if query.startswith("?range=4099") else "script")
                    if "workerBytes" in query and not before:
                        self.assertGreater(int(b.js("return document.body.dataset.workersThatRead")), 4 * used)
                        self.assertLessEqual(int(b.js("return document.body.dataset.workersAtOnce")), 2 * used)
                finally:
                    b.close()

    def test_filters_apply_to_every_view(self):
        b = self.browser
        day = lambda n: (self.start + datetime.timedelta(days=n)).date()  # noqa: E731
        cases = [
            ("library", "桜ボイス", None, None, lambda r: r.name == "桜ボイス"),
            ("date range", None, day(3), day(5), lambda r: day(3) <= fx.local(r.when).date() <= day(5)),
            ("both, one day", "サンプル音声", day(4), day(4),
             lambda r: r.name == "サンプル音声" and fx.local(r.when).date() == day(4)),
        ]
        for what, library, start, end, keep in cases:
            with self.subTest(what):
                choose_filters(b, library, start and start.isoformat(), end and end.isoformat())
                self.assert_views(fx.expected([r for r in self.records if keep(r)]))
        self.reset_filters()
        self.assertEqual(b.text("total"), "3,004")

    def test_a_single_log_of_1_3_0_and_the_months_after_it_read_together(self):
        """On every shape, a folder as the receiver of 1.3.0 left it (its
        single log and, for receive.php, the data folder's other files;
        fixtures/receivers-1.3.0, written by that version), owned by whoever
        the receiver runs as: today's receiver, started on it, leaves the
        log as it is and writes the month's file beside it; the report
        reads them all."""
        body = "function=getfrqdata&name=%s&filename=a.wav&tone=60"
        paths, names = [], set()
        # The Windows receiver came after the months' files: nothing to upgrade.
        upgraded = [shape for shape in servers.SHAPES if shape != "windows"]
        for shape in upgraded:
            receiver = servers.contract.SHAPES[shape].receiver
            left = os.path.join(UPGRADED_FROM, receiver)
            with servers.work_folder("upgrade-", below=servers.sites_below(shape)) as folder:
                # Today's receiver makes the folder its log lives in, as its own user.
                with servers.SHAPES[shape](keep=folder) as server:
                    post_form(server, body % "made-the-folder")
                    logs = server.log_folder
                owner = os.stat(logs)
                for name in os.listdir(logs):
                    if receiver == "receive.php" or name.endswith(".jsonl"):
                        os.remove(os.path.join(logs, name))
                for name in os.listdir(left):
                    os.chown(shutil.copy(os.path.join(left, name), logs), owner.st_uid, owner.st_gid)
                (single,) = [os.path.join(logs, name) for name in os.listdir(left) if name.endswith(".jsonl")]
                with open(single, "rb") as f:
                    kept = f.read()
                names |= {json.loads(line)["name"] for line in kept.splitlines()}
                with servers.SHAPES[shape](keep=folder) as server:
                    post_form(server, body % (shape + "-new"))
                    (month,) = [p for p in sorted(glob.glob(os.path.join(logs, "*.jsonl"))) if p != single]
                with open(single, "rb") as f:
                    self.assertEqual(f.read(), kept, "the old log is left as it is")
                for path in (single, month):
                    paths.append(shutil.copy(path, os.path.join(self.folder.name, shape + "-" + os.path.basename(path))))
        b = Browser(language="en")
        try:
            b.open_report()
            b.load(paths)
            self.assertEqual([row[:3] for row in b.rows("file-table")],
                             [[os.path.basename(p), "1", "0"] for p in paths])
            self.assertEqual(sorted(row[0] for row in b.rows("libraries-table")),
                             sorted(names | {shape + "-new" for shape in upgraded}))
        finally:
            b.close()

    def test_months_side_by_side_and_one_picked(self):
        """The records fall in two months or more (the generated ones in the
        month before today's, the receivers' lines in a later one): the
        month table counts each, for the library chosen too; picking a
        month, from the list or the table, shows that month alone."""
        b = self.browser
        month = lambda r: fx.local(r.when).strftime("%Y-%m")  # noqa: E731
        months = sorted({month(r) for r in self.records})
        # The generated records' month, and the next one that has records.
        first = month(self.records[0])
        second = months[months.index(first) + 1]

        def rows(records):
            out = []
            for key in sorted({month(r) for r in records}):
                mine = [r for r in records if month(r) == key]
                out.append([key, fx.fmt(len(mine)), fx.fmt(sum(r.function == "getpcmdata" for r in mine)),
                            fx.fmt(sum(r.function == "getfrqdata" for r in mine)),
                            fx.fmt(len({r.filename for r in mine})), ""])
            return out

        self.reset_filters()
        self.assertEqual(b.rows("month-table"), rows(self.records))
        self.assertEqual([o.text for o in Select(b.driver.find_element(By.ID, "filter-month")).options],
                         ["すべて"] + months)
        chosen = lambda: (b.js("return document.getElementById('filter-from').value"),  # noqa: E731
                          b.js("return document.getElementById('filter-to').value"))
        Select(b.driver.find_element(By.ID, "filter-month")).select_by_visible_text(first)
        self.assertEqual(chosen(), fx.month_days(first))
        self.assert_views(fx.expected([r for r in self.records if month(r) == first]))
        b.driver.find_elements(By.CSS_SELECTOR, "#month-table .month-pick")[months.index(second)].click()
        self.assertEqual(chosen(), fx.month_days(second))
        self.assert_views(fx.expected([r for r in self.records if month(r) == second]))
        self.assertEqual(Select(b.driver.find_element(By.ID, "filter-month")).first_selected_option.text, second)
        # A library chosen: its months only; a period of one's own is no month.
        Select(b.driver.find_element(By.ID, "filter-name")).select_by_visible_text("桜ボイス")
        self.assertEqual(b.rows("month-table"), rows([r for r in self.records if r.name == "桜ボイス"]))
        b.js("""const input = document.getElementById('filter-to');
                input.value = arguments[0]; input.dispatchEvent(new Event('change'));""", second + "-02")
        self.assertEqual(b.js("return document.getElementById('filter-month').selectedIndex"), -1)
        self.reset_filters()
        self.assertEqual(Select(b.driver.find_element(By.ID, "filter-month")).first_selected_option.text, "すべて")

    def test_months_across_a_years_turn_and_the_ends_of_february(self):
        # The end of today's year (by the tests' clock) and the next year's
        # start, the next February with a 29th and the next without: the
        # days and the months in order, and each month picked from its first
        # day to its last.
        today = fx.today()
        leap = next(year for year in itertools.count(today.year + 1) if calendar.isleap(year))
        common = next(year for year in itertools.count(today.year + 1) if not calendar.isleap(year))
        cases = [
            ("a year's turn", datetime.date(today.year, 12, 30), 4),
            ("a leap day", datetime.date(leap, 2, 28), 3),
            ("a February of 28 days", datetime.date(common, 2, 27), 3),
        ]
        month = lambda r: fx.local(r.when).strftime("%Y-%m")  # noqa: E731
        b = Browser(language="en")
        try:
            for seed, (what, first_day, days) in enumerate(cases):
                with self.subTest(what):
                    made = fx.records(200, seed, fx.at(first_day), days, ["a"], ["b.wav"])
                    b.open_report()
                    b.load([write(os.path.join(self.folder.name, "turn-%d.jsonl" % seed),
                                  [fx.line(r, fx.STYLES[i % 4]) for i, r in enumerate(made)])])
                    want = fx.expected(made)
                    self.assertEqual(len(want["time"]), days)
                    self.assert_views(want, b)
                    months = sorted({month(r) for r in made})
                    self.assertEqual(len(months), 2)
                    self.assertEqual([o.text for o in Select(b.driver.find_element(By.ID, "filter-month")).options],
                                     ["All"] + months)
                    self.assertEqual([row[0] for row in b.rows("month-table")], months)
                    for picked in months:
                        Select(b.driver.find_element(By.ID, "filter-month")).select_by_visible_text(picked)
                        self.assertEqual((b.js("return document.getElementById('filter-from').value"),
                                          b.js("return document.getElementById('filter-to').value")),
                                         fx.month_days(picked))
                        self.assert_views(fx.expected([r for r in made if month(r) == picked]), b)
        finally:
            b.close()

    def test_log_text_is_shown_as_text_and_nothing_runs_or_is_sent(self):
        b = self.browser
        self.reset_filters()
        Select(b.driver.find_element(By.ID, "filter-name")).select_by_visible_text(LIBRARIES[2])
        self.assertEqual(b.rows("libraries-table")[0][0], LIBRARIES[2])
        self.reset_filters()
        shown = [row[0] for row in b.rows("samples-table")] + [row[0] for row in b.rows("libraries-table")]
        for text in self.hostile:
            self.assertIn(text, shown)
        self.assertIn("(空)", shown)  # the library with an empty name
        self.assertIsNone(b.js("return window.__pwned === undefined ? null : window.__pwned"))
        self.assertEqual(b.js("return document.querySelectorAll('img, iframe, object, embed').length"), 0)
        self.assertEqual(b.js("return document.scripts.length"), 1)
        self.assertEqual(b.js("return window.__violations"), [])
        self.assertEqual(self.counter.hits, [])
        # The page asked the network for itself only (and the browser's own
        # pages before it): no http, https or ws address.
        for url in b.requests():
            self.assertRegex(url, r"^(file|data|blob|chrome|chrome-extension|about):", url)
        # And the policy would have stopped it: a request made from inside the
        # page is refused and reported.
        outcome = b.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('http://127.0.0.1:' + arguments[0] + '/probe').then(() => done('sent'), () => done('refused'));
        """, self.counter.port)
        self.assertEqual(outcome, "refused")
        self.assertTrue(any(v.startswith("connect-src") for v in b.js("return window.__violations")))
        self.assertEqual(self.counter.hits, [])

    def test_ranges_that_end_on_a_line_end_or_beside_it(self):
        # Lines of exactly 200 bytes: ranges of 199, 200 and 201 bytes end on
        # a line's last byte, on its line end and just after it.
        made = fx.records(120, 5, recent(0), 3, ["a"], ["b.wav"])
        lines = []
        for r in made:
            data = fx.line(r, "node")
            r.path += "x" * (200 - len(data))
            lines.append(fx.line(r, "node"))
            self.assertEqual(len(lines[-1]), 200)
        path = write(os.path.join(self.folder.name, "even.jsonl"), lines)
        b = Browser(language="en")
        try:
            for size in (199, 200, 201):
                with self.subTest(range=size):
                    b.open_report(query="?range=%d" % size)
                    b.load([path])
                    self.assertEqual([row[:3] for row in b.rows("file-table")], [["even.jsonl", "120", "0"]])
                    self.assertEqual(b.rows("time-table"), fx.expected(made)["time"])
        finally:
            b.close()

    def test_a_byte_order_mark_at_every_range_edge(self):
        # The mark's line is the file's first, whether a range ends inside
        # the mark, just after it, or in the line.
        made = fx.records(12, 9, recent(1), 1, ["a"], ["b.wav"])
        path = write(os.path.join(self.folder.name, "bom.jsonl"),
                     [b"\xef\xbb\xbf"] + [fx.line(r, "php") for r in made])
        b = Browser(language="en")
        try:
            for size in range(1, 9):
                for query in ("?range=%d" % size, "?workers=0&range=%d" % size):
                    with self.subTest(query=query):
                        b.open_report(query=query)
                        b.load([path])
                        self.assertEqual([row[:3] for row in b.rows("file-table")], [["bom.jsonl", "12", "0"]])
        finally:
            b.close()

    def test_a_line_over_the_limit_is_skipped_however_the_file_is_cut(self):
        # A whole, valid record of 1.5 MiB: over the 1 MiB a line may have,
        # whether it lies inside one chunk read or across two.
        made = fx.records(3, 4, recent(2), 1, ["a"], ["b.wav"])
        made[1].filename = "長" * (512 << 10)  # 1.5 MiB of UTF-8, 0.5 Mi characters
        path = write(os.path.join(self.folder.name, "long.jsonl"), [fx.line(r, "node") for r in made])
        b = Browser(language="en")
        try:
            for query in ("", "?range=4099", "?range=1048576", "?workers=0"):
                with self.subTest(query=query):
                    b.open_report(query=query)
                    b.load([path])
                    self.assertEqual([row[:3] for row in b.rows("file-table")], [["long.jsonl", "2", "1"]])
        finally:
            b.close()

    def test_a_new_choice_replaces_the_reading_under_way(self):
        # A large log is being read when a small one is chosen: the small
        # one is shown, and the first reading ends rather than wait for ever
        # on workers that were stopped.
        big = fx.records(1, 5, recent(3), 1, ["big"], ["b.wav"])
        big_path = write(os.path.join(self.folder.name, "big.jsonl"), [fx.line(big[0], "php") * 400000])
        made = fx.records(30, 6, recent(4), 2, ["small"], ["s.wav"])
        small_path = write(os.path.join(self.folder.name, "small.jsonl"), [fx.line(r, "php") for r in made])
        b = Browser(language="en")
        try:
            for query in ("", "?workers=0"):
                with self.subTest(query=query):
                    b.open_report(query=query)
                    files = b.driver.find_element(By.ID, "files")
                    files.send_keys(big_path)
                    b.wait_state({"reading"}, 30)
                    b.js("document.getElementById('files').value = '';")
                    files.send_keys(small_path)
                    b.wait_state({"done"}, 120)
                    self.assertEqual([row[:3] for row in b.rows("file-table")], [["small.jsonl", "30", "0"]])
                    self.assert_views(fx.expected(made), b)
                    deadline = time.monotonic() + 60
                    while b.js("return document.body.dataset.readsUnderWay") != "0" and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertEqual(b.js("return document.body.dataset.readsUnderWay"), "0",
                                     "the replaced reading never ended")
        finally:
            b.close()

    def slow_page(self, name, seed):
        """A page whose reads are made slow (200 ms each, on the page
        itself), so that a reading lasts seconds whatever the machine, and
        the path of a log of 6,000 records named `name`."""
        made = fx.records(6000, seed, recent(5), 3, ["a"], ["b.wav"])
        path = write(os.path.join(self.folder.name, name), [fx.line(r, "php") for r in made])
        b = Browser(language="en")
        b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SLOW_READS})
        b.open_report(query="?workers=0&range=65536")
        return b, path

    def test_the_time_left_is_shown_while_reading(self):
        b, path = self.slow_page("slow.jsonl", 8)
        try:
            b.driver.find_element(By.ID, "files").send_keys(path)
            said = set()
            deadline = time.monotonic() + 120
            while b.js("return document.body.dataset.state") != "done" and time.monotonic() < deadline:
                said.add(b.text("progress-text"))
                time.sleep(0.1)
            left = [text for text in said if re.search(r"^Reading \d+% — slow\.jsonl \(about \d+ s left\)$", text)]
            self.assertTrue(left, sorted(said))
            self.assertEqual(b.text("total"), "6,000")
        finally:
            b.close()

    def test_the_progress_stop_ends_the_reading_and_the_files_read_again(self):
        # Slow reads, so that the stop comes mid-way.
        b, path = self.slow_page("stopped.jsonl", 9)
        try:
            files = b.driver.find_element(By.ID, "files")
            files.send_keys(path)
            b.wait_state({"reading"}, 30)
            b.driver.find_element(By.ID, "stop-reading").click()
            # Done instead would be a reading that ended before the stop came.
            b.wait_state({"stopped", "done"}, 30)
            self.assertEqual(b.js("return document.body.dataset.state"), "stopped")
            self.assertEqual(b.text("stopped-note"), "Reading stopped. Choose the files again to read them again.")
            self.assertFalse(b.driver.find_element(By.ID, "progress-box").is_displayed())
            # The stopped reading ends, and shows nothing of what it had read.
            deadline = time.monotonic() + 60
            while b.js("return document.body.dataset.readsUnderWay") != "0" and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(b.js("return document.body.dataset.readsUnderWay"), "0")
            self.assertEqual(b.js("return document.body.dataset.state"), "stopped")
            self.assertFalse(b.driver.find_element(By.ID, "read-box").is_displayed())
            # The same file chosen again is read whole.
            files.send_keys(path)
            b.wait_state({"done"}, 120)
            self.assertEqual(b.text("total"), "6,000")
            self.assertFalse(b.driver.find_element(By.ID, "stopped-note").is_displayed())
        finally:
            b.close()

    def test_a_log_under_two_days_is_shown_per_hour(self):
        # From 21:30 (the zone keeps no summer time: every day has 24 hours).
        made = fx.records(400, 7, recent(13, 21, 30), 1.5, LIBRARIES[:2], fx.kana_filenames(12), tones=(55, 70))
        path = write(os.path.join(self.folder.name, "hours.jsonl"), [fx.line(r, "node") for r in made])
        b = Browser(language="ja")
        try:
            b.open_report()
            b.load([path])
            want = fx.expected(made)
            self.assertEqual(want["unit"], "hour")
            self.assertEqual(len(want["time"]), 37)
            self.assert_views(want, b)
        finally:
            b.close()

    def test_nothing_stops_the_report(self):
        # A line of 9 MB (read across chunks), then a record, then bytes that
        # are no text at all, without a line end.
        good = fx.records(1, 3, recent(0), 1, ["a"], ["b.wav"])
        path = write(os.path.join(self.folder.name, "junk.jsonl"),
                     [b"x" * (9 << 20), b"\n", fx.line(good[0], "php"),
                      bytes(c for c in range(256) if c != 10) * 4])
        b = Browser(language="en")
        try:
            b.open_report()
            b.load([path])
            self.assertEqual([row[:3] for row in b.rows("file-table")], [["junk.jsonl", "1", "2"]])
            self.assertEqual(b.text("total"), "1")
        finally:
            b.close()

    def test_files_dropped_on_the_page_are_read(self):
        made = fx.records(50, 11, recent(0), 4, ["桜ボイス"], ["ら.wav"])
        lines = b"".join(fx.line(r, "python") for r in made).decode("utf-8")
        b = Browser(language="ja")
        try:
            b.open_report()
            b.js("""const drop = new DataTransfer();
                    drop.items.add(new File([arguments[0]], 'dropped.jsonl'));
                    drop.items.add(new File(['not a record\\n'], 'other.log'));
                    document.getElementById('drop').dispatchEvent(
                        new DragEvent('drop', {dataTransfer: drop, bubbles: true, cancelable: true}));""", lines)
            b.wait_state({"done"}, 60)
            self.assertEqual([row[:3] for row in b.rows("file-table")],
                             [["dropped.jsonl", "50", "0"], ["other.log", "0", "1"]])
            self.assert_views(fx.expected(made), b)
        finally:
            b.close()

    def test_a_hosts_whole_path_is_listed_under_its_sample(self):
        # Hosts that send the folders above the library with the sample's
        # path, beside hosts that send it as the library has it; a whole
        # path no other host sent stays as it is.
        names = ["あ.wav", "C:\\Users\\taro\\Documents\\voice\\あ.wav", "強\\か.wav",
                 "Z:\\tmp\\lib\\強\\か.wav", "/Users/hana/voice/強/か.wav", "\\\\nas\\voice\\き.wav"]
        made = fx.records(90, 12, recent(0), 2, ["a"], names)
        self.assertEqual({r.filename for r in made}, set(names))
        path = write(os.path.join(self.folder.name, "whole-paths.jsonl"), [fx.line(r, "php") for r in made])
        b = Browser(language="en")
        try:
            b.open_report()
            b.load([path])
            self.assert_views(fx.expected(made), b)
            self.assertEqual(sorted(row[0] for row in b.rows("samples-table")),
                             sorted(["あ.wav", "強\\か.wav", "\\\\nas\\voice\\き.wav"]))
        finally:
            b.close()

    def test_times_and_tones_at_the_far_ends(self):
        # Years 1 to 9999 (drawn per year; years below 100 are not 1900s)
        # and the whole 32-bit range of tones (drawn in equal ranges). The
        # years are inputs of the reading, the ends of what it takes and one
        # between them for the many tones (2026 stands for any year from
        # 100 to 9998): none is today's, which the page never reads.
        ends = [("0001-06-01T00:00:00.000Z", -2147483648), ("0099-06-01T00:00:00.000Z", 0),
                ("9999-06-01T00:00:00.000Z", 2147483647)]
        ends += [("2026-06-01T00:00:00.000Z", 1000 * i) for i in range(1, 301)]  # 303 tones in all
        lines = [('{"time":"%s","path":"/","function":"getfrqdata","name":"a","filename":"b","tone":%d}\n'
                  % end).encode() for end in ends]
        path = write(os.path.join(self.folder.name, "far.jsonl"), lines)
        b = Browser(language="en")
        try:
            b.open_report()
            b.load([path])
            self.assertEqual(b.js("return document.getElementById('time-table').dataset.unit"), "year")
            years = b.rows("time-table")
            self.assertEqual((len(years), years[0], years[98], years[2025], years[-1]),
                             (9999, ["0001", "1"], ["0099", "1"], ["2026", "300"], ["9999", "1"]))
            self.assertEqual(b.text("range"), "0001-06-01 09:18 – 9999-06-01 09:00")  # Tokyo's old local time
            tones = b.rows("tone-table")
            self.assertEqual((len(tones), tones[0], tones[-1][1]),
                             (256, ["-2147483648–-2130706433", "1"], "1"))
            self.assertEqual(sum(int(count) for _, count in tones), 303)
        finally:
            b.close()

    def test_language_follows_the_browser_and_the_switch(self):
        self.assertEqual(self.browser.js("return document.documentElement.lang"), "ja")
        self.assertEqual(self.browser.driver.find_element(By.TAG_NAME, "h1").text, "Tandrevo レポート")
        b = Browser(language="en-US")
        try:
            b.open_report()
            heading = b.driver.find_element(By.TAG_NAME, "h1")
            self.assertEqual(heading.text, "Tandrevo report")
            b.load([self.file_two])
            self.assertIn("Read 1,000 records from 1 file(s). 2 line(s)", b.text("read-summary"))
            b.driver.find_element(By.CSS_SELECTOR, "[data-lang=ja]").click()
            self.assertEqual(heading.text, "Tandrevo レポート")
            self.assertIn("1,000 件の記録", b.text("read-summary"))
            self.assertTrue(b.rows("samples-table")[-1][0].startswith("その他 "))
            b.driver.find_element(By.CSS_SELECTOR, "[data-lang=en]").click()
            self.assertTrue(b.rows("samples-table")[-1][0].startswith("the other "))
        finally:
            b.close()

    def test_the_policy_names_the_pages_own_script_and_style(self):
        # Otherwise the browser would run nothing at all (the test above
        # would fail too, but not say why).
        with open(report(), encoding="utf-8") as f:
            page = f.read()
        (script,) = re.findall(r"<script>(.*?)</script>", page, re.S)
        (style,) = re.findall(r"<style>(.*?)</style>", page, re.S)
        (policy,) = re.findall(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', page)
        named = lambda text: "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()  # noqa: E731
        # The one script may build WebAssembly (its counting of the usual
        # lines), and nothing may evaluate script from text.
        self.assertIn("script-src %s 'wasm-unsafe-eval';" % named(script), policy)
        self.assertNotIn(" 'unsafe-eval'", policy)
        self.assertIn("style-src %s;" % named(style), policy)
        self.assertIn("default-src 'none'", policy)
        # The CSV saved through a blob: URL widens nothing: only the
        # workers' script may come from one.
        self.assertNotRegex(policy, r"(default|script|connect)-src[^;]*(blob:|data:|\*)")
        self.assertNotIn("unsafe-inline", page)
        self.assertNotRegex(page, r"(?i)\b(src|href)=[\"']?(https?:)?//")
        self.assertEqual(len(re.findall(r"(?i)<(script|style)\b", page)), 2)
        for piece in ("function parserCore(", "document.body.dataset.state = \"ready\"", ".month-pick {"):
            self.assertIn(piece, page)


# Recorded in the page before its own script runs: every file the page
# begins to read, or hands to a worker or to a URL, by its path in the
# folder (or its name); the library's files must never be among them.
READS = """
window.__reads = [];
(function () {
  const note = (how, file) => {
    if (file instanceof File) window.__reads.push(how + ' ' + (file.webkitRelativePath || file.name));
  };
  for (const [proto, names] of [[Blob.prototype, ['slice', 'arrayBuffer', 'text', 'stream']],
                                [FileReader.prototype, ['readAsArrayBuffer', 'readAsText', 'readAsDataURL', 'readAsBinaryString']]]) {
    for (const name of names) {
      const own = proto[name];
      proto[name] = function (...args) { note(name, this instanceof File ? this : args[0]); return own.apply(this, args); };
    }
  }
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (message, ...rest) {
    if (message) note('worker', message.file);
    return post.call(this, message, ...rest);
  };
  const url = URL.createObjectURL;
  URL.createObjectURL = function (blob) { note('url', blob); return url.call(URL, blob); };
})();
"""


# Counted in the page before its own script runs: each press of the folder
# button whose work has ended (the page's handler, an async function, has
# settled), so that a picker refused or closed is seen handled, not waited
# for.
PICKS_ENDED = """
window.__picksEnded = 0;
(function () {
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, listener, ...rest) {
    if (type !== 'click' || this.id !== 'pick-folder' || typeof listener !== 'function') {
      return add.call(this, type, listener, ...rest);
    }
    return add.call(this, type, function (...args) {
      const ended = () => { window.__picksEnded++; };
      Promise.resolve(listener.apply(this, args)).then(ended, ended);
    }, ...rest);
  };
})();
"""


def make_library(root):
    """A voice library's folder of a few hundred files under `root`:
    sub-folders two deep, Japanese and mixed-case names, a name in two
    sub-folders, one at the top and again, in another case, in a
    sub-folder, each audio extension, frequency files and settings beside
    them, a FIFO and a file no one may read. Returns the samples' paths
    relative to the folder, with "/"."""
    folder = os.path.join(root, "MyVoice")
    samples = []

    def put(relative, sample):
        path = os.path.join(folder, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"RIFF")
        if sample:
            samples.append(relative)

    extensions = [".wav"] * 6 + [".flac", ".ogg", ".mp3", ".aiff", ".AIF", ".WAV"]
    for k, (sub, count) in enumerate([("", 20), ("強", 60), ("弱", 60), ("連続音/高", 50), ("連続音/低", 50),
                                      ("Sub", 40)]):
        for i in range(count):
            name = "%s%d%s" % (fx.KANA[i % len(fx.KANA)], k * 100 + i, extensions[i % len(extensions)])
            put(sub + "/" + name if sub else name, True)
            if sub == "強":
                put("強/%s_wav.frq" % name[:-4], False)
    for relative in ("強/共通.wav", "弱/共通.wav", "a.wav", "強/A.wav", "Sub/Breath_In.Wav", "Sub/ka_A.wav"):
        put(relative, True)
    for relative in ("oto.ini", "character.txt", "readme.txt", "強/oto.ini", "image.bmp", "Sub/a.wav.frq"):
        put(relative, False)
    os.mkfifo(os.path.join(folder, "Sub", "ふぃふぉ.wav"))  # a read would wait for ever
    locked = os.path.join(folder, "Sub", "ろっく.wav")
    put("Sub/ろっく.wav", False)
    os.chmod(locked, 0)
    samples += ["Sub/ふぃふぉ.wav", "Sub/ろっく.wav"]
    return folder, samples


def library_records(samples, seed):
    """Two libraries' calls over two months, the file names as hosts give
    them: bare, relative with either separator, full Windows paths, in
    another case; and names of no file of the folder."""
    rng = random.Random(seed)
    used = [p for p in samples if "ふぃふぉ" not in p and "ろっく" not in p]
    rng.shuffle(used)
    used = used[:int(len(used) * 0.75)]
    used += ["強/共通.wav", "a.wav", "強/A.wav"]
    forms = [
        lambda p: p.rpartition("/")[2],
        lambda p: p,
        lambda p: p.replace("/", "\\"),
        lambda p: "C:\\Users\\作者\\voice\\MyVoice\\" + p.replace("/", "\\"),
        lambda p: "C:/UTAU/voice/myvoice/" + p.swapcase(),
        lambda p: p.rpartition("/")[2].swapcase(),
    ]
    made = fx.records(2500, seed, recent(-11), 20, ["サンプル音声", "桜ボイス"], used)
    unmatched = ["ない.wav", "C:\\other\\missing.WAV", "強/ない.wav", "=HYPERLINK(\"x\").wav", ""]
    for i, r in enumerate(made):
        r.filename = unmatched[(i // 100) % len(unmatched)] if i % 100 == 7 else forms[i % len(forms)](r.filename)
    return made


class LibraryTest(unittest.TestCase):
    """The library's folder beside the log: its names only, matched to the
    logged names, the samples used, never used and rarely used, for the
    filters chosen, and each table's CSV."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="tandrevo-library-")
        cls.library, cls.samples = make_library(cls.folder.name)
        cls.records = library_records(cls.samples, 31)
        cls.log = write(os.path.join(cls.folder.name, "log.jsonl"),
                        [fx.line(r, fx.STYLES[i % 4]) for i, r in enumerate(cls.records)])
        cls.downloads = os.path.join(cls.folder.name, "downloads")
        os.makedirs(cls.downloads)
        cls.browser = Browser(language="ja")
        b = cls.browser
        b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": READS})
        b.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        b.open_report()
        b.load([cls.log])
        cls.views_without_folder = b.js("return document.getElementById('library-views').className")
        b.driver.find_element(By.ID, "library").send_keys(cls.library)
        wait_for_library(b)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        os.chmod(os.path.join(cls.library, "Sub", "ろっく.wav"), 0o644)
        cls.folder.cleanup()

    def choose(self, library=None, start=None, end=None):
        choose_filters(self.browser, library, start, end)

    def assert_library_views(self, want, b=None):
        b = b or self.browser
        self.assertEqual(b.text("coverage"), want["coverage"])
        self.assertEqual(b.rows("never-table"), want["never"])
        self.assertEqual(b.js("return document.getElementById('never-count').dataset.count"), str(want["never_count"]))
        self.assertEqual([row[:2] for row in b.rows("rarely-table")], want["rarely"])
        self.assertEqual(b.rows("unmatched-table"), [[k or "(空)", n] for k, n in want["unmatched"]])
        unmatched, shared, ambiguous = want["summary"]
        self.assertEqual(b.text("match-summary"),
                         "どのファイルとも一致しないファイル名 %d 種類 (下の表)。書き方の違うファイル名 (パスの有無、"
                         "大文字と小文字など) を同じファイルに数えたもの %d 個。"
                         "同じだけ一致するファイルが複数あり、そのすべてに数えたファイル名 %d 種類。" % (unmatched, shared, ambiguous))

    def test_without_a_folder_the_views_are_as_before(self):
        self.assertIn("hidden", self.views_without_folder)
        self.assertEqual(self.browser.js("return document.getElementById('library-views').className"), "")

    def test_the_folder_is_listed_not_read(self):
        b = self.browser
        self.assertEqual(b.js("return document.body.dataset.library"), str(len(self.samples)))
        others = sum(len(files) for _, _, files in os.walk(self.library)) - len(self.samples)
        self.assertEqual(b.text("library-status"),
                         "音源のフォルダー「MyVoice」: サンプル %d 個 (ほかのファイル %d 個は数えません)"
                         % (len(self.samples), others))
        # The FIFO and the file no one may read are samples never used.
        self.choose()
        never = [row[0] for row in b.rows("never-table")]
        self.assertIn("ふぃふぉ.wav", never)
        self.assertIn("ろっく.wav", never)
        # Only the log was read, by its name alone (not a folder's path).
        reads = b.js("return window.__reads")
        self.assertTrue(reads)
        self.assertEqual({read.split(" ", 1)[1] for read in reads}, {"log.jsonl"}, reads)

    def test_coverage_and_lists_follow_the_filters(self):
        month = lambda r: fx.local(r.when).strftime("%Y-%m")  # noqa: E731
        # The month the log ends in (it lies across a month's end), and a
        # day five days after its first.
        last = month(self.records[-1])
        day = fx.local(self.records[0].when).date() + datetime.timedelta(days=5)
        cases = [
            ("all", {}, lambda r: True),
            ("library", {"library": "桜ボイス"}, lambda r: r.name == "桜ボイス"),
            ("a month", {"start": fx.month_days(last)[0], "end": fx.month_days(last)[1]}, lambda r: month(r) == last),
            ("a library's day", {"library": "サンプル音声", "start": day.isoformat(), "end": day.isoformat()},
             lambda r: r.name == "サンプル音声" and fx.local(r.when).date() == day),
        ]
        self.assertLess(month(self.records[0]), last)
        for what, choice, keep in cases:
            with self.subTest(what):
                self.choose(**choice)
                want = fx.library_expected([r for r in self.records if keep(r)], self.samples)
                self.assert_library_views(want)
        # The log holds what the views above were to get right: a bare name
        # in two sub-folders (counted to both), a bare "a.wav" that is the
        # folder's own and also, in another case, 強/A.wav's, and names of
        # no file.
        names = {r.filename for r in self.records}
        index = self.samples.index
        self.assertIn("共通.wav", names)
        self.assertEqual(fx.library_matches(self.samples, "共通.wav"), [index("強/共通.wav"), index("弱/共通.wav")])
        self.assertTrue({"a.wav", "A.WAV"} & names)
        self.assertEqual(fx.library_matches(self.samples, "A.WAV"), [index("a.wav")])
        self.assertEqual(fx.library_matches(self.samples, "c:/utau/voice/myvoice/強/a.WAV"), [index("強/A.wav")])
        want = fx.library_expected(self.records, self.samples)
        self.assertEqual(want["summary"][0], 5)
        self.assertGreater(want["summary"][1], 100)
        self.assertGreater(want["never_count"], 50)

    def test_never_used_reverses_by_name(self):
        b = self.browser
        self.choose()
        want = fx.library_expected(self.records, self.samples)["never"]
        b.driver.find_element(By.ID, "never-sort").click()
        try:
            groups, current = [], None
            for row in want:
                if row[1]:
                    current = [row, []]
                    groups.append(current)
                else:
                    current[1].append(row)
            reversed_rows = []
            for head, members in groups[::-1]:
                reversed_rows += [head] + members[::-1]
            self.assertEqual(b.rows("never-table"), reversed_rows)
        finally:
            b.driver.find_element(By.ID, "never-sort").click()
        self.assertEqual(b.rows("never-table"), want)

    def test_each_table_saves_as_csv_and_copies(self):
        b = self.browser
        self.choose()
        want = fx.library_expected(self.records, self.samples)["csv"]
        for which in ("top", "never", "rarely", "unmatched"):
            with self.subTest(which):
                path = os.path.join(self.downloads, "tandrevo-samples-%s.csv" % {
                    "top": "top", "never": "never-used", "rarely": "rarely-used", "unmatched": "unmatched"}[which])
                b.driver.find_element(By.CSS_SELECTOR, "[data-save=%s]" % which).click()
                # The file can be there before its bytes are (seen once: empty,
                # as Chrome had opened it to write): read it until it is whole,
                # or the time is up and what it holds is compared.
                expected, saved = fx.csv_bytes(want[which]), None
                deadline = time.monotonic() + 30
                while saved != expected and time.monotonic() < deadline:
                    if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                        with open(path, "rb") as f:
                            saved = f.read()
                    time.sleep(0.05)
                self.assertEqual(saved, expected)
                os.remove(path)
                b.js("""window.__copied = null;
                        navigator.clipboard.writeText = (text) => { window.__copied = text; return Promise.resolve(); };""")
                b.driver.find_element(By.CSS_SELECTOR, "[data-copy=%s]" % which).click()
                copied = b.js("return window.__copied")
                self.assertEqual(copied, "".join("\t".join(fx.cell(v) for v in row) + "\r\n" for row in want[which]))
        self.assertIn("'=HYPERLINK", fx.csv_bytes(want["unmatched"]).decode("utf-8-sig"))
        # Saving went through no policy: nothing was refused and nothing
        # but the page itself (and the blob: URLs it made) was asked for.
        self.assertEqual(b.js("return window.__violations"), [])
        for url in b.requests():
            self.assertRegex(url, r"^(file|data|blob|chrome|chrome-extension|about):", url)

    def test_of_two_libraries_the_folders_own_is_counted(self):
        # Two libraries whose logs share sample names: the folder's views
        # count the one whose names match its files most, and say so; the
        # filter still chooses another.
        half = len(self.samples) // 2
        mine = fx.records(600, 5, recent(0), 5, ["自分の音源"], self.samples[:half])
        other = fx.records(300, 6, recent(0), 5, ["ほかの音源"], self.samples[half:] + ["ほか.wav"])
        log = write(os.path.join(self.folder.name, "two.jsonl"),
                    [fx.line(r, "php") for r in sorted(mine + other, key=lambda r: r.when)])
        b = Browser(language="ja")
        try:
            b.open_report()
            b.load([log])
            b.driver.find_element(By.ID, "library").send_keys(self.library)
            wait_for_library(b)
            self.assert_library_views(fx.library_expected(mine, self.samples), b)
            self.assertNotEqual(fx.library_expected(mine, self.samples)["coverage"],
                                fx.library_expected(mine + other, self.samples)["coverage"])
            self.assertEqual(b.text("library-counted"),
                             "音源「自分の音源」の記録だけを数えています。ログのファイル名がこのフォルダーのファイルと"
                             "いちばん多く一致した音源です。上の「音源」の絞り込みで変えられます。")
            choose_filters(b, "ほかの音源")
            self.assert_library_views(fx.library_expected(other, self.samples), b)
            self.assertEqual(b.text("library-counted"),
                             "音源「ほかの音源」の記録だけを数えています (上の「音源」の絞り込み)。")
            choose_filters(b)
            self.assert_library_views(fx.library_expected(mine + other, self.samples), b)
            self.assertEqual(b.text("library-counted"),
                             "すべての音源の記録を数えています (上の「音源」の絞り込み)。")
        finally:
            b.close()

    def assert_folder_tree_counted(self, b, name):
        """FOLDER_TREE, given as the folder `name`, is listed as no log and
        without a file opened, and a log naming its files counts them."""
        wait_for_library(b)
        self.assertEqual(b.js("return document.body.dataset.library"), "252")
        self.assertEqual(b.js("return document.body.dataset.state"), "ready", "the folder is no log")
        made = folder_tree_records(name)
        b.load([write(os.path.join(self.folder.name, name + ".jsonl"), [fx.line(r, "php") for r in made])])
        self.assert_library_views(fx.library_expected(made, FOLDER_TREE_PATHS), b)
        self.assertEqual(b.js("return window.__opened"), 0)

    def test_the_check_programs_calls_are_left_out_until_asked_for(self):
        # The author's tries with the check program (getfrqdata of
        # check.wav, tone 60) among the users' calls, which have tone 60
        # and a check.wav asked otherwise too: every figure is the users'
        # until the box is ticked, then everyone's, and again the users'
        # once the filters are cleared.
        self.assertIn("hidden", self.browser.js("return document.getElementById('checks-box').className"))
        start = recent(0)
        users = fx.records(400, 7, start, 5, ["自分の音源"], self.samples, tones=(55, 65))
        users.append(fx.Record(start + datetime.timedelta(days=2), "getpcmdata", "自分の音源", "check.wav", 60))
        checks = [fx.Record(start + datetime.timedelta(days=d, hours=3), "getfrqdata", "自分の音源", "check.wav", 60)
                  for d in (0, 2, 2, 4)]
        every = sorted(users + checks, key=lambda r: r.when)
        log = write(os.path.join(self.folder.name, "checks.jsonl"),
                    [fx.line(r, fx.STYLES[i % 4]) for i, r in enumerate(every)])
        b = Browser(language="ja")
        try:
            b.open_report()
            b.load([log])
            b.driver.find_element(By.ID, "library").send_keys(self.library)
            wait_for_library(b)
            for ticked, counted, note in (
                    (False, users, "動作確認プログラム (tandrevo-check.exe) の送信 4 件は数えていません (ファイル名 "
                                   "check.wav、トーン 60 の getfrqdata。ガイドの curl での送信も同じ)。数えるには、上の「動作確認プログラムの送信も数える」を選びます。"),
                    (True, every, "動作確認プログラム (tandrevo-check.exe) の送信 4 件も数えています。")):
                with self.subTest(ticked=ticked):
                    if ticked:
                        b.driver.find_element(By.ID, "filter-checks").click()
                    ReportTest.assert_views(self, fx.expected(counted), b)
                    self.assert_library_views(fx.library_expected(counted, self.samples), b)
                    months = [fx.local(r.when).strftime("%Y-%m") for r in counted]
                    self.assertEqual([row[1] for row in b.rows("month-table")],
                                     [fx.fmt(months.count(m)) for m in sorted(set(months))])
                    self.assertEqual(b.text("checks-note"), note)
            choose_filters(b)
            self.assertFalse(b.js("return document.getElementById('filter-checks').checked"))
            ReportTest.assert_views(self, fx.expected(users), b)
        finally:
            b.close()

    def test_the_folder_button_opens_the_browsers_folder_picker(self):
        # Chrome and Edge ask of a folder input whether to upload its files;
        # the button opens their folder picker instead, whose prompt asks to
        # view them, and the folder is walked by its handles without opening
        # a file. A picker closed changes nothing; where there is none, or
        # the browser refuses it, the input opens. Before it is pressed, the
        # page says what the browser may ask, and that nothing is sent.
        b = Browser(language="ja")
        try:
            b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PICKS_ENDED})
            b.open_report()
            b.js("""
                window.__opened = 0;
                window.__inputOpened = 0;
                HTMLInputElement.prototype.click = function () { window.__inputOpened++; };
                const handle = (name, node) => node === null
                  ? { kind: 'file', name, getFile() { window.__opened++; throw new Error('opened'); } }
                  : { kind: 'directory', name, async *values() {
                        for (const key of Object.keys(node)) { await null; yield handle(key, node[key]); } } };
                window.__picked = handle('Picked', arguments[0]);
                window.showDirectoryPicker = async () => window.__picked;
                document.querySelector('[data-lang="ja"]').click();""", FOLDER_TREE)
            self.assertEqual(b.text("folder-ask"),
                             "フォルダーを選んだあと、ブラウザーが、このページにファイルの表示を許可するか尋ねることがあります。"
                             "読むのはファイルの名前だけで、何も送られません (このページは、どんな通信もできないようにしてあります)。")
            b.driver.find_element(By.ID, "pick-folder").click()
            self.assert_folder_tree_counted(b, "Picked")
            self.assertEqual(b.text("library-status"), "音源のフォルダー「Picked」: サンプル 252 個 (ほかのファイル 1 個は数えません)")
            self.assertEqual(b.js("return window.__inputOpened"), 0)
            status = b.text("library-status")
            for refusal, opens_input in (("AbortError", 0), ("SecurityError", 1)):
                with self.subTest(refusal=refusal):
                    b.js("window.__inputOpened = 0; window.showDirectoryPicker = async () => "
                         "{ await null; throw new DOMException('no', arguments[0]); };", refusal)
                    ended = b.js("return window.__picksEnded")
                    b.driver.find_element(By.ID, "pick-folder").click()
                    deadline = time.monotonic() + 30
                    while b.js("return window.__picksEnded") == ended and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(b.js("return window.__picksEnded"), ended + 1, "the refusal was never handled")
                    self.assertEqual(b.js("return window.__inputOpened"), opens_input)
                    self.assertEqual(b.text("library-status"), status)
            b.js("window.__inputOpened = 0; delete window.showDirectoryPicker; "
                 "document.querySelector('[data-lang=\"ja\"]').click();")
            self.assertEqual(b.text("folder-ask"),
                             "ブラウザーがファイルを「アップロード」するか尋ねることがありますが、このページはどこにも送れません "
                             "(どんな通信もできないようにしてあります)。読むのはファイルの名前だけです。")
            b.driver.find_element(By.ID, "pick-folder").click()
            self.assertEqual(b.js("return window.__inputOpened"), 1)
        finally:
            b.close()

    def test_a_dropped_folder_is_walked_by_its_entries(self):
        # Entries as the browser gives them, 100 at a time, for a folder
        # dropped before the log: none may be opened (file() throws).
        b = Browser(language="ja")
        try:
            b.open_report()
            b.js("""
                window.__opened = 0;
                const entry = (name, node, path) => node === null
                  ? { name, isFile: true, isDirectory: false, fullPath: path,
                      file() { window.__opened++; throw new Error('opened'); } }
                  : { name, isFile: false, isDirectory: true, fullPath: path,
                      createReader() {
                        const all = Object.keys(node).map((k) => entry(k, node[k], path + '/' + k));
                        return { readEntries(done) { setTimeout(() => done(all.splice(0, 100)), 0); } };
                      } };
                const folder = entry('Dropped', arguments[0], '/Dropped');
                const event = new Event('drop', { bubbles: true, cancelable: true });
                Object.defineProperty(event, 'dataTransfer', { value: {
                  items: [{ kind: 'file', webkitGetAsEntry: () => folder }],
                  files: [new File([], 'Dropped')] } });
                document.getElementById('drop').dispatchEvent(event);""", FOLDER_TREE)
            self.assert_folder_tree_counted(b, "Dropped")
        finally:
            b.close()


class AssembleTest(unittest.TestCase):
    """The page made from its sources: the same bytes from a checkout with
    CR LF line ends, and no page at all from sources that would break it."""

    def assemble(self, change=None, version=None):
        with tempfile.TemporaryDirectory(prefix="tandrevo-sources-") as folder:
            sources = os.path.join(folder, "report")
            shutil.copytree(os.path.dirname(ASSEMBLE), sources)
            if change:
                change(sources)
            out = os.path.join(folder, "out", "tandrevo-report.html")
            done = subprocess.run([sys.executable, os.path.join(sources, "assemble.py"), out] +
                                  ([version] if version else []), capture_output=True, text=True)
            if done.returncode != 0:
                self.assertFalse(os.path.exists(out))
                return done.stderr
            with open(out, "rb") as f:
                return f.read()

    def test_the_same_bytes_from_sources_with_cr_lf_line_ends(self):
        def crlf(sources):
            for name in os.listdir(sources):
                if name.endswith((".html", ".css", ".js")):
                    path = os.path.join(sources, name)
                    with open(path, "rb") as f:
                        data = f.read()
                    with open(path, "wb") as f:
                        f.write(data.replace(b"\n", b"\r\n"))
        with open(report(), "rb") as f:
            self.assertEqual(self.assemble(crlf), f.read())

    def test_a_release_names_its_version_in_the_footer_alone(self):
        with open(report(), "rb") as f:
            source = f.read()
        footer = b'<footer class="muted" id="version">Tandrevo %s</footer>'
        self.assertEqual(source.count(footer % b"source"), 1)
        self.assertEqual(self.assemble(version="1.8.0"), source.replace(footer % b"source", footer % b"1.8.0"))

    def test_sources_that_would_break_the_page_make_none(self):
        def append(name, text):
            def change(sources):
                with open(os.path.join(sources, name), "a", encoding="utf-8") as f:
                    f.write(text)
            return change
        cases = [
            ("the script would end early", append("view.js", "// </script><script>alert(1)\n"), "early"),
            ("the style would end early", append("style.css", "/* </STYLE> */\n"), "early"),
            ("a second script", append("page.html", '<script data-from="view.js"></script>\n'), "one style"),
            ("a script of the frame's own", append("page.html", "<script>alert(1)</script>\n"), "of its own"),
        ]
        for what, change, said in cases:
            with self.subTest(what):
                self.assertIn(said, self.assemble(change))


if __name__ == "__main__":
    unittest.main(verbosity=2)
