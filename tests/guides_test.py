#!/usr/bin/env python3
"""The two installation guides say the same: every message the module can
show (as written in its source) and every error code it has been seen to
report appear in both, in their troubleshooting sections. What the
receivers guides say of the receivers' reasons, options, settings and log
names is what their code has, and their queries give the report's counts."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
GUIDES = {"en": "docs/install.md", "ja": "docs/install.ja.md"}
RECEIVER_GUIDES = {"en": "docs/receivers.md", "ja": "docs/receivers.ja.md"}
# Codes the module has been seen to report, on Windows and under Wine, and
# 12039, which Windows may report for a redirect from http to https.
CODES = ["12002", "12007", "12029", "12030", "12031", "12039", "12045", "12150", "10060"]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def module_messages():
    source = read("exchange/form_post.cpp") + read("exchange/message.cpp")
    texts = re.findall(r'const wchar_t k\w+\[\] = L"([^"]*)";', source)
    texts.append(re.search(r'L"(Err code) %d"', source).group(1))
    return texts


def troubleshooting(text):
    # From the troubleshooting heading to the next section.
    match = re.search(r"^## \d+\. (Troubleshooting|困ったときは)\n(.*?)(?=^## )", text, re.S | re.M)
    assert match, "no troubleshooting section"
    return match.group(2)


class GuidesTest(unittest.TestCase):
    def test_the_module_has_the_messages_we_expect(self):
        # Guards the parsing below: a renamed constant must not make the
        # other checks vacuous.
        self.assertGreaterEqual(len(module_messages()), 9)
        self.assertIn("HttpSendRequest失敗", module_messages())

    def test_every_message_and_code_is_in_both_guides(self):
        for lang, path in GUIDES.items():
            section = troubleshooting(read(path))
            for message in module_messages():
                with self.subTest(guide=lang, message=message):
                    self.assertIn("| " + message + " |", section)
            for code in CODES:
                with self.subTest(guide=lang, code=code):
                    self.assertRegex(section, r"\| %s \|" % code)

    def test_the_guides_have_the_same_sections_and_examples(self):
        shapes = {}
        for lang, path in GUIDES.items():
            text = read(path)
            shapes[lang] = {
                "sections": re.findall(r"^## (\d+)\.", text, re.M),
                "table rows": len(re.findall(r"^\|", text, re.M)),
                "keys": sorted(set(re.findall(r"`(server|url|port|name|&H)`", text))),
            }
        self.assertEqual(shapes["en"], shapes["ja"])


    def test_the_folder_path_limit_is_the_codes(self):
        # The longest folder whose character.txt path still fits the
        # module's path buffer (its size with the terminator).
        source = read("entry/request.cpp")
        self.assertIn("constexpr DWORD kPathSize = MAX_PATH;", source)
        limit = 260 - 1 - len("\\character.txt")
        self.assertEqual(limit, 245)
        self.assertIn("the folder's full path is at most %d bytes" % limit, read(GUIDES["en"]))
        self.assertIn("フォルダーのフルパスが %d バイト以内か" % limit, read(GUIDES["ja"]))
        for lang, path in GUIDES.items():
            self.assertNotIn(" 246 バイト以内" if lang == "ja" else "at most 246", read(path))


class ReceiversGuidesTest(unittest.TestCase):
    def receivers(self):
        code = {name: read("tools/receiver/" + name) for name in ("receive.php", "receiver.js", "receiver.py")}
        code["tandrevo-receiver.exe"] = "".join(read("tools/receiver/windows/" + name) for name in (
            "form_record.cpp", "http_exchange.cpp", "log_rules.cpp", "month_log.cpp", "receiver_main.cpp"))
        return code

    def test_every_reason_quoted_is_one_every_receiver_gives(self):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        given = {result for _, _, _, result, _ in contract.CASES if result}
        for lang, path in RECEIVER_GUIDES.items():
            guide = read(path)
            quoted = re.findall(r"`(?:X-Tandrevo: )?(not logged: [^`…]+)`", guide)
            quoted += [r for r in ("not logged: " + q for q in re.findall(r"`([a-z][^`]*)`", guide)) if r in given]
            self.assertGreater(len(quoted), 8, lang)
            for reason in quoted:
                # The limits' reasons carry their numbers: the text around them.
                pieces = [p for p in re.split(r"[0-9]+", reason[len("not logged: "):]) if len(p.strip()) > 2]
                with self.subTest(guide=lang, reason=reason):
                    self.assertTrue(reason in given or all(all(p in code for p in pieces)
                                                           for code in self.receivers().values()))

    def test_the_options_and_settings_named_are_the_receivers(self):
        code = self.receivers()

        def takes(option):
            """Whether both stand-alone receivers take `option` (receiver.js
            names its options without the dashes; --path is its own), or
            the Windows receiver does (--port and --host are its own)."""
            in_js = "'%s'" % option[2:] in code["receiver.js"] or "%s:" % option[2:] in code["receiver.js"]
            in_exe = 'L"%s"' % option in code["tandrevo-receiver.exe"]
            return (in_js and (option == "--path" or '"%s"' % option in code["receiver.py"])) or \
                option in ("--port", "--host") and in_exe

        settings = re.findall(r"^const (TANDREVO_(?:[A-Z_]+_MB|KEEP_MONTHS) = \d+);$", code["receive.php"], re.M)
        self.assertEqual(len(settings), 4)
        # Options of other programs the guides' commands use.
        others = {"--now", "--data", "--system", "--home-dir", "--shell", "--nginx", "--vacuum-time"}
        for lang, path in RECEIVER_GUIDES.items():
            guide = read(path)
            for option in ["--month-limit-mb", "--total-limit-mb", "--min-free-mb", "--keep-months"]:
                with self.subTest(guide=lang, option=option):
                    self.assertTrue(takes(option))
                    self.assertIn('L"%s"' % option, code["tandrevo-receiver.exe"])
                    self.assertIn("`%s " % option, guide)
            for option in set(re.findall(r"(--[a-z]+(?:-[a-z]+)*)", guide)) - others:
                with self.subTest(guide=lang, option=option):
                    self.assertTrue(takes(option), option)
            for setting in settings:
                with self.subTest(guide=lang, setting=setting):
                    self.assertIn("`const %s;`" % setting, guide)

    def test_the_logs_names_are_the_receivers(self):
        php = read("tools/receiver/receive.php")
        self.assertIn("TANDREVO_DATA . '/log-' . $secret . '-' . $month . '.jsonl'", php)
        self.assertIn("bin2hex(random_bytes(16))", php)  # 32 hex digits
        for lang, path in RECEIVER_GUIDES.items():
            guide = read(path)
            with self.subTest(guide=lang):
                self.assertRegex(guide, r"`tandrevo-data/log-<(32 random hex digits|ランダムな 16 進 32 桁)>-2026-12\.jsonl`")
                self.assertNotRegex(guide, r"log-<[^>]*32[^>]*>\.jsonl` という名前でログ|as `log-<32 random hex digits>\.jsonl`")

    def test_the_queries_give_the_reports_top_samples(self):
        log = "".join(json.dumps({"time": "2026-12-14T17:33:0%d.000Z" % (i % 10), "path": "/tandrevo",
                                  "function": "getfrqdata", "name": "声", "filename": name, "tone": 60},
                                 ensure_ascii=False, separators=(",", ":")) + "\n"
                      for i, name in enumerate(["あ.wav"] * 5 + ['い, "q".wav'] * 3 + ["a|b.wav"] * 3 + ["う.wav"]))
        want = sorted(collections.Counter(json.loads(l)["filename"] for l in log.splitlines()).items(),
                      key=lambda kv: (-kv[1], kv[0]))
        texts = {lang: read(path) for lang, path in RECEIVER_GUIDES.items()}
        blocks = {lang: (re.search(r"^    sqlite3 tandrevo.db <<'END'\n.*?^    END$", t, re.M | re.S).group(0),
                         re.search(r"^    jq -s .*$", t, re.M).group(0)) for lang, t in texts.items()}
        self.assertEqual(blocks["en"], blocks["ja"])
        for tool, block in zip(("sqlite3", "jq"), blocks["en"]):
            with self.subTest(tool=tool):
                if shutil.which(tool) is None:
                    self.skipTest("%s is not installed (tools/setup-debian.sh installs it)" % tool)
                with tempfile.TemporaryDirectory() as folder:
                    with open(os.path.join(folder, "log-2026-12.jsonl"), "w", encoding="utf-8") as f:
                        f.write(log)
                    done = subprocess.run(["sh", "-c", "\n".join(line[4:] for line in block.splitlines())],
                                          cwd=folder, capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    got = [line.rsplit(" | ", 1) for line in done.stdout.decode("utf-8").splitlines()]
                    # Ties of the same count in the order of their text's bytes, as SQLite and jq sort.
                    self.assertEqual(sorted((int(n), t) for t, n in got), sorted((n, t) for t, n in want))
                    self.assertEqual([int(n) for _, n in got], [n for _, n in want])


if __name__ == "__main__":
    unittest.main()
