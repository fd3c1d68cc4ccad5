/*
 * Checks what SettingFile makes of a file by looking keys up after Read. One table pairs fixture
 * files on disk with the lookups expected of them, and another pairs the text after port= with the
 * number GetInt must return. Each row runs as its own parameterised test. The single tests cover
 * reads added to one object and inputs built in memory, which go through ReadBytes and its scratch
 * file.
 */
#include "setting/setting_file.h"

#include "setting_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string FixturePath(const std::string& name) {
    return std::string(TANDREVO_FIXTURES_DIR) + "/settings/" + name;
}

// Passed as GetString's default, so getting it back means the key was not found. An empty string
// could not show that, because odd_lines.txt has url present with an empty value.
const char kAbsent[] = "<absent>";

struct FileCase {
    const char* fixture;
    // std::string rather than a C string, because the value in nul_inside.txt is three bytes with
    // a NUL in the middle.
    std::vector<std::pair<std::string, std::string>> strings;  // key -> value, kAbsent when unset
    std::vector<std::pair<const char*, int32_t>> ints;         // key -> GetInt(key, 80)
};

// The rows fix the parsing rules. The first = splits a line, so url holds "/a=b". Nothing is
// trimmed: " name " with its spaces is a different key from "name". A CR without an LF after it
// does not end a line, and a byte order mark becomes part of the first key.
const FileCase kFileCases[] = {
    {"basic.txt", {{"server", "example"}, {"url", "/a=b"}}, {{"port", 80}}},
    {"crlf.txt", {{"server", "example"}, {"url", "/voice/get"}, {"name", "x\r"}}, {{"port", 8080}}},
    {"lone_cr.txt", {{"server", "a\rurl=b\r"}, {"url", kAbsent}}, {}},
    {"eof_marker.txt", {{"server", "a"}, {"name", "b"}, {"url", kAbsent}}, {{"port", 80}}},
    {"no_final_lf.txt", {{"server", "a"}, {"name", "last"}}, {}},
    {"bom.txt", {{"server", kAbsent}, {"\xef\xbb\xbfserver", "example"}, {"url", "/x"}}, {}},
    {"spaces.txt", {{"name", kAbsent}, {" name ", " abc"}}, {{"port", 80}, {"\tport\t", 81}}},
    {"odd_lines.txt",
     {{"[voice]", kAbsent}, {"; a", "b"}, {"", "x"}, {"no equals here", kAbsent}, {"url", ""}},
     {}},
    {"duplicates.txt", {{"name", "xyz"}}, {{"port", 1}}},
    {"empty.txt", {{"server", kAbsent}, {"", kAbsent}}, {{"port", 80}}},
    {"blank_lines.txt", {{"server", kAbsent}, {"", kAbsent}}, {{"port", 80}}},
    {"shift_jis.txt", {{"name", "\x89\xb9\x90\xba\x95\x5c"}}, {}},
    {"nul_inside.txt", {{"server", std::string("a\0b", 3)}, {"url", "/x"}}, {}},
    {"does_not_exist.txt", {{"server", kAbsent}}, {{"port", 80}}},
};

class SettingFileFixture : public ::testing::TestWithParam<FileCase> {};

// Read must return 0 for every row, does_not_exist.txt included, so a missing file shows only in
// its absent keys.
TEST_P(SettingFileFixture, YieldsExpectedLookups) {
    const FileCase& c = GetParam();
    SettingFile settings;
    EXPECT_EQ(settings.Read(FixturePath(c.fixture).c_str()), 0);
    for (const auto& [key, value] : c.strings) {
        EXPECT_EQ(settings.GetString(key.c_str(), kAbsent), value) << "key '" << key << "'";
    }
    for (const auto& [key, value] : c.ints) {
        EXPECT_EQ(settings.GetInt(key, 80), value) << "key '" << key << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SettingFileFixture, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) {
                             // Test names may not contain a dot, so the name is cut at the first
                             // one: "crlf.txt" runs as "crlf". Two fixtures that differ only after
                             // the dot would clash.
                             std::string name = info.param.fixture;
                             name = name.substr(0, name.find('.'));
                             return name;
                         });

