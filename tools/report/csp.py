#!/usr/bin/env python3
"""Keeps the report's Content-Security-Policy naming its own script and style
by their SHA-256: the browser runs no other script and applies no other
style, so the hashes must follow every edit of either.
usage: csp.py [--check] [FILE]   (default: tandrevo-report.html beside this script)
With --check nothing is written; the exit code is 1 when the hashes are stale.
"""
import base64
import hashlib
import os
import re
import sys

DEFAULT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tandrevo-report.html")


def digest(text):
    return "sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")


def current(html):
    """Returns the page with its policy naming the hashes of its one script and
    one style; raises ValueError when the page has not exactly one of each."""
    scripts = re.findall(r"<script>(.*?)</script>", html, re.S)
    styles = re.findall(r"<style>(.*?)</style>", html, re.S)
    if len(scripts) != 1 or len(styles) != 1:
        raise ValueError("expected one <script> and one <style>, found %d and %d" % (len(scripts), len(styles)))
    html, n = re.subn(r"script-src 'sha256-[A-Za-z0-9+/=]*'", "script-src '%s'" % digest(scripts[0]), html)
    html, m = re.subn(r"style-src 'sha256-[A-Za-z0-9+/=]*'", "style-src '%s'" % digest(styles[0]), html)
    if n != 1 or m != 1:
        raise ValueError("the policy must name one script-src and one style-src hash")
    return html


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"] or [DEFAULT]
    with open(paths[0], encoding="utf-8", newline="") as f:
        html = f.read()
    fresh = current(html)
    if fresh == html:
        print("csp: hashes are current")
        return 0
    if check:
        print("csp: hashes are stale; run tools/report/csp.py", file=sys.stderr)
        return 1
    with open(paths[0], "w", encoding="utf-8", newline="") as f:
        f.write(fresh)
    print("csp: hashes updated")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
