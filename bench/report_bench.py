#!/usr/bin/python3
"""How long tandrevo-report.html takes over large logs in headless Chromium,
and how much memory the browser takes meanwhile.

    bench/report_bench.py [LINES] [RUNS]
        one log of LINES lines (default 1,000,000), RUNS times (default 3)
    bench/report_bench.py --year [--years Y] [--shape S] [--lines N] [--runs N] [--before REV] [--keep DIR]
        a year as the receivers keep it: 12 monthly files (12 * Y: Y years),
        N lines in all (default 10,000,000, about 1.5 GB); with --before, the page of the
        git revision REV is measured in the same run, before today's. Each
        run first measures the floor: a page of a few lines that reads the
        same files in as many workers as the machine has cores and counts
        their line ends with the browser's own byte search, what any page
        must at least do; then the report, and the ratio of the two
    ... --library N
        the logs' file names drawn from a voice library's folder of N
        samples (bare, relative and full Windows paths in turn), and the
        folder given to the page after the logs: how long the page takes to
        list and match it, and to recount for a filter with it

The lines are the receivers' three formats in turn (--shape mixed), or
the one shape --shape names, Japanese names, times spread over the year. Each run gets a fresh browser and the files through
the page's file button. "read" is the page's own clock from the files given
to the report drawn; "shown" is the same seen from outside; "peak" is the
most the browser's processes held at once, sampled every 0.2 s (the sum of
their resident sizes, and of their proportional ones, which count a page
shared by several processes once). Debian's python3 (for Selenium).
"""
import argparse
import datetime
import multiprocessing
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "report"))
import log_fixture as fx  # noqa: E402
from browser import ROOT, Browser, report  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402

LIBRARIES = ["サンプル音声", "桜ボイス", "夏ボイス"]
# The line shapes a log may hold, by --shape: the receivers' in turn (the
# default), the one all write today, each older one alone, times in
# microseconds, and today's lines out of time order.
SHAPES = {
    "mixed": ("php", "node", "python"),
    "today": ("node",),
    "php-offset": ("php",),
    "python-spaced": ("python",),
    "python-naive": ("python-naive",),
    "microseconds": ("microseconds",),
    "unordered": ("node",),
}


def line(record, style):
    """A log line of the style: fx.line's, or today's with microseconds."""
    if style != "microseconds":
        return fx.line(record, style)
    text = fx.line(record, "node").decode("utf-8")
    at = text.index("Z\"")
    return (text[:at] + "%03d" % (record.when.microsecond % 1000) + text[at:]).encode("utf-8")


def write_log(path, lines, start, days, filenames=None, shape="mixed"):
    """`lines` records over `days` days from `start`, written a block at a time."""
    filenames = filenames or fx.kana_filenames(400)
    styles = SHAPES[shape]
    with open(path, "wb") as f:
        block = 100000
        for first in range(0, lines, block):
            count = min(block, lines - first)
            made = fx.records(count, first, start + datetime.timedelta(days=first / lines * days),
                              days * count / lines, LIBRARIES, filenames)
            if shape == "unordered":
                random.Random(first).shuffle(made)
            f.write(b"".join(line(r, styles[i % len(styles)]) for i, r in enumerate(made)))


