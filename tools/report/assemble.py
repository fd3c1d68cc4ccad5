#!/usr/bin/env python3
"""Assembles the report, tandrevo-report.html, from its sources beside this
script into one self-contained page: the page's frame (page.html), with its
style and its script put in from the files its <style data-from="..."> and
<script data-from="..."> name, and its Content-Security-Policy naming that
one script and that one style by their SHA-256, so that the browser runs no
other script and applies no other style. The same sources give the same
bytes, whatever line ends a checkout gave them.

usage: assemble.py OUT_FILE [VERSION]
(VERSION: the release's, in the page's footer in place of "source")
"""
import base64
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = "page.html"
PUT_IN = re.compile(r'<(style|script) data-from="([^"]+)"></\1>')


def source(folder, name):
    """A source file's text with LF line ends and a last line end; raises
    OSError when it cannot be read."""
    with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
        text = f.read().replace("\r\n", "\n")
    return text if text.endswith("\n") else text + "\n"


def digest(text):
    """The policy's name of a script or style: 'sha256-' and its digest in base64."""
    return "sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")


FOOTER = '<footer class="muted" id="version">Tandrevo source</footer>'


def page(folder=HERE, version=None):
    """Returns the assembled page as text, its footer naming `version`
    (None: as the source has it); raises ValueError when the frame does not
    put in exactly one style and one script, when a source would end its
    element early, when the policy has no place for each hash, or when
    there is no footer for the version."""
    put_in = {"style": [], "script": []}

    def fill(match):
        tag = match.group(1)
        text = "\n" + "".join(source(folder, name) for name in match.group(2).split())
        if re.search(r"</%s" % tag, text, re.I):
            raise ValueError("%s would close the <%s> early" % (match.group(2), tag))
        put_in[tag].append(text)
        return "<%s>%s</%s>" % (tag, text, tag)

    html = PUT_IN.sub(fill, source(folder, FRAME))
    if len(put_in["style"]) != 1 or len(put_in["script"]) != 1:
        raise ValueError("%s must put in one style and one script, not %d and %d"
                         % (FRAME, len(put_in["style"]), len(put_in["script"])))
    if len(re.findall(r"<(?:script|style)\b", html, re.I)) != 2:
        raise ValueError("%s has a script or style of its own, which the policy would refuse" % FRAME)
    for tag, kind in (("script", "script-src"), ("style", "style-src")):
        html, n = re.subn(r"%s 'sha256-'" % kind, "%s '%s'" % (kind, digest(put_in[tag][0])), html)
        if n != 1:
            raise ValueError("the policy in %s must have one %s 'sha256-' to fill" % (FRAME, kind))
    if html.count(FOOTER) != 1:
        raise ValueError("%s must have one footer for the version: %s" % (FRAME, FOOTER))
    if version is not None:
        html = html.replace(FOOTER, FOOTER.replace(">Tandrevo source<", ">Tandrevo %s<" % version))
    return html


def write(path, folder=HERE, version=None):
    """Writes the assembled page to `path`, whole or not at all; raises
    OSError or ValueError (see page) when it cannot."""
    html = page(folder, version)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".new", "w", encoding="utf-8", newline="") as f:
        f.write(html)
    os.replace(path + ".new", path)


def main(argv):
    if len(argv) not in (1, 2) or argv[0].startswith("-"):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    try:
        write(argv[0], version=argv[1] if len(argv) == 2 else None)
    except (OSError, ValueError) as error:
        print("assemble: %s" % error, file=sys.stderr)
        return 1
    print("assemble: %s" % argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
