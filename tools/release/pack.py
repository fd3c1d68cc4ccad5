#!/usr/bin/env python3
"""Packs the release zip byte for byte the same from the same commit:
fixed entry order, entry times from the commit, fixed attributes. Text
files are written as Windows Notepad reads them from Windows 7 on: CR LF
line ends, and the guides in UTF-8 with a byte-order mark (without one, old
Notepad takes UTF-8 for the ANSI code page).

usage: pack.py --source DIR --out DIR --name NAME --version VERSION --epoch SECONDS --dll DLL --check EXE
               --receiver EXE
Prints the SHA-256 of the zip and of each binary, and writes NAME.zip.sha256.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import zipfile


SAMPLES = "tandrevo-samples"


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def with_bom(data):
    return data if data.startswith(b"\xef\xbb\xbf") else b"\xef\xbb\xbf" + data


def read(path):
    with open(path, "rb") as f:
        return f.read()


RECEIVERS = "tandrevo-receivers"

# The guides name each other and the receivers by their places in the
# source; in the zip they are the .txt files and the folder beside them.
ZIP_NAMES = [
    (b"install.ja.md", b"install.ja.txt"),
    (b"install.md", b"install.en.txt"),
    (b"receivers.ja.md", b"receivers.ja.txt"),
    (b"receivers.md", b"receivers.en.txt"),
    (b"tools/receiver/", RECEIVERS.encode() + b"/"),
]


def zip_links(data):
    for source_name, zip_name in ZIP_NAMES:
        data = data.replace(source_name, zip_name)
    return data


def built_from(source):
    """The commit the source tree is at, or "unknown" outside a git checkout."""
    done = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


# Where each receiver says its version: "source" in the source tree, the
# release's in the zip.
VERSION_LINES = {
    "receive.php": b"const TANDREVO_VERSION = 'source';",
    "receiver.js": b"const VERSION = 'source';",
    "receiver.py": b'VERSION = "source"',
}


def stamped(name, data, version):
    """The receiver `name` with the release's version in its one version
    line; raises ValueError when it has not exactly one."""
    line = VERSION_LINES[name]
    if data.count(line) != 1:
        raise ValueError("%s must have the line %r once" % (name, line.decode()))
    return data.replace(line, line.replace(b"source", version.encode()))


def report_page(source, version):
    """tandrevo-report.html as the source's own assembler makes it from the
    report's sources, its footer naming `version`; raises
    CalledProcessError when they do not assemble."""
    with tempfile.TemporaryDirectory(prefix="tandrevo-pack-") as folder:
        page = os.path.join(folder, "tandrevo-report.html")
        subprocess.run([sys.executable, os.path.join(source, "tools", "report", "assemble.py"), page, version],
                       check=True, stdout=subprocess.DEVNULL)
        return read(page)


def change_log(source, name, first_line):
    """A change log as the zip holds it, saying first which commit it was built from."""
    return with_bom(crlf(first_line.encode() + b"\n\n" + read(os.path.join(source, name))))


def entries(source, version, dll, check, receiver):
    docs = os.path.join(source, "docs")
    commit = built_from(source)
    receivers = os.path.join(source, "tools", "receiver")
    # (name in the zip, bytes), in the order a user meets them.
    return [
        ("tandrevo.dll", read(dll)),
        ("tandrevo-check.exe", read(check)),
        # Started on the author's own PC, it logs beside itself: in the
        # package's folder, never over anything the package holds.
        ("tandrevo-receiver.exe", read(receiver)),
        # The samples sit in a folder of their own: a user who extracts or
        # drags the whole package into a voice library folder, or over a
        # working install, must not replace the library's character.txt or
        # the plugin.txt that names their server.
        (SAMPLES + "/plugin.txt", crlf(read(os.path.join(docs, "samples", "plugin.txt")))),
        # Shift-JIS, as voice libraries ship it: kept byte for byte.
        (SAMPLES + "/character.txt", crlf(read(os.path.join(docs, "samples", "character.txt")))),
        ("install.ja.txt", with_bom(crlf(zip_links(read(os.path.join(docs, "install.ja.md")))))),
        ("install.en.txt", with_bom(crlf(zip_links(read(os.path.join(docs, "install.md")))))),
        ("receivers.ja.txt", with_bom(crlf(zip_links(read(os.path.join(docs, "receivers.ja.md")))))),
        ("receivers.en.txt", with_bom(crlf(zip_links(read(os.path.join(docs, "receivers.md")))))),
        # The receivers as uploaded to a server: CR LF reads in Notepad and
        # runs the same in PHP, Node.js and Python; no byte-order mark, which
        # PHP would send before its headers.
        *[(RECEIVERS + "/" + name, crlf(stamped(name, read(os.path.join(receivers, name)), version)))
          for name in ("receive.php", "receiver.js", "receiver.py")],
        # As assembled, byte for byte: the page's security policy names its
        # script and style by their hashes, which any change of line ends
        # would break.
        ("tandrevo-report.html", report_page(source, version)),
        ("report.ja.png", read(os.path.join(docs, "report.ja.png"))),
        ("report.en.png", read(os.path.join(docs, "report.en.png"))),
        ("CHANGELOG.txt", change_log(source, "CHANGELOG.md", "Built from commit %s." % commit)),
        ("CHANGELOG.ja.txt", change_log(source, "CHANGELOG.ja.md", "ビルド元のコミット: %s" % commit)),
    ]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--out", "--name", "--version", "--epoch", "--dll", "--check", "--receiver"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    epoch = max(int(args.epoch), 315532800)  # zip times start in 1980
    stamp = time.gmtime(epoch)[:6]
    os.makedirs(args.out, exist_ok=True)
    zip_path = os.path.join(args.out, args.name + ".zip")
    with zipfile.ZipFile(zip_path + ".part", "w") as archive:
        folder = zipfile.ZipInfo(args.name + "/", date_time=stamp)
        folder.create_system = 0  # MS-DOS: no Unix modes that differ between machines
        folder.external_attr = 0x10
        archive.writestr(folder, b"")
        for name, data in entries(args.source, args.version, args.dll, args.check, args.receiver):
            info = zipfile.ZipInfo(args.name + "/" + name, date_time=stamp)
            info.create_system = 0
            info.external_attr = 0x20  # archive bit only
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(zip_path + ".part", zip_path)
    digest = hashlib.sha256(read(zip_path)).hexdigest()
    with open(zip_path + ".sha256", "w", newline="\n") as f:
        f.write("%s  %s.zip\n" % (digest, args.name))
    print("release: %s" % zip_path)
    for label, path in (("tandrevo.dll", args.dll), ("tandrevo-check.exe", args.check),
                        ("tandrevo-receiver.exe", args.receiver)):
        print("sha256 %-21s %s" % (label, hashlib.sha256(read(path)).hexdigest()))
    print("sha256 %-21s %s" % (args.name + ".zip", digest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
