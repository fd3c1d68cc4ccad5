#!/usr/bin/env python3
"""hostsim under Wine: its load errors, and a real call of the DLL that the
sample receiver decodes.

usage: hostsim_test.py EMULATOR... -- HOSTSIM_EXE TANDREVO_DLL NO_EXPORTS_DLL
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import io

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "receiver"))
import receiver  # noqa: E402

split = sys.argv.index("--")
EMULATOR = sys.argv[1:split]
HOSTSIM, TANDREVO_DLL, NO_EXPORTS_DLL = sys.argv[split + 1:split + 4]
del sys.argv[1:split + 4]


def run_hostsim(*args, env=None):
    done = subprocess.run(EMULATOR + [HOSTSIM] + list(args), capture_output=True, timeout=120,
                          env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def win(path):
    return "Z:" + path.replace("/", "\\")


class HostsimLoadErrors(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="hostsim-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_exit_codes_and_messages(self):
        shutil.copy(NO_EXPORTS_DLL, os.path.join(self.folder, "tandrevo.dll"))
        cases = [
            ((win(self.folder + "/missing"), "getfrqdata", "a.wav", "60"), 3, "cannot load the plugin DLL"),
            ((win(self.folder), "getfrqdata", "a.wav", "60"), 4, "has no export named getfrqdata"),
            ((win(self.folder), "getpcmdata", "a.wav", "60", "--ordinal"), 4, "no export with ordinal 2"),
            ((win(self.folder), "getpcmdata", "a.wav", "60", "--dll", "other.dll"), 3, "other.dll"),
            ((win(self.folder), "getwavdata", "a.wav", "60"), 2, "FUNCTION must be"),
            ((win(self.folder), "getfrqdata", "a.wav", "sixty"), 2, "TONE must be"),
            ((win(self.folder),), 2, "usage"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                rc, _, err = run_hostsim(*args)
                self.assertEqual(rc, code, err)
                self.assertIn(message, err)


class HostsimCallsTheModule(unittest.TestCase):
    def test_calls_reach_the_receiver_decoded(self):
        out = io.StringIO()
        folder = tempfile.mkdtemp(prefix="hostsim-")
        server = receiver.Receiver(("127.0.0.1", 0), os.path.join(folder, "log.jsonl"), out=out)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            shutil.copy(TANDREVO_DLL, os.path.join(folder, "tandrevo.dll"))
            with open(os.path.join(folder, "plugin.txt"), "wb") as f:
                f.write(b"server=127.0.0.1\r\nurl=/demo\r\nport=%d\r\n" % server.server_address[1])
            with open(os.path.join(folder, "character.txt"), "wb") as f:
                f.write("name=サンプル音声\r\n".encode("cp932"))
            japanese = {"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"}
            rc, stdout, err = run_hostsim(win(folder), "getfrqdata", "あ i.wav", "60", "--repeat", "2",
                                          env=japanese)
            self.assertEqual(rc, 0, err)
            self.assertEqual(stdout.count("returned 0"), 2, stdout)
            rc, stdout, err = run_hostsim(win(folder), "getpcmdata", "b.wav", "-1", "--ordinal", env=japanese)
            self.assertEqual(rc, 0, err)
            self.assertIn("getpcmdata (by ordinal)", stdout)
        finally:
            server.shutdown()
            server.server_close()
            shutil.rmtree(folder)
        lines = out.getvalue().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[0].endswith("/demo function=getfrqdata name='サンプル音声' filename='あ i.wav' tone=60"),
                        lines[0])
        self.assertTrue(lines[2].endswith("/demo function=getpcmdata name='サンプル音声' filename='b.wav' tone=-1"),
                        lines[2])


if __name__ == "__main__":
    unittest.main()
