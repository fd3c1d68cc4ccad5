"""Headless Chromium (Debian's) driven through chromedriver, for the report's
test, its benchmark and its screenshot, and the report itself assembled from
its sources. Needs Debian's python3-selenium, which is installed for
/usr/bin/python3."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ASSEMBLE = os.path.join(ROOT, "tools", "report", "assemble.py")
CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Recorded in the page before its own script runs (what the test injects
# through the DevTools protocol is not bound by the page's policy): every
# policy violation, so that a blocked attempt shows as well as a success.
WATCH = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
"""


_report = None


def report():
    """The path of tandrevo-report.html assembled from this tree's sources,
    once a process, in a folder removed at its exit; raises
    CalledProcessError when the sources do not assemble."""
    global _report
    if _report is None:
        folder = tempfile.mkdtemp(prefix="tandrevo-page-")
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, "tandrevo-report.html")
        subprocess.run([sys.executable, ASSEMBLE, path], check=True, stdout=subprocess.DEVNULL)
        _report = path
    return _report


class Browser:
    """One Chromium with a profile of its own, deleted on close."""

    def __init__(self, language="ja", timezone="Asia/Tokyo", width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="tandrevo-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--no-default-browser-check",
                     "--disable-extensions", "--lang=" + language,
                     "--window-size=%d,%d" % (width, height),
                     "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        env = dict(os.environ, TZ=timezone)
        service = Service(executable_path=CHROMEDRIVER, env=env)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(60)
        self.driver.set_script_timeout(30)
        self.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": timezone})
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})

    def open_report(self, path=None, query=""):
        self.driver.get("file://" + os.path.abspath(path or report()) + query)
        self.wait_state({"ready"}, 30)

    def load(self, files, timeout=120):
        """Gives the page's file input the files and waits until they are
        read; returns the page's own reading time in milliseconds."""
        self.driver.find_element(By.ID, "files").send_keys("\n".join(os.path.abspath(f) for f in files))
        self.wait_state({"done"}, timeout)
        return int(self.js("return document.body.dataset.readMs"))

    def wait_state(self, states, timeout):
        deadline = time.monotonic() + timeout
        while True:
            state = self.js("return document.body ? document.body.dataset.state : null")
            if state in states:
                return
            if time.monotonic() > deadline:
                raise TimeoutError("page state %r, waited for %r" % (state, states))
            time.sleep(0.05)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def rows(self, table_id):
        """The cells' text of a table's body, row by row."""
        return self.js("""
            return [...document.getElementById(arguments[0]).tBodies[0].rows]
                .map(r => [...r.cells].map(c => c.textContent));""", table_id)

    def requests(self):
        """Every URL the page asked the network stack for, from the
        DevTools log (performance entries Network.requestWillBeSent)."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
