#!/usr/bin/env python3
"""Assembles the report, tandrevo-report.html, from its sources beside this
script into one self-contained page: the page's frame (page.html), with its
style and its script put in from the files its <style data-from="..."> and
<script data-from="..."> name, and its Content-Security-Policy naming that
one script and that one style by their SHA-256, so that the browser runs no
other script and applies no other style. The same sources give the same
bytes, whatever line ends a checkout gave them.

A C source among a script's (usual-lines.c) is built to WebAssembly with
clang and wasm-ld (Debian's clang and lld) and put in as a constant of its
module's bytes in base64, USUAL_LINES_WASM, for the script to run.

usage: assemble.py OUT_FILE [VERSION]
       assemble.py --wasm OUT_FILE [FOLDER]   (the WebAssembly module alone, of
                                             FOLDER's usual-lines.c: for tests)
(VERSION: the release's, in the page's footer in place of "source")
"""
import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = "page.html"
PUT_IN = re.compile(r'<(style|script) data-from="([^"]+)"></\1>')


def source(folder, name):
    """A source file's text with LF line ends and a last line end; raises
    OSError when it cannot be read."""
    with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
        text = f.read().replace("\r\n", "\n")
    return text if text.endswith("\n") else text + "\n"


# Without a C library (the page has none to link against); bulk memory so
# that copies and fills are WebAssembly's own; SIMD for the byte searches; every export named in the
# source; no entry point, as a library's.
WASM_FLAGS = ["--target=wasm32", "-O2", "-mbulk-memory", "-msimd128", "-nostdlib", "-Wall", "-Werror",
              "-Wl,--no-entry", "-Wl,--strip-all"]


def wasm(folder, name):
    """The WebAssembly module built from the C source `name` in `folder`, as
    bytes; raises OSError when clang cannot be run, ValueError when the
    source does not build."""
    with tempfile.TemporaryDirectory(prefix="tandrevo-wasm-") as scratch:
        out = os.path.join(scratch, "module.wasm")
        try:
            built = subprocess.run(["clang"] + WASM_FLAGS + ["-o", out, os.path.join(folder, name)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        except OSError as error:
            raise OSError("clang is needed to build %s (Debian: apt-get install clang lld): %s" % (name, error))
        if built.returncode != 0:
            raise ValueError("%s did not build:\n%s" % (name, built.stdout))
        with open(out, "rb") as f:
            return f.read()


def script_part(folder, name):
    """A script's source as it is put in: a script's text as it stands, a C
    source as the constant of its module (see wasm)."""
    if not name.endswith(".c"):
        return source(folder, name)
    constant = re.sub(r"\W", "_", os.path.splitext(name)[0]).upper() + "_WASM"
    return '// %s, built to WebAssembly by assemble.py\nconst %s = "%s";\n' % (
        name, constant, base64.b64encode(wasm(folder, name)).decode("ascii"))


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
        part = script_part if tag == "script" else source
        text = "\n" + "".join(part(folder, name) for name in match.group(2).split())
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
    usage = __doc__.strip().splitlines()[-4:]
    if len(argv) in (2, 3) and argv[0] == "--wasm":
        try:
            module = wasm(argv[2] if len(argv) == 3 else HERE, "usual-lines.c")
            with open(argv[1] + ".new", "wb") as f:
                f.write(module)
            os.replace(argv[1] + ".new", argv[1])
        except (OSError, ValueError) as error:
            print("assemble: %s" % error, file=sys.stderr)
            return 1
        print("assemble: %s" % argv[1])
        return 0
    if len(argv) not in (1, 2) or argv[0].startswith("-"):
        print("\n".join(usage), file=sys.stderr)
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