def write_library(folder, count):
    """A voice library's folder of `count` empty samples, 100 to a
    sub-folder, with a frequency file beside each; returns the file names
    a log gives them: nine in ten of the samples, as bare names, paths
    within the folder and full Windows paths in turn."""
    names = []
    for i in range(count):
        sub = "音%03d" % (i // 100)
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
        base = "%s%d.wav" % (fx.KANA[i % len(fx.KANA)], i)
        for name in (base, base[:-4] + "_wav.frq"):
            open(os.path.join(folder, sub, name), "wb").close()
        if i % 10:
            names.append((base, sub + "/" + base, "C:\\voice\\lib\\%s\\%s" % (sub, base))[i % 3])
    return names


def write_year(folder, lines, filenames=None, shape="mixed", years=1):
    """The monthly files of `years` years up to the end of 2026, named as
    receive.php names them, written side by side (a process a month)."""
    months = [(2027 - years + m // 12, m % 12 + 1) for m in range(12 * years)]
    paths, writing = [], []
    for k, (year, month) in enumerate(months):
        start = datetime.datetime(year, month, 1, tzinfo=fx.TIMEZONE)
        end = datetime.datetime(year + month // 12, month % 12 + 1, 1, tzinfo=fx.TIMEZONE)
        path = os.path.join(folder, "log-0123456789abcdef0123456789abcdef-%d-%02d.jsonl" % (year, month))
        share = lines // len(months) + (1 if k < lines % len(months) else 0)
        if not os.path.exists(path):
            writing.append(multiprocessing.Process(
                target=write_log, args=(path + ".new", share, start, (end - start).total_seconds() / 86400,
                                        filenames, shape)))
            writing[-1].start()
        paths.append(path)
    for process in writing:
        process.join()
        if process.exitcode != 0:
            raise RuntimeError("a month's log could not be written")
    for path in paths:
        if os.path.exists(path + ".new"):
            os.replace(path + ".new", path)
    return paths


class MemoryPeak:
    """The most Chromium's processes hold at once, sampled in a thread."""

    def __init__(self):
        self.rss = self.pss = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def sample():
        rss = pss = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if not f.read().startswith(b"/usr/lib/chromium/chromium"):
                        continue
                with open("/proc/%s/smaps_rollup" % pid) as f:
                    for line in f:
                        if line.startswith("Rss:"):
                            rss += int(line.split()[1]) * 1024
                        elif line.startswith("Pss:"):
                            pss += int(line.split()[1]) * 1024
            except OSError:
                continue  # gone meanwhile
        return rss, pss

    def run(self):
        while not self.stop.is_set():
            rss, pss = self.sample()
            self.rss, self.pss = max(self.rss, rss), max(self.pss, pss)
            self.stop.wait(0.2)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.rss, self.pss


def measure_library(browser, folder, label, run):
    """Gives the page the library's folder after the logs, then changes the
    filters: prints the page's own times."""
    browser.driver.find_element(By.ID, "library").send_keys(folder)
    while browser.js("return document.body.dataset.library") is None:
        time.sleep(0.05)
    listed = int(browser.js("return document.body.dataset.libraryMs"))
    recount = browser.js("""
        const times = [];
        const change = (id, value) => {
          const input = document.getElementById(id);
          input.value = value;
          const started = performance.now();
          input.dispatchEvent(new Event('change'));
          times.push(performance.now() - started);
        };
        const names = document.getElementById('filter-name');
        for (const option of [...names.options].slice(0, 4)) change('filter-name', option.value);
        change('filter-name', '-1');
        for (const option of [...document.getElementById('filter-month').options].slice(1, 5)) {
          change('filter-month', option.value);
        }
        change('filter-month', '');
        return times;""")
    print("%s, run %d: a folder of %s samples listed, matched and drawn in %.2f s; a filter recounted and "
          "drawn in %.0f to %.0f ms (median %.0f, %d changes); shown: %s" % (
              label, run + 1, browser.js("return document.body.dataset.library"), listed / 1000,
              min(recount), max(recount), statistics.median(recount), len(recount), browser.text("coverage")),
          flush=True)


def measure(page, paths, runs, label, library=None, floor=None):
    """Reads `paths` in the page `runs` times and prints what it saw;
    `floor`: a folder for the floor page, measured before each run, with
    the ratio printed."""
    size = sum(os.path.getsize(p) for p in paths)
    reads = []
    ratios = []
    for run in range(runs):
        floor_read = measure_floor(floor, paths) if floor else None
        stream_read = measure_floor(floor, paths, stream=True) if floor else None
        browser = Browser(language="ja")
        try:
            browser.open_report(page, os.environ.get("TANDREVO_BENCH_QUERY", ""))
            time.sleep(1)
            idle_rss, idle_pss = MemoryPeak.sample()
            peak = MemoryPeak()
            started = time.monotonic()
            browser.driver.find_element(By.ID, "files").send_keys("\n".join(paths))
            progress = []  # (seconds, what the progress line said)
            while browser.js("return document.body.dataset.state") != "done":
                if time.monotonic() - started > 1200:
                    raise TimeoutError("not read in 20 minutes")
                progress.append((time.monotonic() - started, browser.text("progress-text")))
                time.sleep(0.5)
            read = int(browser.js("return document.body.dataset.readMs")) / 1000
            waited = int(browser.js("return document.body.dataset.waitMs || 0")) / 1000
            counted = int(browser.js("return document.body.dataset.countMs || 0")) / 1000
            merged = int(browser.js("return document.body.dataset.mergeMs || 0")) / 1000
            drawn = int(browser.js("return document.body.dataset.drawMs || 0")) / 1000
            lanes = int(browser.js("return document.body.dataset.workers")) or 1  # 0: read on the page itself
            workers_that_read = int(browser.js("return document.body.dataset.workersThatRead || 0"))
            shown = time.monotonic() - started
            rss, pss = peak.end()
            total = browser.text("total")
            if browser.js("return !!document.getElementById('stop-reading')"):
                measure_answers(browser, page, paths, label, run)
            if library:
                measure_library(browser, library, label, run)
        finally:
            browser.close()
        reads.append(read)
        if waited and counted:
            print("%s, run %d: of the %.2f s, each of %d workers waited %.2f s on average for the browser to read "
                  "the files and counted for %.2f s; the rest, %.2f s, is the page's and the workers' waiting for "
                  "it (the page merged the workers' counts for %.2f s in all and drew the views in %.2f s)%s"
                  % (label, run + 1, read, lanes, waited / lanes, counted / lanes, read - (waited + counted) / lanes,
                     merged, drawn, "; %d workers read in all, the fresh ones replacing those that had read "
                     "their share" % workers_that_read if workers_that_read > lanes else ""))
        elif waited:
            print("%s, run %d: %d workers waited %.1f s in all for the browser to read the files, so each "
                  "spent about %.1f s of the %.1f s counting" % (label, run + 1, lanes, waited, read - waited / lanes,
                                                                  read))
        halfway = [text for at, text in progress if at >= shown / 2]
        if halfway:
            print("%s, run %d: half-way the page said: %s" % (label, run + 1, halfway[0]))
        print("%s, run %d: read and summarised in %.2f s (page's own clock, %.0f MB/s), shown after %.2f s; "
              "peak %.0f MB resident (%.0f MB proportional; %.0f and %.0f MB with the page open, before the files); "
              "calls shown %s" % (label, run + 1, read, size / 1e6 / read, shown, rss / 1e6, pss / 1e6,
                                  idle_rss / 1e6, idle_pss / 1e6, total), flush=True)
        if floor_read:
            ratios.append(read / floor_read)
            print("%s, run %d: floor %.2f s, report %.2f s: report / floor = %.2f (report / stream floor = %.2f, "
                  "the stream floor %.2f s)" % (label, run + 1, floor_read, read, read / floor_read,
                                                 read / stream_read, stream_read), flush=True)
    if ratios:
        print("%s: report / floor, each run: %s" % (label, ", ".join("%.2f" % r for r in ratios)))
    if runs > 1:
        print("%s, median: %.2f s read; %.0f MB/s" % (label, statistics.median(reads),
                                                    size / 1e6 / statistics.median(reads)))


def measure_answers(browser, page, paths, label, run):
    """How soon the page answers once drawn (a library chosen in the filter,
    and all again) and while reading (the progress's stop, clicked a third
    of the way), by its own clock: from the event to the next frame."""
    def answer(key):
        deadline = time.monotonic() + 60
        while not browser.js("return document.body.dataset.%s || ''" % key):
            if time.monotonic() > deadline:
                raise TimeoutError("no answer in a minute")
            time.sleep(0.05)
        value = int(browser.js("return document.body.dataset.%s" % key))
        browser.js("delete document.body.dataset.%s" % key)
        return value

    choose = Select(browser.driver.find_element(By.ID, "filter-name"))
    choose.select_by_index(1)
    one = answer("filterMs")
    choose.select_by_index(0)
    everything = answer("filterMs")
    browser.open_report(page, os.environ.get("TANDREVO_BENCH_QUERY", ""))
    browser.driver.find_element(By.ID, "files").send_keys("\n".join(paths))
    while float(browser.js("return document.getElementById('progress').value") or 0) < 1 / 3:
        time.sleep(0.02)
    at = float(browser.js("return document.getElementById('progress').value"))
    browser.driver.find_element(By.ID, "stop-reading").click()
    stopped = answer("stopMs")
    print("%s, run %d: a library chosen in the filter drawn in %d ms, all again in %d ms; the stop, clicked at "
          "%d%%, answered in %d ms" % (label, run + 1, one, everything, at * 100, stopped), flush=True)


# What any page must at least do with the files: read their bytes in
# workers, as many as the machine has cores, and find the line ends.
# STREAM_FLOOR_PAGE reads them as the report's workers do, through each
# range's byte stream into one buffer a worker keeps (of 4 MiB, as in
# 1.10.0), in as many workers as the report: the floor of reading so, with
# nothing counted.
SLICE_READ = """  let lines = 0;
  for (let at = start; at < end; at += 4 << 20) {
    const bytes = new Uint8Array(await file.slice(at, Math.min(end, at + (4 << 20))).arrayBuffer());
    for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) lines++;
  }"""
FLOOR_TEMPLATE = """<!DOCTYPE html>
<meta charset="utf-8"><title>floor</title>
<input type="file" id="files" multiple>
<script>
const WORKER = `onmessage = async (event) => {
  const { file, start, end } = event.data;
READ
  postMessage(lines);
};`;
document.getElementById("files").addEventListener("change", async (event) => {
  const started = performance.now();
  const tasks = [];
  for (const file of event.target.files) {
    for (let start = 0; start < file.size; start += 16 << 20) {
      tasks.push({ file, start, end: Math.min(file.size, start + (16 << 20)) });
    }
  }
  const url = URL.createObjectURL(new Blob([WORKER], { type: "text/javascript" }));
  const ways = WAYS;
  let next = 0, lines = 0;
  await Promise.all(Array.from({ length: ways }, async () => {
    const worker = new Worker(url);
    while (next < tasks.length) {
      const task = tasks[next++];
      const counted = await new Promise((done) => { worker.onmessage = (e) => done(e.data); worker.postMessage(task); });
      lines += counted;
    }
    worker.terminate();
  }));
  document.body.dataset.lines = String(lines);
  document.body.dataset.workers = String(ways);
  document.body.dataset.readMs = String(Math.round(performance.now() - started));
  document.body.dataset.state = "done";
});
document.body.dataset.state = "ready";
</script>
"""


STREAM_READ = """  let lines = 0;
  const reader = file.slice(start, end).stream().getReader({ mode: "byob" });
  let buffer = self.kept || new ArrayBuffer(4 << 20);
  for (;;) {
    let got = 0;
    while (got < buffer.byteLength) {
      const { value, done } = await reader.read(new Uint8Array(buffer, got, buffer.byteLength - got));
      if (done) { if (value) buffer = value.buffer; break; }
      buffer = value.buffer;
      got += value.length;
    }
    if (got === 0) break;
    const bytes = new Uint8Array(buffer, 0, got);
    for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) lines++;
  }
  self.kept = buffer;"""
FLOOR_PAGE = FLOOR_TEMPLATE.replace("READ", SLICE_READ, 1).replace("WAYS", "navigator.hardwareConcurrency || 2", 1)
STREAM_FLOOR_PAGE = FLOOR_TEMPLATE.replace("READ", STREAM_READ, 1).replace(
    "WAYS", "Math.min(6, navigator.hardwareConcurrency || 2)", 1)


def measure_floor(folder, paths, stream=False):
    """One run of the floor page over `paths` (the stream floor's, with
    `stream`): its own time in seconds."""
    page = os.path.join(folder, "stream-floor.html" if stream else "floor.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(STREAM_FLOOR_PAGE if stream else FLOOR_PAGE)
    browser = Browser(language="ja")
    try:
        browser.open_report(page)
        started = time.monotonic()
        browser.driver.find_element(By.ID, "files").send_keys("\n".join(paths))
        while browser.js("return document.body.dataset.state") != "done":
            if time.monotonic() - started > 1200:
                raise TimeoutError("not read in 20 minutes")
            time.sleep(0.1)
        read = int(browser.js("return document.body.dataset.readMs")) / 1000
        print("%s: %s line ends in %.2f s, %s workers" % ("stream floor" if stream else "floor",
            f"{int(browser.js('return document.body.dataset.lines')):,}", read,
            browser.js("return document.body.dataset.workers")), flush=True)
        return read
    finally:
        browser.close()


def page_of(revision, folder):
    """The report as it was at a git revision: the page the revision kept, or
    else the one its own sources assemble to; raises CalledProcessError when
    git or the assembly fails."""
    git = lambda *args: subprocess.run(["git", "-C", ROOT] + list(args), check=True,  # noqa: E731
                                       capture_output=True).stdout
    name = revision.replace("/", "_")
    path = os.path.join(folder, "tandrevo-report-%s.html" % name)
    kept = git("ls-tree", "--name-only", revision, "tools/report/").decode().split()
    if "tools/report/tandrevo-report.html" in kept:
        with open(path, "wb") as f:
            f.write(git("show", "%s:tools/report/tandrevo-report.html" % revision))
        return path
    sources = os.path.join(folder, "report-sources-" + name)
    os.makedirs(sources)
    for source in kept:
        with open(os.path.join(sources, os.path.basename(source)), "wb") as f:
            f.write(git("show", "%s:%s" % (revision, source)))
    subprocess.run([sys.executable, os.path.join(sources, "assemble.py"), path], check=True, stdout=subprocess.DEVNULL)
    return path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("lines_arg", nargs="?", type=int, help=argparse.SUPPRESS)
    parser.add_argument("runs_arg", nargs="?", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--year", action="store_true", help="twelve monthly files")
    parser.add_argument("--years", type=int, default=1, help="with --year: the months of this many years")
    parser.add_argument("--lines", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--before", help="also measure the page of this git revision, first")
    parser.add_argument("--keep", help="write the logs here and use them again next time")
    parser.add_argument("--library", type=int, help="a voice library's folder of this many samples")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="mixed",
                        help="the lines' shape (mixed: the three receivers' in turn)")
    args = parser.parse_args(argv[1:])
    lines = args.lines or args.lines_arg or (10000000 if args.year else 1000000)
    runs = args.runs or args.runs_arg or (1 if args.year else 3)
    with tempfile.TemporaryDirectory(prefix="tandrevo-report-bench-") as scratch:
        folder = args.keep or scratch
        library = names = None
        if args.library:
            # The logs' names are the library's: kept apart from logs of other names.
            folder = os.path.join(folder, "library-%d" % args.library)
            library = os.path.join(scratch, "voice-library")
            names = write_library(library, args.library)
        if args.year:
            # Kept by shape and size, so that --keep holds several.
            folder = os.path.join(folder, "year-%s-%d%s" % (args.shape, lines,
                                                            "-%dy" % args.years if args.years > 1 else ""))
            os.makedirs(folder, exist_ok=True)
            paths = write_year(folder, lines, names, args.shape, args.years)
        else:
            os.makedirs(folder, exist_ok=True)
            paths = [os.path.join(folder, "log-%s-%d.jsonl" % (args.shape, lines))]
            if not os.path.exists(paths[0]):
                write_log(paths[0], lines, datetime.datetime(2026, 1, 1, tzinfo=fx.TIMEZONE), 365, names, args.shape)
        size = sum(os.path.getsize(p) for p in paths)
        print("logs: %d file(s), %s lines, %.1f MB (%s: %s); %d cores, load average %.2f" % (
            len(paths), f"{lines:,}", size / 1e6, args.shape, ", ".join(SHAPES[args.shape]), os.cpu_count(),
            os.getloadavg()[0]), flush=True)
        if args.before:
            measure(page_of(args.before, scratch), paths, runs, "page of %s" % args.before)
        measure(report(), paths, runs, "this page", library, floor=scratch if args.year else None)


if __name__ == "__main__":
    main(sys.argv)
