// The check program's reading of plugin.txt and of a redirect, on the host:
// the mistakes authors make, each with what it must say to write instead.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "contract_facts.h"
#include "setting_review.h"

namespace {

// Both sides of the comparison in the test below go through this, so a failure prints words rather
// than a number. The switch has no default: a compiler that warns about unhandled enumerators then
// points here when Reach gains a value.
const char* Name(Reach reach) {
    switch (reach) {
        case Reach::kInternet: return "internet";
        case Reach::kThisPc: return "this PC";
        case Reach::kLocalNetwork: return "local network";
    }
    // Reached for a value that has no case above. Two such values would both read "?" and compare
    // equal, so a new Reach needs its own name here before rows use it.
    return "?";
}

TEST(SettingReview, WhereAServerCanBeReachedFrom) {
    const struct {
        const char* server;
        Reach reach;
    } cases[] = {
        {"127.0.0.1", Reach::kThisPc},
        {"127.255.3.4", Reach::kThisPc},
        {"localhost", Reach::kThisPc},
        {"LocalHost.", Reach::kThisPc},
        {"app.localhost", Reach::kThisPc},
        {"::1", Reach::kThisPc},
        {"[::1]", Reach::kThisPc},
        {"0:0:0:0:0:0:0:1", Reach::kThisPc},
        {"::ffff:127.0.0.1", Reach::kThisPc},
        {"http://127.0.0.1:8080/tandrevo", Reach::kThisPc},
        {" 127.0.0.1 ", Reach::kThisPc},
        {"10.0.0.5", Reach::kLocalNetwork},
        {"172.16.0.1", Reach::kLocalNetwork},
        {"172.31.255.255", Reach::kLocalNetwork},
        {"192.168.1.20", Reach::kLocalNetwork},
        {"169.254.10.1", Reach::kLocalNetwork},
        {"fe80::1", Reach::kLocalNetwork},
        {"fd12:3456::1", Reach::kLocalNetwork},
        {"::ffff:192.168.0.1", Reach::kLocalNetwork},
        {"my-pc.local", Reach::kLocalNetwork},
        {"MY-PC.LOCAL.", Reach::kLocalNetwork},
        {"nas.home.arpa", Reach::kLocalNetwork},
        {"my-pc", Reach::kLocalNetwork},
        // Just outside the private ranges, and public names.
        {"172.15.255.255", Reach::kInternet},
        {"172.32.0.0", Reach::kInternet},
        {"192.169.0.1", Reach::kInternet},
        {"11.0.0.1", Reach::kInternet},
        {"128.0.0.1", Reach::kInternet},
        {"203.0.113.7", Reach::kInternet},
        {"2001:db8::1", Reach::kInternet},
        {"example.com", Reach::kInternet},
        {"www.example.co.jp", Reach::kInternet},
        {"local.example.com", Reach::kInternet},
        {"localhost.example.com", Reach::kInternet},
        // Not an address: read as a name, which has dots.
        {"127.0.0.256", Reach::kInternet},
        {"1.2.3.4.5", Reach::kInternet},
        {"", Reach::kInternet},
    };
    for (const auto& c : cases) {
        // STREQ compares the characters; EXPECT_EQ on two const char* would compare the pointers.
        // EXPECT rather than ASSERT lets the remaining rows run after a failure.
        EXPECT_STREQ(Name(ReachOf(c.server)), Name(c.reach)) << c.server;
    }
}

// Flattens a review into one line, so that a row's single text checks the mistakes, the three
// corrected settings and the https mark together. Each kind brings its own trailing space, which
// is why a review without mistakes starts directly with "| server=".
std::string Written(const SettingReview& review) {
    std::string kinds;
    for (Mistake mistake : review.mistakes) {
        switch (mistake) {
            case Mistake::kServerScheme: kinds += "scheme "; break;
            case Mistake::kServerPath: kinds += "path "; break;
            case Mistake::kServerPort: kinds += "port "; break;
            case Mistake::kServerSpace: kinds += "space "; break;
            case Mistake::kUrlNotFromRoot: kinds += "url "; break;
        }
    }
    return kinds + "| server=" + review.server + " url=" + review.url + " port=" + review.port +
           (review.https_named ? " (https)" : "");
}

// A port inside server wins over the port setting: "example.com:8080" with 80 gives 8080. A path
// inside server goes in front of url unless url already starts with it, so "/tandrevo" with
// "/receive.php" is joined, while "/tandrevo/receive.php" stays as it is. Brackets alone are no
// mistake and are kept; they go only when a port is split off, as in "[2001:db8::1]:81".
TEST(SettingReview, MistakesAndWhatToWriteInstead) {
    const struct {
        const char* server;
        const char* url;
        uint32_t port;
        const char* review;
    } cases[] = {
        {"example.com", "/tandrevo/receive.php", 80, "| server=example.com url=/tandrevo/receive.php port=80"},
        {"127.0.0.1", "/tandrevo", 8080, "| server=127.0.0.1 url=/tandrevo port=8080"},
        {"::1", "/tandrevo", 8080, "| server=::1 url=/tandrevo port=8080"},
        {"[::1]", "/tandrevo", 8080, "| server=[::1] url=/tandrevo port=8080"},
        {"https://example.com", "/tandrevo/receive.php", 80,
         "scheme | server=example.com url=/tandrevo/receive.php port=80 (https)"},
        // https:// and port 443 together: the plugin still goes to 80.
        {"https://example.com", "/tandrevo/receive.php", 443,
         "scheme | server=example.com url=/tandrevo/receive.php port=80 (https)"},
        {"HTTP://example.com/", "/tandrevo/receive.php", 80,
         "scheme path | server=example.com url=/tandrevo/receive.php port=80"},
        {"https://www.example.com/tandrevo/receive.php", "", 80,
         "scheme path | server=www.example.com url=/tandrevo/receive.php port=80 (https)"},
        {"example.com/tandrevo", "/receive.php", 80, "path | server=example.com url=/tandrevo/receive.php port=80"},
        {"example.com/tandrevo", "/tandrevo/receive.php", 80,
         "path | server=example.com url=/tandrevo/receive.php port=80"},
        {"example.com:8080", "/tandrevo", 80, "port | server=example.com url=/tandrevo port=8080"},
        // https's port written after https://: still 80, the plugin's.
        {"https://example.com:443", "/t", 80, "scheme port | server=example.com url=/t port=80 (https)"},
        {"http://example.com:8443", "/t", 80, "scheme port | server=example.com url=/t port=8443"},
        // The path out of server, and the file in url without its /.
        {"example.com/tandrevo", "receive.php", 80, "path url | server=example.com url=/tandrevo/receive.php port=80"},
        {"[2001:db8::1]:81", "/t", 80, "port | server=2001:db8::1 url=/t port=81"},
        {"http://127.0.0.1:8080/tandrevo", "", 80, "scheme path port | server=127.0.0.1 url=/tandrevo port=8080"},
        {" example.com ", "/t", 80, "space | server=example.com url=/t port=80"},
        {"exa mple.com", "/t", 80, "space | server=example.com url=/t port=80"},
        {"example.com", "tandrevo/receive.php", 80, "url | server=example.com url=/tandrevo/receive.php port=80"},
        {"example.com", "http://example.com/tandrevo/receive.php", 80,
         "url | server=example.com url=/tandrevo/receive.php port=80"},
        {"example.com", "", 80, "| server=example.com url= port=80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Written(ReviewSettings(c.server, c.url, c.port)), c.review) << c.server << " " << c.url;
    }
}

// The ports are matched one by one, not by range: 8081, right beside 8080, is already kOther.
TEST(SettingReview, PortsThatAreMostLikelyWrong) {
    EXPECT_EQ(PortKindOf(80), PortKind::kHttp);
    EXPECT_EQ(PortKindOf(443), PortKind::kHttps);
    EXPECT_EQ(PortKindOf(8443), PortKind::kHttps);
    EXPECT_EQ(PortKindOf(8080), PortKind::kTrial);
    EXPECT_EQ(PortKindOf(8081), PortKind::kOther);
}

// A folder redirect adds exactly one slash to a path that had none, so "/t/" to "/t//" is not one.
// Hosts are compared without regard to case, and a written ":80" does not make another host. The
// path comes back without its query. When the first address cannot be read, no flag is set, but
// the target's host and path are still given.
TEST(SettingReview, WhatARedirectMeans) {
    const struct {
        const char* from;
        const char* to;
        const char* reading;
    } cases[] = {
        // Apache's slash redirect: url names the folder.
        {"http://example.com/tandrevo", "http://example.com/tandrevo/", "folder | example.com /tandrevo/"},
        // The always-https rule, then the slash: both are said.
        {"http://example.com/tandrevo", "https://example.com/tandrevo/", "folder https | example.com /tandrevo/"},
        {"http://example.com:80/tandrevo/receive.php", "https://example.com/tandrevo/receive.php",
         "https | example.com /tandrevo/receive.php"},
        {"http://example.com/tandrevo/receive.php", "http://www.example.com/tandrevo/receive.php",
         "host | www.example.com /tandrevo/receive.php"},
        {"http://www.example.com/t/receive.php", "https://example.com/t/receive.php?x=1",
         "host https | example.com /t/receive.php"},
        {"http://Example.COM/t", "http://example.com/login", "| example.com /login"},
        {"http://example.com/t/", "http://example.com/t//", "| example.com /t//"},
        {"not an address", "http://example.com/", "| example.com /"},
    };
    for (const auto& c : cases) {
        const RedirectReading r = ReadRedirect(c.from, c.to);
        // The order folder, host, https is set here, not by ReadRedirect. The parentheses are
        // needed because ?: binds more loosely than +.
        std::string reading = std::string(r.folder ? "folder " : "") + (r.other_host ? "host " : "") +
                              (r.to_https ? "https " : "") + "| " + r.host + " " + r.path;
        EXPECT_EQ(reading, c.reading) << c.from << " -> " << c.to;
    }
}

// A refusal counts only when the whole text fits: the not-logged prefix, the reason's first part,
// digits, its last part, and nothing after.
TEST(SettingReview, ALimitsRefusalIsReadFromItsReason) {
    // Every limit's reason as the receivers give it, with the numbers a
    // receiver may put in it; then what is none of them.
    const std::string not_logged = contract::kNotLogged;
    std::vector<std::pair<std::string, bool>> cases;
    for (const contract::LimitReason& reason : contract::kLimitReasons) {
        for (const char* number : {"0", "2", "1024", "1073741824"}) {
            cases.push_back({not_logged + reason.before + number + reason.after, true});
        }
        // Four near misses for each reason: no number, a number that is not all digits, text after
        // the end, and the prefix left out.
        cases.push_back({not_logged + reason.before + reason.after, false});
        cases.push_back({not_logged + reason.before + "1e3" + reason.after, false});
        cases.push_back({not_logged + reason.before + "256" + reason.after + ", somewhere", false});
        cases.push_back({std::string(reason.before) + "1024" + reason.after, false});
    }
    // The "limit of 3 MiB" text shows that mentioning a limit and a number is not enough; the
    // wording must be one of kLimitReasons. Each element is a std::string because a braced list in
    // a range-for needs one common type.
    for (const std::string& other : {std::string("logged"), not_logged + contract::kAppendFailed,
                                     not_logged + contract::kBodyOverLimit,
                                     not_logged + "a field given twice: limit of 3 MiB", std::string()}) {
        cases.push_back({other, false});
    }
    for (const auto& [header, at_limit] : cases) EXPECT_EQ(IsLimitRefusal(header), at_limit) << header;
}

}  // namespace
