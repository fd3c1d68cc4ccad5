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
import textwrap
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


    def test_both_guides_give_the_folder_path_limit_alike(self):
        # The English guide's longest folder path is what the module's test
        # proves at its edge (module_test, TheGuidesFolderPathLimitHoldsAtItsEdge,
        # reads it from there); the Japanese guide gives it, and the two
        # lengths past it, alike.
        said = {
            "en": r"the folder's full path is at most (\d+) bytes.*?at (\d+) bytes, character\.txt is no longer "
                  r"read.*?from (\d+) bytes the path of tandrevo\.dll itself is too long",
            "ja": r"フォルダーのフルパスが (\d+) バイト以内か.*?(\d+) バイトでは character\.txt が読まれず.*?"
                  r"(\d+) バイトからは tandrevo\.dll 自体のパスが長すぎ",
        }
        numbers = {}
        for lang, pattern in said.items():
            match = re.search(pattern, troubleshooting(read(GUIDES[lang])))
            self.assertTrue(match, lang)
            numbers[lang] = [int(n) for n in match.groups()]
        limit = numbers["en"][0]
        self.assertEqual(numbers, {"en": [limit, limit + 1, limit + 2], "ja": [limit, limit + 1, limit + 2]})


class ReceiversGuidesTest(unittest.TestCase):
    def receivers(self):
        code = {name: read("tools/receiver/" + name) for name in ("receive.php", "receiver.js", "receiver.py")}
        code["tandrevo-receiver.exe"] = "".join(read("tools/receiver/windows/" + name) for name in (
            "form_record.cpp", "http_exchange.cpp", "log_rules.cpp", "month_log.cpp", "form_log.cpp",
            "receiver_options.cpp", "receiver_start.cpp", "line_printer.cpp", "client_connection.cpp",
            "receiver_main.cpp"))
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

    def test_the_monitors_reasons_are_explained_alike_in_both_guides(self):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        monitor_reasons = [r.format("N") for r in contract.LIMIT_REASONS.values()] + [contract.APPEND_FAILED]
        tables = {}
        for lang, path in RECEIVER_GUIDES.items():
            section = re.search(r"^## (Knowing the day it breaks|止まった日に知る)\n(.*?)(?=^## )",
                                read(path), re.S | re.M)
            self.assertTrue(section, lang)
            tables[lang] = re.findall(r"^\| `([^`]+)` \|", section.group(2), re.M)
            for reason in monitor_reasons:
                with self.subTest(guide=lang, reason=reason):
                    self.assertIn(reason, tables[lang])
        self.assertEqual(tables["en"], tables["ja"], "both guides explain the same reasons, in one order")

    def test_the_options_and_settings_named_are_the_receivers(self):
        code = self.receivers()

        def takes(option):
            """Whether both stand-alone receivers take `option` (receiver.js
            names its options without the dashes; --path is its own), or
            the Windows receiver does (--port and --host are its own)."""
            in_js = "'%s'" % option[2:] in code["receiver.js"] or "%s:" % option[2:] in code["receiver.js"]
            in_exe = '"%s"' % option in code["tandrevo-receiver.exe"]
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
                    self.assertIn('"%s"' % option, code["tandrevo-receiver.exe"])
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
                self.assertRegex(guide, r"`tandrevo-data/log-<(32 random hex digits|ランダムな 16 進 32 桁)>-\d{4}-\d\d\.jsonl`")
                self.assertNotRegex(guide, r"log-<[^>]*32[^>]*>\.jsonl` という名前でログ|as `log-<32 random hex digits>\.jsonl`")

    def test_the_queries_give_the_reports_top_samples(self):
        texts = {lang: read(path) for lang, path in RECEIVER_GUIDES.items()}
        blocks = {lang: (re.search(r"^    sqlite3 tandrevo.db <<'END'\n.*?^    END$", t, re.M | re.S).group(0),
                         re.search(r"^    jq -s .*$", t, re.M).group(0)) for lang, t in texts.items()}
        self.assertEqual(blocks["en"], blocks["ja"])
        # The month's file the blocks name: the guides' example month.
        (month,) = set(re.findall(r"\blog-(\d{4}-\d\d)\.jsonl\b", "\n".join(blocks["en"])))
        log = "".join(json.dumps({"time": "%s-14T17:33:0%d.000Z" % (month, i % 10), "path": "/tandrevo",
                                  "function": "getfrqdata", "name": "声", "filename": name, "tone": 60},
                                 ensure_ascii=False, separators=(",", ":")) + "\n"
                      for i, name in enumerate(["あ.wav"] * 5 + ['い, "q".wav'] * 3 + ["a|b.wav"] * 3 + ["う.wav"]))
        want = sorted(collections.Counter(json.loads(l)["filename"] for l in log.splitlines()).items(),
                      key=lambda kv: (-kv[1], kv[0]))
        for tool, block in zip(("sqlite3", "jq"), blocks["en"]):
            with self.subTest(tool=tool):
                if shutil.which(tool) is None:
                    self.skipTest("%s is not installed (tools/setup-debian.sh installs it)" % tool)
                with tempfile.TemporaryDirectory() as folder:
                    with open(os.path.join(folder, "log-%s.jsonl" % month), "w", encoding="utf-8") as f:
                        f.write(log)
                    done = subprocess.run(["sh", "-c", "\n".join(line[4:] for line in block.splitlines())],
                                          cwd=folder, capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    got = [line.rsplit(" | ", 1) for line in done.stdout.decode("utf-8").splitlines()]
                    # Ties of the same count in the order of their text's bytes, as SQLite and jq sort.
                    self.assertEqual(sorted((int(n), t) for t, n in got), sorted((n, t) for t, n in want))
                    self.assertEqual([int(n) for _, n in got], [n for _, n in want])





class BodyLimitTest(unittest.TestCase):
    """Where the guides quote the receivers' body limit, and the nginx
    block they give in front of a receiver, they say the contract's: a
    body over the limit gets 413 from the receiver and from nginx alike."""

    def setUp(self):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        self.contract = contract

    def test_the_limit_quoted_is_the_contracts(self):
        kib = self.contract.MAX_BODY // 1024
        quoted = {"docs/receivers.md": "a body over %d KiB **413**" % kib,
                  "docs/receivers.ja.md": "%d KiB を超える本文には **413**" % kib,
                  "docs/contract.md": "| 413 | `%s` | a body over %d KiB |" % (
                      self.contract.refused(self.contract.BODY_OVER_LIMIT), kib)}
        for path, text in quoted.items():
            with self.subTest(guide=path):
                self.assertIn(text, flat(read(path)))

    def test_every_nginx_block_is_the_contracts(self):
        counts = {}
        for lang, path in RECEIVER_GUIDES.items():
            blocks = [textwrap.dedent(m.group(0)) for m in
                      re.finditer(r"^( +)location = /tandrevo \{\n.*?\n\1\}$", read(path), re.M | re.S)]
            # A block that stands for the one above ("...") says nothing of its own.
            blocks = [block for block in blocks if "proxy_pass" in block]
            counts[lang] = len(blocks)
            for block in blocks:
                with self.subTest(guide=lang, block=block):
                    self.assertEqual(re.sub(r"(?<=proxy_pass http://)[^;]+(?=;)", "BACKEND", block),
                                     self.contract.NGINX_LOCATION)
        self.assertGreaterEqual(counts["en"], 3)
        self.assertEqual(counts["en"], counts["ja"])


class SizePerCallTest(unittest.TestCase):
    """The receivers guides' size of a call in the log, and the day's and
    month's of a library in heavy use, are what a receiver writes: the
    guides' own example record, sent as the plugin sends it to receiver.py,
    measured as it was written (all four write the same bytes)."""

    def test_the_figures_are_a_written_records(self):
        import urllib.parse
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        example = json.loads(re.search(r'^    (\{"time".*\})$', read(RECEIVER_GUIDES["en"]), re.M).group(1))
        form = urllib.parse.urlencode({key: example[key] for key in ("function", "name", "filename", "tone")})
        with tempfile.TemporaryDirectory() as folder:
            code, printed = contract.started_once(
                lambda port: [sys.executable, os.path.join(ROOT, "tools", "receiver", "receiver.py"), str(port),
                              "--log", folder + "/"], form=form.encode(), url=example["path"])
            self.assertIsNone(code, printed)
            (month,) = contract.month_files(folder).values()
            with open(month, "rb") as f:
                (record,) = f.read().splitlines(keepends=True)
        self.assertEqual(json.loads(record), dict(example, time=json.loads(record)["time"]))
        said = {"en": r"adds about (\d+) bytes: a library in heavy use, at ([\d,]+) calls a day, writes about (\d+) MB "
                      r"a day, some (\d+) MB a month",
                "ja": r"約 (\d+) バイト増えます。 ?1 日 (\d+) 万回 ?呼ばれるよく使われる音源なら、1 日に約 (\d+) MB、1 か月に約 "
                      r"(\d+) MB です"}
        for lang, pattern in said.items():
            with self.subTest(guide=lang):
                match = re.search(pattern, flat(read(RECEIVER_GUIDES[lang])))
                self.assertTrue(match)
                size, calls, day, month = (int(n.replace(",", "")) for n in match.groups())
                calls *= 10000 if lang == "ja" else 1
                # "About": within 5 % of what the record and a 31-day month give.
                for figure, measured in ((size, len(record)), (day * 1e6, len(record) * calls),
                                         (month * 1e6, len(record) * calls * 31)):
                    self.assertLessEqual(abs(figure - measured), measured * 0.05, (figure, measured))


def vps_steps(text):
    """The VPS way of a receivers guide: its text, and its commands as
    blocks (lines indented as code, their indent cut off)."""
    section = re.search(r"^## (A VPS|VPS)[^\n]*\n(.*?)(?=^## )", text, re.S | re.M).group(2)
    blocks = [textwrap.dedent(m.group(0)) for m in
              re.finditer(r"(?:^(?: {4}| {7}| {11})\S.*\n(?:\n(?= {4,}\S))?)+", section, re.M)]
    return section, blocks


class VpsStepsTest(unittest.TestCase):
    """The VPS way's commands as an author pastes them: none names a month
    or stands for a user to be written in (those come from the clock, a
    variable or a line that says what to replace), the unit as printed has
    one ExecStart, and its variant is a whole line of its own; where
    systemd is installed, it takes the unit for either receiver. (The
    interop lane's vps_steps_test.py pastes every block on a stand-in of a
    fresh Debian 12 server.)"""

    def test_no_command_names_a_month_or_a_placeholder(self):
        for lang, path in RECEIVER_GUIDES.items():
            _, blocks = vps_steps(read(path))
            self.assertGreater(len(blocks), 10, lang)
            for block in blocks:
                for line in block.splitlines():
                    with self.subTest(guide=lang, line=line):
                        self.assertNotRegex(line, r"\d{4}-\d\d\.jsonl|\bUSER\b|<[a-z ]+>")

    def test_the_unit_has_one_execstart_for_either_receiver(self):
        for lang, path in RECEIVER_GUIDES.items():
            _, blocks = vps_steps(read(path))
            (unit,) = [b for b in blocks if b.startswith("[Unit]")]
            (variant,) = [b for b in blocks if b.startswith("ExecStart=") and "\n" not in b.strip()]
            runs = [b for b in blocks if b.startswith("runuser ")]
            self.assertEqual(len(re.findall(r"^ExecStart=", unit, re.M)), 1, lang)
            units = {"receiver.js": unit,
                     "receiver.py": re.sub(r"^ExecStart=.*$", variant.strip(), unit, flags=re.M)}
            for receiver, text in units.items():
                with self.subTest(guide=lang, receiver=receiver):
                    (start,) = re.findall(r"^ExecStart=(.*)$", text, re.M)
                    self.assertIn(receiver, start)
                    # What step 3 tried by hand is what the unit starts.
                    self.assertIn("runuser -u tandrevo -- " + start, "\n".join(runs))
                    if shutil.which("systemd-analyze") is None:
                        continue
                    with tempfile.TemporaryDirectory() as folder:
                        with open(os.path.join(folder, "tandrevo.service"), "w") as f:
                            f.write(text)
                        done = subprocess.run(["systemd-analyze", "verify", os.path.join(folder, "tandrevo.service")],
                                              capture_output=True, text=True, timeout=60)
                        # Whether the user and the programs are there is this machine's matter, not the unit's.
                        said = [l for l in done.stderr.splitlines()
                                if "tandrevo.service" in l and not re.search(r"not executable|No such file|"
                                                                             r"User=|Failed to resolve user", l)]
                        self.assertEqual(said, [], done.stderr)

    def test_the_months_file_is_found_as_pasted(self):
        """Step 6's look at the log finds this month's file, named by UTC
        as the receivers name it."""
        for lang, path in RECEIVER_GUIDES.items():
            _, blocks = vps_steps(read(path))
            (tail,) = [l for b in blocks for l in b.splitlines() if l.startswith("tail ")]
            with self.subTest(guide=lang), tempfile.TemporaryDirectory() as folder:
                month = subprocess.run(["date", "-u", "+%Y-%m"], capture_output=True, text=True).stdout.strip()
                with open(os.path.join(folder, "log-%s.jsonl" % month), "w") as f:
                    f.write("{}\n" * 3)
                done = subprocess.run(["sh", "-c", tail.replace("/var/lib/tandrevo", folder)], capture_output=True,
                                      text=True, timeout=30, env=dict(os.environ, TZ="Asia/Tokyo"))
                self.assertEqual((done.returncode, done.stdout), (0, "{}\n{}\n"), done.stderr)


def short_way(text):
    # From the short way's heading to section 0.
    match = re.search(r"^## (The short way|近道)\n(.*?)(?=^## 0\.)", text, re.S | re.M)
    assert match, "no short way"
    return match.group(2)


def before_shipping(text):
    # The list that opens section 7.
    match = re.search(r"^## 7\.[^\n]*\n\n\*\*[^\n]*\*\*\n(.*?)\n\n", text, re.S | re.M)
    assert match, "no list before shipping"
    return match.group(1)


def flat(text):
    return re.sub(r"\s+", " ", text)


class OneWordTest(unittest.TestCase):
    """One word for each thing in what a reader sees: the guides, the
    readme sample, the page and the programs' lines. (In English too, the
    host is the singing program, never the server's company.)"""
    # The word used, for each word it replaced.
    WORDS = {
        "常時 HTTPS 化": "常時SSL",
        "常時 SSL 化": "常時SSL",
        "平文": "暗号化なし",
        "手前にある別のサーバー": "前段のサーバー",
        "前に立つサーバー": "前段のサーバー",
        "ホストのサポート": "サーバー会社のサポート",
        "転送しました": "リダイレクトしました",
        "host's support": "the server company's support",
        "host's initial domain": "the server company's initial domain",
    }
    READ = ["docs/install.md", "docs/install.ja.md", "docs/receivers.md", "docs/receivers.ja.md",
            "tools/receiver/receive.php", "tools/check/tandrevo_check.cpp",
            "tools/receiver/windows/receiver_main.cpp", "exchange/message.cpp", "exchange/form_post.cpp"]

    def test_each_thing_has_one_word(self):
        for path in self.READ:
            text = read(path)
            for avoided, word in self.WORDS.items():
                with self.subTest(path=path, word=avoided):
                    self.assertNotIn(avoided, text, "write %s" % word)


class ShortWayTest(unittest.TestCase):
    """The short ways at the top of both install guides and the list before
    shipping say the same in both languages, and what they quote is what
    the programs and the report print."""

    def test_both_guides_have_the_same_ways_steps_and_list(self):
        shapes = {}
        for lang, path in GUIDES.items():
            text = read(path)
            way = short_way(text)
            parts = re.split(r"^\*\*([ABC])\. ", way, flags=re.M)
            shapes[lang] = {
                "ways": parts[1::2],
                "steps": [len(re.findall(r"^\d+\. ", part, re.M)) for part in parts[2::2]],
                "list": len(re.findall(r"^\d+\. ", before_shipping(text), re.M)),
            }
        self.assertEqual(shapes["en"]["ways"], ["A", "B", "C"])
        self.assertGreaterEqual(shapes["en"]["list"], 5)
        self.assertEqual(shapes["en"], shapes["ja"])

    def test_the_readme_sample_is_the_same_in_both_guides(self):
        # Given to the library's users as it stands: both guides give the
        # same text, and it names how long the IP address stays.
        samples = [re.search(r"^> このボイスライブラリは.*?instead\)\.\n", read(path), re.S | re.M).group(0)
                   for path in GUIDES.values()]
        self.assertEqual(samples[0], samples[1])
        self.assertIn("N 日", samples[0])
        self.assertIn("N\n> days", samples[0])

    def test_what_the_short_ways_quote_is_what_the_programs_print(self):
        check = read("tools/check/tandrevo_check.cpp")
        php = read("tools/receiver/receive.php")
        sample = dict(line.split("=", 1) for line in read("docs/samples/plugin.txt").splitlines() if "=" in line)
        vps = re.search(r"^`plugin.txt`:\n\n((?:    .*\n)+)", read(RECEIVER_GUIDES["en"]), re.M).group(1)
        vps_lines = [line.strip() for line in vps.splitlines()]
        # The Windows receiver's window as section 0 shows it, which
        # receiver_program_test holds to what the program prints.
        window = [line[7:] for line in read(GUIDES["en"]).split("\n## 0.")[1].split("\n## 1.")[0].splitlines()
                  if line.startswith("       ")]
        listening = "listening: http://%s:%s/" % (sample["server"], sample["port"])
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        quoted = {
            listening: any(line.endswith(" / " + listening) for line in window),
            "OK: 受信側がフォームを記録しました": 'L"OK: 受信側がフォームを記録しました' in check,
            "このパソコンだけ / THIS PC ONLY": 'L"このパソコンだけ / THIS PC ONLY:' in check,
            "記録: OK": '"記録: OK / the log is writable' in php,
            "self-check: OK": "/ self-check: OK (the answers carry a Content-Length)" in php,
            "NG: リダイレクトされます": '"$tested: NG: リダイレクトされます（' in php,
            "確認できませんでした": '"$tested: 確認できませんでした（' in php,
            "tandrevo-setup-ok-1a2b3c4d": "const TANDREVO_SETUP_PROOF = 'tandrevo-setup-ok';" in php
                                          and "TANDREVO_SETUP_PROOF . '-' . substr(hash_hmac('sha256'," in php,
            "設定: OK": '"設定: OK: $file ' in php,
            "設定: NG": '"設定: NG: $file ' in php,
            # What every receiver answers a form it logged, as the table runs them.
            "X-Tandrevo: " + contract.LOGGED: (200, contract.LOGGED) == contract.CASES[0][2:4],
            "`%s`" % "`, `".join(vps_lines): vps_lines == ["server=voice.example.com", "url=/tandrevo", "port=80"],
        }
        for lang, path in GUIDES.items():
            way = flat(short_way(read(path)))
            for text, printed in quoted.items():
                with self.subTest(guide=lang, quoted=text):
                    self.assertTrue(printed, "no program prints it")
                    self.assertIn(text.replace("`, `", "`、`") if lang == "ja" else text, way)
        self.assertIn("plugin.txt に書く 3 行 / the three lines for plugin.txt", php)
        self.assertIn("the three lines for plugin.txt", flat(short_way(read(GUIDES["en"]))))
        self.assertIn("plugin.txt に書く 3 行", flat(short_way(read(GUIDES["ja"]))))

    def test_the_reports_words_and_the_check_programs_call_are_the_guides(self):
        # The report leaves out the check program's own call: the call it
        # recognises is the one the check program makes with no arguments.
        check = read("tools/check/tandrevo_check.cpp")
        lines = read("tools/report/log-lines.js")
        view = read("tools/report/view.js")
        default_file = re.search(r'argc > 2 \? argv\[2\] : "([^"]+)"', check).group(1)
        default_tone = re.search(r"int tone = (-?\d+);", check).group(1)
        self.assertIn('GetProcAddress(module, "getfrqdata")', check)
        self.assertIn('CHECK_FUNCTION = 1, CHECK_FILE = "%s", CHECK_TONE = %s;' % (default_file, default_tone), lines)
        self.assertIn('const FUNCTIONS = ["getpcmdata", "getfrqdata"];', lines)
        words = {"en": ['pickFolderButton: "Choose the folder"', "showChecks: \"Count the check program's calls too\""],
                 "ja": ['pickFolderButton: "フォルダーを選ぶ"', 'showChecks: "動作確認プログラムの送信も数える"']}
        for lang, path in GUIDES.items():
            report = flat(read(path).split("\n## 9.")[1])
            with self.subTest(guide=lang):
                self.assertIn("`%s` with tone %s (`getfrqdata`)" % (default_file, default_tone) if lang == "en"
                              else "`%s` を トーン %s で求める（`getfrqdata`）" % (default_file, default_tone), report)
                for entry in words[lang]:
                    self.assertIn(entry, view)
                    self.assertIn(entry.split('"', 1)[1].rstrip('"'), report)


class CheckAddressLinesTest(unittest.TestCase):
    """What the install guides quote of the check program's lines about the
    server's addresses is what it prints, every one of them is quoted, and
    the runs shown print them as the program does."""

    def setUp(self):
        check = read("tools/check/tandrevo_check.cpp")
        notes = re.search(r"std::wstring AddressNoteLine\(AddressNote note\) \{(.*?)\n\}", check, re.S).group(1)
        self.notes = {case: "".join(re.findall(r'L"((?:[^"\\]|\\.)*)"', text))
                      for case, text in re.findall(r"case AddressNote::(\w+):\s*return (.*?);\n", notes, re.S)}
        kinds = re.search(r"enum class AddressNote \{(.*?)\};", read("tools/check/address_review.h"), re.S).group(1)
        self.assertEqual(len(self.notes), len(re.findall(r"^    k\w+,", kinds, re.M)))
        self.check = check

    def test_every_note_is_quoted_and_every_quote_is_a_note(self):
        for lang, path in GUIDES.items():
            section = read(path).split("\n## 6.")[1].split("\n## 7.")[0]
            quoted = {line[len("      -> "):] for line in section.splitlines() if line.startswith("      -> ")}
            with self.subTest(guide=lang):
                self.assertEqual(set(self.notes.values()) - quoted, set())
                about_addresses = {line for line in quoted if "IPv6" in line or "IPv4" in line}
                self.assertEqual(about_addresses - set(self.notes.values()), set())

    def test_the_runs_shown_print_the_address_lines_as_the_program_does(self):
        labels = {"server のアドレス / server's addresses: ": r"[0-9a-f.:, ]+ \((IPv4|IPv6|IPv4, IPv6)\)",
                  "IPv4 での接続 / over IPv4: ": r"[0-9.]+: (.*)", "IPv6 での接続 / over IPv6: ": r"[0-9a-f:]+: (.*)"}
        outcomes = re.findall(r'how = L"([^"]+)"', self.check)
        self.assertIn("つながりました / connected", outcomes)
        for label in labels:
            self.assertIn('L"%s"' % label, self.check)
        proxy = "プロキシ経由なので調べていません / not looked up: this PC goes through a proxy"
        self.assertIn('L"%s"' % proxy, self.check)
        for lang, path in GUIDES.items():
            text = read(path)
            shown = [line.strip() for line in text.splitlines()
                     if any(line.strip().startswith(label) for label in labels)]
            with self.subTest(guide=lang):
                self.assertGreaterEqual(len(shown), 5)
                for line in shown:
                    label = next(label for label in labels if line.startswith(label))
                    match = re.fullmatch(labels[label], line[len(label):])
                    self.assertTrue(match, line)
                    if "over IPv" in label:
                        self.assertIn(match.group(1), outcomes)
                self.assertIn(proxy, flat(text))


class ContractPageTest(unittest.TestCase):
    """docs/contract.md says what the contract module holds: every reason
    with its status, the defaults, the line's keys."""

    def setUp(self):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import contract
        self.contract = contract
        self.page = read("docs/contract.md")

    def test_every_reason_and_status_is_the_modules(self):
        rows = set(re.findall(r"^\| (\d{3}) \| `not logged: ([^`]+)` \|", self.page, re.M))
        given = {(str(status), result[len("not logged: "):]) for _, _, status, result, _ in self.contract.CASES
                 if result and result != self.contract.LOGGED}
        # The table names a field as NAME where the module's rows name one.
        named = {(status, re.sub(r": (name|tone|function)$", ": NAME", reason)) for status, reason in given}
        storage = {("507", reason.replace("{}", "N")) for reason in self.contract.LIMIT_REASONS.values()}
        storage.add(("500", self.contract.APPEND_FAILED))
        self.assertEqual(rows, named | storage)
        self.assertIn("| 200 | `logged` |", self.page)
        self.assertIn("| 405 | none |", self.page)

    def test_the_defaults_and_the_keys_are_the_modules(self):
        for key, value in self.contract.DEFAULTS.items():
            with self.subTest(default=key):
                unit = " MiB" if key.endswith("_mb") else ""
                self.assertRegex(self.page, r"\| %s%s \| `TANDREVO_%s` \| `--%s` \|" % (
                    "{:d}".format(value), unit, key.upper(), key.replace("_", "-")))
        line = re.search(r"^    (\{\"time\".*\})$", self.page, re.M).group(1)
        self.assertEqual(tuple(json.loads(line)), self.contract.KEYS)


if __name__ == "__main__":
    unittest.main()
