#!/usr/bin/python3
"""How long tandrevo-report.html takes over a large log in headless Chromium:
writes a log of LINES lines (default 1,000,000) in the receivers' three
formats, gives it to the page RUNS times (a fresh browser each time) and
prints the page's own reading time and the time until the report stands.

usage: bench/report_bench.py [LINES] [RUNS]   (Debian's python3, for Selenium)
"""
import datetime
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "report"))
import log_fixture as fx  # noqa: E402
from browser import Browser  # noqa: E402


def write_log(path, lines):
    start = datetime.datetime(2026, 1, 1, tzinfo=fx.TIMEZONE)
    libraries = ["サンプル音声", "桜ボイス", "夏ボイス"]
    with open(path, "wb") as f:
        block = 100000  # generated and written a block at a time
        for first in range(0, lines, block):
            made = fx.records(min(block, lines - first), first, start + datetime.timedelta(days=first / lines * 365),
                              365 * block / lines, libraries, fx.kana_filenames(400))
            f.write(b"".join(fx.line(r, fx.STYLES[i % 3]) for i, r in enumerate(made)))


def main(argv):
    lines = int(argv[1]) if len(argv) > 1 else 1000000
    runs = int(argv[2]) if len(argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="tandrevo-report-bench-") as folder:
        path = os.path.join(folder, "log.jsonl")
        write_log(path, lines)
        size = os.path.getsize(path)
        print("log: %s lines, %.1f MB (PHP, Node.js and Python lines in turn)" % (f"{lines:,}", size / 1e6))
        page, whole = [], []
        for run in range(runs):
            browser = Browser(language="ja")
            try:
                browser.open_report()
                started = time.monotonic()
                page.append(browser.load([path], timeout=600) / 1000)
                whole.append(time.monotonic() - started)
                total = browser.text("total")
            finally:
                browser.close()
            print("run %d: read and summarised in %.2f s (page's own clock), report shown after %.2f s; "
                  "calls shown %s" % (run + 1, page[-1], whole[-1], total))
        print("median: %.2f s read, %.2f s until shown; %.0f MB/s" %
              (statistics.median(page), statistics.median(whole), size / 1e6 / statistics.median(page)))


if __name__ == "__main__":
    main(sys.argv)
