#!/usr/bin/env python3
"""The two installation guides say the same: every message the module can
show (as written in its source) and every error code it has been seen to
report appear in both, in their troubleshooting sections."""
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
GUIDES = {"en": "docs/install.md", "ja": "docs/install.ja.md"}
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


if __name__ == "__main__":
    unittest.main()
