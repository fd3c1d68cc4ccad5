#!/usr/bin/env python3
"""The release is reproducible: the same source, built in two fresh build
folders of different names, one after the other, gives byte-identical
tandrevo.dll, check program, Windows receiver and zip. And the zip holds what a user needs,
in the form Windows Notepad reads from Windows 7 on.

usage: release_test.py SOURCE_DIR TOOLCHAIN_FILE WORK_DIR
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

SOURCE, TOOLCHAIN, WORK = sys.argv[1:4]
del sys.argv[1:4]
NAME = None  # tandrevo-VERSION-i686, found in the first build


def build(folder):
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["cmake", "-S", SOURCE, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTANDREVO_TESTS=OFF", "-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN],
                   check=True, stdout=subprocess.DEVNULL)
    done = subprocess.run(["cmake", "--build", folder, "--target", "release"], check=True,
                          capture_output=True, text=True)
    return done.stdout


def digests(folder):
    release = os.path.join(folder, "release")
    (zip_name,) = [n for n in os.listdir(release) if n.endswith(".zip")]
    paths = {"tandrevo.dll": os.path.join(folder, "tandrevo.dll"),
             "tandrevo-check.exe": os.path.join(folder, "tandrevo-check.exe"),
             "tandrevo-receiver.exe": os.path.join(folder, "tandrevo-receiver.exe"),
             zip_name: os.path.join(release, zip_name)}
    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    return {k: digest(p) for k, p in paths.items()}


def wait_for_a_later_second(now):
    """Returns once the clock reads a later whole second than `now`: within
    a second of real time; ten are allowed, for a clock stepped back
    meanwhile."""
    deadline = time.monotonic() + 10
    while int(time.time()) <= int(now):
        if time.monotonic() > deadline:
            raise AssertionError("the clock has not reached the second after %d in 10 s" % now)
        time.sleep(0.01)


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        first = os.path.join(WORK, "a")
        second = os.path.join(WORK, "second-build-in-a-longer-folder")
        cls.first_output = build(first)
        wait_for_a_later_second(time.time())  # any time stamp of the build would differ
        build(second)
        cls.first, cls.second = digests(first), digests(second)
        release = os.path.join(first, "release")
        (cls.zip_path,) = [os.path.join(release, n) for n in os.listdir(release) if n.endswith(".zip")]

    def test_two_builds_give_the_same_bytes(self):
        print("\n" + "\n".join("%s %s" % (v, k) for k, v in sorted(self.first.items())))
        self.assertEqual(self.first, self.second)

    def test_the_release_target_prints_the_digest(self):
        (zip_name,) = [k for k in self.first if k.endswith(".zip")]
        self.assertIn(self.first[zip_name], self.first_output)

    def test_the_zip_holds_what_a_user_needs(self):
        with zipfile.ZipFile(self.zip_path) as archive:
            names = archive.namelist()
            top = names[0]
            self.assertEqual(names, [top] + [top + n for n in (
                "tandrevo.dll", "tandrevo-check.exe", "tandrevo-receiver.exe", "tandrevo-samples/plugin.txt",
                "tandrevo-samples/character.txt", "install.ja.txt", "install.en.txt", "receivers.ja.txt",
                "receivers.en.txt", "tandrevo-receivers/receive.php", "tandrevo-receivers/receiver.js",
                "tandrevo-receivers/receiver.py", "tandrevo-report.html", "report.ja.png", "report.en.png",
                "CHANGELOG.txt", "CHANGELOG.ja.txt")])
            files = {n[len(top):]: archive.read(n) for n in names if not n.endswith("/")}
            texts = {n: data for n, data in files.items() if not n.endswith((".dll", ".exe", ".html", ".png"))}
        # Extracted or dragged into a voice library folder or over a working
        # install, nothing may replace the library's character.txt or the
        # plugin.txt that names the author's server: at the top level (the
        # package folder, or the zip's root) stand neither.
        top_level = [n[len(top):] for n in names[1:] if "/" not in n[len(top):].rstrip("/")]
        self.assertEqual([n for n in names if not n.startswith(top)], [])
        for clobbering in ("plugin.txt", "character.txt"):
            self.assertNotIn(clobbering, top_level)
        for name, data in texts.items():
            with self.subTest(file=name):
                # CR LF only: Notepad before Windows 10 shows a bare LF as nothing.
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
                self.assertGreater(data.count(b"\r\n"), 0)
        guides = ("install.ja.txt", "install.en.txt", "receivers.ja.txt", "receivers.en.txt")
        for name in guides + ("CHANGELOG.txt", "CHANGELOG.ja.txt"):
            with self.subTest(file=name):
                self.assertTrue(texts[name].startswith(b"\xef\xbb\xbf"))  # UTF-8 that old Notepad knows
                texts[name][3:].decode("utf-8")
        self.assertIn("困ったときは", texts["install.ja.txt"][3:].decode("utf-8"))
        # Both change logs say which commit the zip was built from.
        commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        self.assertTrue(texts["CHANGELOG.txt"][3:].startswith(b"Built from commit %s.\r\n" % commit.encode()))
        self.assertTrue(texts["CHANGELOG.ja.txt"][3:].decode("utf-8").startswith("ビルド元のコミット: " + commit))
        # Each guide points to the other as it is named in the zip.
        self.assertIn(b"(install.en.txt)", texts["install.ja.txt"])
        self.assertIn(b"(install.ja.txt)", texts["install.en.txt"])
        # Every link of every guide leads to a file of the zip, and nothing
        # sends the reader into the source tree.
        for name in guides:
            text = texts[name].decode("utf-8")
            links = re.findall(r"\]\(([^)\s]+)\)", text)
            self.assertGreater(len(links), 0, name)
            for link in links:
                with self.subTest(guide=name, link=link):
                    self.assertIn(link, files)
            for source_only in (".md", "docs/"):
                self.assertNotIn(source_only + ")", text, name)
            self.assertNotIn("tools/receiver/", text, name)
        self.assertIn("tandrevo-receivers/", texts["receivers.en.txt"].decode("utf-8"))
        # The receivers as the source has them, line ends aside and their
        # version line saying the release's, and no mark before PHP's
        # opening tag.
        version = os.path.basename(self.zip_path)[len("tandrevo-"):-len("-i686.zip")]
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        version_lines = {"receive.php": b"const TANDREVO_VERSION = '%s';", "receiver.js": b"const VERSION = '%s';",
                         "receiver.py": b'VERSION = "%s"'}
        for script, version_line in version_lines.items():
            with open(os.path.join(SOURCE, "tools", "receiver", script), "rb") as f:
                source = f.read()
            self.assertEqual(source.count(version_line % b"source"), 1, script)
            self.assertEqual(texts["tandrevo-receivers/" + script].replace(b"\r\n", b"\n"),
                             source.replace(version_line % b"source", version_line % version.encode()))
        self.assertTrue(texts["tandrevo-receivers/receive.php"].startswith(b"<?php"))
        # The report as its sources assemble to, to the byte (its policy
        # hashes its own script), and the guides name it as the zip does.
        page = os.path.join(WORK, "tandrevo-report.html")
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "report", "assemble.py"), page, version],
                       check=True, stdout=subprocess.DEVNULL)
        with open(page, "rb") as f:
            self.assertEqual(files["tandrevo-report.html"], f.read())
        self.assertIn(b'<footer class="muted" id="version">Tandrevo %s</footer>' % version.encode(),
                      files["tandrevo-report.html"])
        for name in guides:
            self.assertIn(b"tandrevo-report.html", texts[name], name)
            self.assertIn(b".png)", texts[name], name)
        # The sample character.txt is Shift-JIS, as voice libraries ship it.
        self.assertFalse(texts["tandrevo-samples/character.txt"].startswith(b"\xef\xbb\xbf"))
        self.assertIn("name=サンプル音声\r\n", texts["tandrevo-samples/character.txt"].decode("cp932"))
        self.assertIn(b"server=127.0.0.1\r\n", texts["tandrevo-samples/plugin.txt"])
        # The receiver in the zip is the one built.
        with open(os.path.join(WORK, "a", "tandrevo-receiver.exe"), "rb") as f:
            self.assertEqual(files["tandrevo-receiver.exe"], f.read())


if __name__ == "__main__":
    unittest.main()
