#!/usr/bin/python3
"""Makes the guides' pictures of the report: a made-up fortnight of calls to
two voice libraries across a month's end, in the two monthly files a
receiver keeps, read by tandrevo-report.html in headless Chromium with the
voice library's folder beside them (a few of its samples never asked for),
in Japanese and in English.
usage: tools/report/screenshot.py OUT_DIR   (writes report.ja.png, report.en.png)
"""
import base64
import datetime
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "report"))
import log_fixture as fx  # noqa: E402
from browser import Browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def main(out):
    os.makedirs(out, exist_ok=True)
    # The fortnight lies across the latest month's end that leaves it whole
    # before today (by the tests' clock), as a picture made today would show.
    start = fx.at(fx.month_turn(8) - datetime.timedelta(days=7), 8)
    samples = fx.kana_filenames(52)
    # The folder: the samples in two sub-folders, the last six never asked
    # for; the log names them as hosts do, bare or by their full path.
    subs = ["通常" if i < 30 else "強" for i in range(len(samples))]
    logged = [name if i % 2 else "C:\\voice\\sample\\%s\\%s" % (subs[i], name) for i, name in enumerate(samples[:46])]
    made = fx.records(5200, 2026, start, 14, ["サンプル音声", "桜ボイス"], logged, tones=(55, 79))
    for record in made[::600]:
        record.filename = "旧\\ゑ.wav"  # a sample the folder no longer has
    with tempfile.TemporaryDirectory(prefix="tandrevo-shot-") as folder:
        library = os.path.join(folder, "sample")
        for sub, name in zip(subs, samples):
            os.makedirs(os.path.join(library, sub), exist_ok=True)
            for file_name in (name, name[:-4] + "_wav.frq"):
                open(os.path.join(library, sub, file_name), "wb").close()
        logs = []
        for month in sorted({fx.local(record.when).strftime("%Y-%m") for record in made}):
            logs.append(os.path.join(folder, "log-3f9c2a7d1e-%s.jsonl" % month))
            with open(logs[-1], "wb") as f:
                for i, record in enumerate(made):
                    if fx.local(record.when).strftime("%Y-%m") == month:
                        f.write(fx.line(record, "php"))
        with open(logs[-1], "ab") as f:
            f.write(fx.line(made[-1], "php")[:50])  # a torn last line, as after a crash
        for language in ("ja", "en"):
            browser = Browser(language=language, width=1100, height=900)
            try:
                browser.open_report()
                browser.load(logs)
                browser.driver.find_element(By.ID, "library").send_keys(library)
                while browser.js("return document.body.dataset.library") is None:
                    time.sleep(0.05)
                path = os.path.join(out, "report.%s.png" % language)
                # The whole page, below the window's height too.
                size = browser.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
                shot = browser.driver.execute_cdp_cmd("Page.captureScreenshot", {
                    "format": "png", "captureBeyondViewport": True,
                    "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
                with open(path, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
                print("screenshot: %s" % path)
            finally:
                browser.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "docs"))