TEST(SettingFileRead, AddsToWhatIsAlreadyThereAndLaterWins) {
    SettingFile settings;
    settings.Read(FixturePath("basic.txt").c_str());
    settings.Read(FixturePath("duplicates.txt").c_str());
    EXPECT_EQ(settings.GetString("server", ""), "example");
    EXPECT_EQ(settings.GetString("name", ""), "xyz");
    EXPECT_EQ(settings.GetInt("port", 80), 1);
}

TEST(SettingFileRead, MissingFileLeavesEntriesAlone) {
    SettingFile settings;
    settings.Read(FixturePath("basic.txt").c_str());
    settings.Read(FixturePath("does_not_exist.txt").c_str());
    EXPECT_EQ(settings.GetString("server", ""), "example");
}

TEST(SettingFileRead, LinesLongerThanAnyBufferArriveWhole) {
    std::string value(300000, 'v');
    value[70000] = '\r';  // a lone CR deep inside stays
    SettingFile settings = ReadBytes("a=1\r\nlong=" + value + "\r\nz=2\r\n");
    EXPECT_EQ(settings.GetString("long", ""), value);
    EXPECT_EQ(settings.GetString("z", ""), "2");
}

TEST(SettingFileRead, CrLfSplitAcrossReadBuffersIsOneLineEnd) {
    // For any read buffer of these sizes, one of the lines puts its CR on the
    // buffer's last byte and its LF on the next buffer's first.
    for (size_t buffer : {4096u, 8192u, 16384u, 65536u}) {
        // For 4096 the value is 4093 bytes, which puts the CR at offset 4095 and the LF at 4096.
        std::string value(buffer - 3, 'x');  // "k=" + value + CR: the CR is byte buffer-1
        SettingFile settings = ReadBytes("k=" + value + "\r\nnext=1\r\n");
        EXPECT_EQ(settings.GetString("k", ""), value) << "buffer " << buffer;
        EXPECT_EQ(settings.GetString("next", ""), "1") << "buffer " << buffer;
    }
}

struct IntCase {
    const char* text;
    int32_t expected;
};

// Decimal text stops at the first character that does not fit and clamps to the int32_t range, so
// 99999999999 gives 2147483647. Text after &H is hexadecimal and keeps the low 32 bits instead:
// &H100000050 gives 0x50, which is 80, and &HFFFFFFFF gives -1.
const IntCase kIntCases[] = {
    {"8080", 8080},       {"&H1F90", 8080},     {"&hff", 255},      {"&H0x50", 80},
    {"&H-1", -1},         {"&H", 0},            {"&x10", 0},        {"8080 ;web", 8080},
    {"", 0},              {"abc", 0},           {"-1", -1},         {"99999999999", 2147483647},
    {"-99999999999", -2147483647 - 1},          {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},           {"  \t+42", 42},    {"&H 1f", 31},
    {"&H+10", 16},        {"&HFFFFFFFF", -1},   {"&H100000050", 80}, {"&h0x", 0},
    {"&Hzz", 0},          {"H10", 0},           {"&", 0},
};

class GetIntText : public ::testing::TestWithParam<IntCase> {};

TEST_P(GetIntText, ReadsValueAsTheRulesSay) {
    SettingFile settings = ReadBytes(std::string("port=") + GetParam().text + "\n");
    EXPECT_EQ(settings.GetInt("port", 80), GetParam().expected) << "text '" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(Table, GetIntText, ::testing::ValuesIn(kIntCases));

// A key that is present with no text counts as 0, and the default is returned unchanged even at
// the lowest int32_t.
TEST(SettingFileGetInt, DefaultOnlyWhenKeyAbsent) {
    SettingFile settings = ReadBytes("port=\n");
    EXPECT_EQ(settings.GetInt("port", 80), 0);
    EXPECT_EQ(settings.GetInt("other", 80), 80);
    EXPECT_EQ(settings.GetInt("other", -2147483647 - 1), -2147483647 - 1);
}

}  // namespace
