// The check program's reading of the server's addresses and of the
// connections this PC made over each kind, on the host.
#include <gtest/gtest.h>

#include <string>

#include "address_review.h"

namespace {

// Turns review results into one comparable string, so that a table row can state its expected
// notes as plain text. Each note appends its words and a closing space in list order, so a
// reordered, repeated or extra note changes the string, and an empty list gives "". The first test
// builds findings row by row and compares through this helper; the second checks separately how
// error numbers map to attempts.
std::string Said(const std::vector<AddressNote>& notes) {
    std::string text;
    for (AddressNote note : notes) {
        switch (note) {
            case AddressNote::kIpv4NameOnly: text += "A only "; break;
            case AddressNote::kIpv6NameOnly: text += "AAAA only "; break;
            case AddressNote::kOnlyIpv4Found: text += "A found, no IPv6 here "; break;
            case AddressNote::kOnlyIpv6Found: text += "AAAA found, no IPv4 here "; break;
            case AddressNote::kBothConnected: text += "both connected "; break;
            case AddressNote::kIpv6Failed: text += "IPv6 failed "; break;
            case AddressNote::kIpv4Failed: text += "IPv4 failed "; break;
            case AddressNote::kThisPcTriedIpv4Only: text += "tried IPv4 only "; break;
            case AddressNote::kThisPcTriedIpv6Only: text += "tried IPv6 only "; break;
        }
    }
    // The last space is kept, which is why a non-empty expectation in the table must end in one,
    // as "A only " does.
    return text;
}

TEST(AddressReview, WhatTheAddressesAndTheConnectionsSay) {
    constexpr Attempt kNot = Attempt::kNotTried, kYes = Attempt::kConnected, kRefused = Attempt::kRefused,
                      kSilent = Attempt::kNoAnswer, kNoRoute = Attempt::kNoRoute, kOther = Attempt::kFailed;
    // Rows are filled by position, so a field added or moved here shifts the meaning of every row
    // below.
    const struct {
        const char* what;
        bool literal;
        int ipv4, ipv6;  // how many of each were found
        // These flags tell the rows with one kind of address apart: one A record gives "A only "
        // with both true, but "A found, no IPv6 here " when pc_ipv6 is false.
        bool pc_ipv4, pc_ipv6;
        // With both kinds found, kNoRoute counts even where the flags are true: kRefused with
        // kNoRoute expects "tried IPv4 only ", not "IPv4 failed ".
        Attempt over_ipv4, over_ipv6;
        const char* said;
    } cases[] = {
        {"an address as server", true, 1, 0, true, true, kNot, kNot, ""},
        {"an IPv6 address as server", true, 0, 1, true, false, kNot, kNot, ""},
        {"nothing found", false, 0, 0, true, true, kNot, kNot, ""},
        {"A alone", false, 1, 0, true, true, kNot, kNot, "A only "},
        {"two A records", false, 2, 0, true, true, kNot, kNot, "A only "},
        // A PC without IPv6 may not ask for AAAA records at all.
        {"A alone, seen from a PC without IPv6", false, 1, 0, true, false, kNot, kNot, "A found, no IPv6 here "},
        {"AAAA alone", false, 0, 1, true, true, kNot, kNot, "AAAA only "},
        {"AAAA alone, seen from a PC without IPv4", false, 0, 1, false, true, kNot, kNot,
         "AAAA found, no IPv4 here "},
        {"both answer", false, 1, 1, true, true, kYes, kYes, "both connected "},
        // The site: its block listens on IPv4 alone.
        {"IPv6 refused", false, 1, 1, true, true, kYes, kRefused, "IPv6 failed "},
        {"IPv6 silent", false, 1, 1, true, true, kYes, kSilent, "IPv6 failed "},
        {"IPv6 fails otherwise", false, 1, 1, true, true, kYes, kOther, "IPv6 failed "},
        {"IPv4 refused", false, 2, 1, true, true, kRefused, kYes, "IPv4 failed "},
        // This PC has no IPv6: the attempt fails at once, and says nothing of the server.
        {"no IPv6 here", false, 1, 1, true, false, kYes, kNoRoute, "tried IPv4 only "},
        {"no IPv6 route, and IPv4 refused", false, 1, 1, true, true, kRefused, kNoRoute, "tried IPv4 only "},
        {"no IPv4 here", false, 1, 1, false, true, kNoRoute, kYes, "tried IPv6 only "},
        // Neither: the plugin's call has said what is wrong.
        {"neither connects", false, 1, 1, true, true, kRefused, kSilent, ""},
        {"no route either way", false, 1, 1, false, false, kNoRoute, kNoRoute, ""},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so nothing set by one case reaches the next.
        AddressFindings findings;
        findings.literal = c.literal;
        // Count and value: 2 stores the same address twice, 0 leaves the list empty.
        findings.ipv4.assign(c.ipv4, "192.0.2.1");
        findings.ipv6.assign(c.ipv6, "2001:db8::1");
        findings.pc_has_ipv4 = c.pc_ipv4;
        findings.pc_has_ipv6 = c.pc_ipv6;
        findings.over_ipv4 = c.over_ipv4;
        findings.over_ipv6 = c.over_ipv6;
        EXPECT_EQ(Said(ReviewAddresses(findings)), c.said) << c.what;
    }
}

// Five different codes must all give kNoRoute, while 10054 and -1 fall to kFailed.
TEST(AddressReview, WinsockErrorsAsAttempts) {
    const struct {
        int error;
        Attempt attempt;
    } cases[] = {
        {0, Attempt::kConnected},          {10061, Attempt::kRefused},  {10060, Attempt::kNoAnswer},
        {10051, Attempt::kNoRoute},        {10065, Attempt::kNoRoute},  {10049, Attempt::kNoRoute},
        {10047, Attempt::kNoRoute},        {10050, Attempt::kNoRoute},  {10054, Attempt::kFailed},
        {-1, Attempt::kFailed},
    };
    // Compared as integers, so a mismatch prints two numbers, followed by the error code that
    // names the row.
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(AttemptOf(c.error)), static_cast<int>(c.attempt)) << c.error;
}

}  // namespace
