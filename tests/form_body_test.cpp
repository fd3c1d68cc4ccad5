/*
 * Pins UrlEncodeBytes and ComposeFormBody to exact output strings. Chosen inputs sit in a table,
 * and a loop then covers all 256 byte values, so a byte the table lacks is still checked. The
 * composer's test passes "a+i.wav" and expects the plus back unchanged: fields must arrive already
 * encoded.
 */
#include "entry/form_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct EncodeCase {
    std::string bytes;
    std::string encoded;
};

// The entry that begins with a zero byte gives its length, 4, because a string built from the bare
// literal would end at that byte and be empty.
const EncodeCase kEncodeCases[] = {
    {"", ""},
    {"a i.wav", "a+i.wav"},
    {"a&b=c.wav", "a%26b%3Dc.wav"},
    {"~-._", "~-._"},
    {"*+", "%2A%2B"},
    {"'()!%/", "%27%28%29%21%25%2F"},
    {"\xe3\x81\x82.wav", "%E3%81%82.wav"},
    {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
};

TEST(UrlEncodeBytes, Table) {
    for (const EncodeCase& c : kEncodeCases) {
        EXPECT_EQ(UrlEncodeBytes(c.bytes), c.encoded) << "input '" << c.bytes << "'";
    }
}

TEST(UrlEncodeBytes, EveryByteTakesItsOneForm) {
    // The 66 unreserved bytes stay, space is '+', and the other 189 become %XX.
    int kept = 0, plus = 0, escaped = 0;
    for (int b = 0; b < 256; ++b) {
        std::string out = UrlEncodeBytes(std::string(1, static_cast<char>(b)));
        // A literal '+' must come out as %2B; if it were left as it is, it would be counted here
        // too and plus would reach 2.
        if (out == "+") {
            ++plus;
        } else if (out.size() == 1) {
            ++kept;
            EXPECT_EQ(static_cast<unsigned char>(out[0]), b);
        } else {
            ++escaped;
            char expected[4];
            std::snprintf(expected, sizeof expected, "%%%02X", b);
            EXPECT_EQ(out, expected);
        }
    }
    // 26 + 26 letters, 10 digits and 4 marks make 66, and 66 + 1 + 189 = 256.
    EXPECT_EQ(kept, 66);
    EXPECT_EQ(plus, 1);
    EXPECT_EQ(escaped, 189);
}

TEST(ComposeFormBody, FieldsInOrderToneSigned) {
    EXPECT_EQ(ComposeFormBody("getfrqdata", "Sample+Voice", "a+i.wav", 60),
              "function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60");
    EXPECT_EQ(ComposeFormBody("getpcmdata", "", "", -1), "function=getpcmdata&name=&filename=&tone=-1");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int.
    EXPECT_EQ(ComposeFormBody("getpcmdata", "n", "f", -2147483647 - 1),
              "function=getpcmdata&name=n&filename=f&tone=-2147483648");
}

}  // namespace
