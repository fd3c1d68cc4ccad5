/*
 * Reads server values, urls and redirect addresses as plain text and sorts them into reach,
 * mistakes and suggested values. ReachOf, ReviewSettings and ReadRedirect share the same cutters:
 * TakeScheme goes first, since its "://" holds a colon and slashes that later steps would take for
 * a port or a path; then the text is cut at "/?#", and SplitAuthority parts host from port.
 * ReachOf tries the host as IPv4, as IPv6 and last by the name rules, while ReviewSettings
 * rebuilds server, url and port from the pieces. No state is kept between calls.
 */
#include "setting_review.h"

#include <cctype>
#include <cstdlib>

namespace {

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // can become; hence the unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool AllDigits(const std::string& text) {
    // An empty text is no number: this turns down the missing part in "1..2.3" and the missing
    // port in "example.com:".
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "http" of "http://x", lower-cased, and the text after "://"; no scheme: "".
std::string TakeScheme(std::string* text) {
    const size_t mark = text->find("://");
    if (mark == std::string::npos || mark == 0) return std::string();
    for (size_t i = 0; i < mark; ++i) {
        const unsigned char c = static_cast<unsigned char>((*text)[i]);
        if (!std::isalpha(c) && c != '+' && c != '-' && c != '.') return std::string();
    }
    std::string scheme = Lower(text->substr(0, mark));
    text->erase(0, mark + 3);
    return scheme;
}

// A name or address and what may stand after it, as a web address has them.
struct Authority {
    std::string host;  // brackets of an IPv6 address taken off
    std::string port;  // the text after its ':', when there is one
    bool has_port = false;
};

// Splits "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address
// (two colons or more) is all host.
Authority SplitAuthority(const std::string& text) {
    Authority result;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // Without a closing bracket the text falls through to the colon rule below: "[::1" has two
        // colons and becomes all host.
        if (close != std::string::npos) {
            result.host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') {
                result.has_port = true;
                result.port = text.substr(close + 2);
            }
            return result;
        }
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        result.host = text.substr(0, colon);
        // Set even when nothing follows the colon, so "example.com:" still counts as a port
        // written in server, with no number to take over.
        result.has_port = true;
        result.port = text.substr(colon + 1);
    } else {
        result.host = text;
    }
    return result;
}

// The host part of a `server` value however it is written: scheme, port,
// path and spaces taken off, lower-cased, without a final dot.
std::string HostOf(const std::string& server) {
    std::string text;
    for (char c : server) {
        if (!IsSpace(c)) text += c;
    }
    TakeScheme(&text);
    text = text.substr(0, text.find_first_of("/?#"));
    std::string host = Lower(SplitAuthority(text).host);
    // With the dot left on, "printer.local." would miss the ".local" ending that ReachOf looks
    // for.
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Four decimal parts of at most 255: true and the address in `ip`.
bool ReadIpv4(const std::string& text, uint32_t* ip) {
    uint32_t value = 0;
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t end = text.find('.', at);
        const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The limit of three digits is tested before atoi runs, so the number cannot overflow. A
        // part with leading zeros is read as decimal: "010" is 10.
        if (!AllDigits(part) || part.size() > 3 || std::atoi(part.c_str()) > 255) return false;
        value = (value << 8) | static_cast<uint32_t>(std::atoi(part.c_str()));
        ++parts;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (parts != 4 || text.find('.', at) != std::string::npos) return false;
    *ip = value;
    return true;
}

Reach ReachOfIpv4(uint32_t ip) {
    if ((ip >> 24) == 127) return Reach::kThisPc;
    if ((ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 || (ip >> 16) == 0xA9FE) {
        return Reach::kLocalNetwork;
    }
    return Reach::kInternet;
}

// Eight 16-bit groups of an IPv6 address, "::" and a final IPv4 part allowed.
bool ReadIpv6(const std::string& text, uint16_t groups[8]) {
    // Groups before "::" go to head, those after it to tail; tail is later set against the end,
    // and the zeros between are what "::" stood for. "fe80::1" gives group 0 = 0xFE80 and group 7
    // = 1.
    std::vector<uint32_t> head, tail;
    std::vector<uint32_t>* into = &head;
    bool gap = false;
    size_t at = 0;
    if (text.compare(0, 2, "::") == 0) {
        gap = true;
        into = &tail;
        at = 2;
    }
    while (at < text.size()) {
        size_t end = text.find(':', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        uint32_t ip4 = 0;
        if (end == std::string::npos && part.find('.') != std::string::npos) {
            if (!ReadIpv4(part, &ip4)) return false;
            into->push_back(ip4 >> 16);
            into->push_back(ip4 & 0xFFFF);
            break;
        }
        if (part.empty() || part.size() > 4) return false;
        for (char c : part) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        }
        into->push_back(static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16)));
        if (end == std::string::npos) break;
        at = end + 1;
        if (at < text.size() && text[at] == ':') {
            if (gap) return false;
            gap = true;
            into = &tail;
            ++at;
        } else if (at == text.size()) {
            return false;  // a single ':' at the end
        }
    }
    const size_t count = head.size() + tail.size();
    // A "::" must stand for at least one group, so seven may be written beside it; without it all
    // eight must be. This also keeps the indexes below within the array.
    if (gap ? count > 7 : count != 8) return false;
    for (int i = 0; i < 8; ++i) groups[i] = 0;
    for (size_t i = 0; i < head.size(); ++i) groups[i] = static_cast<uint16_t>(head[i]);
    for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = static_cast<uint16_t>(tail[i]);
    return true;
}

Reach ReachOfIpv6(const uint16_t g[8]) {
    bool zeros_before_last = true;
    for (int i = 0; i < 7; ++i) zeros_before_last = zeros_before_last && g[i] == 0;
    if (zeros_before_last && g[7] == 1) return Reach::kThisPc;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d).
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        return ReachOfIpv4((static_cast<uint32_t>(g[6]) << 16) | g[7]);
    }
    // The masks keep the top 7 and the top 10 bits: 0xFD12 gives 0xFC00, and 0xFEBF gives 0xFE80.
    if ((g[0] & 0xFE00) == 0xFC00 || (g[0] & 0xFFC0) == 0xFE80) return Reach::kLocalNetwork;
    return Reach::kInternet;
}

// The parts of an absolute address.
struct Address {
    std::string scheme, host, path;
};

Address ReadAddress(const std::string& url) {
    Address address;
    std::string rest = url;
    address.scheme = TakeScheme(&rest);
    const size_t path_at = rest.find_first_of("/?#");
    address.host = Lower(SplitAuthority(rest.substr(0, path_at)).host);
    if (path_at != std::string::npos) {
        std::string path = rest.substr(path_at);
        address.path = path.substr(0, path.find_first_of("?#"));
    }
    if (address.path.empty()) address.path = "/";
    return address;
}

}  // namespace

Reach ReachOf(const std::string& server) {
    const std::string host = HostOf(server);
    // Must come before the rule for names without a dot, which an empty host would also meet.
    if (host.empty()) return Reach::kInternet;
    uint32_t ip4 = 0;
    // Addresses are tried before names: "::1" has no dot and would otherwise pass for a computer's
    // own name.
    if (ReadIpv4(host, &ip4)) return ReachOfIpv4(ip4);
    uint16_t ip6[8];
    if (host.find(':') != std::string::npos) {
        // A zone such as "%12" in "fe80::1%12" is cut off, as it is no part of the eight groups.
        return ReadIpv6(host.substr(0, host.find('%')), ip6) ? ReachOfIpv6(ip6) : Reach::kInternet;
    }
    if (host == "localhost" || EndsWith(host, ".localhost")) return Reach::kThisPc;
    // Names that only a home or office network answers: mDNS (.local), the
    // names set aside for such networks, and a computer's own name without
    // a domain, which no public name is.
    static const char* const kNetworkOnly[] = {".local", ".home.arpa", ".internal", ".lan"};
    for (const char* end : kNetworkOnly) {
        if (EndsWith(host, end)) return Reach::kLocalNetwork;
    }
    if (host.find('.') == std::string::npos) return Reach::kLocalNetwork;
    return Reach::kInternet;
}

SettingReview ReviewSettings(const std::string& server, const std::string& url, uint32_t port) {
    SettingReview review;
    review.url = url;
    review.port = std::to_string(port);
    std::string text;
    // Spaces are dropped here but reported further down, so that the mistakes keep the order of
    // the enum.
    bool spaced = false;
    for (char c : server) {
        if (IsSpace(c)) {
            spaced = true;
        } else {
            text += c;
        }
    }
    const std::string scheme = TakeScheme(&text);
    if (!scheme.empty()) {
        review.mistakes.push_back(Mistake::kServerScheme);
        review.https_named = scheme == "https";
        // The plugin speaks plain HTTP, and web servers take it on 80.
        if (review.https_named) review.port = "80";
    }
    // The path goes before the port is read: from "example.com:8080/voice" it leaves
    // "example.com:8080", where the port is all digits.
    const size_t path_at = text.find_first_of("/?#");
    std::string path;
    if (path_at != std::string::npos) {
        path = text.substr(path_at);
        text.erase(path_at);
    }
    if (!path.empty()) review.mistakes.push_back(Mistake::kServerPath);
    Authority authority = SplitAuthority(text);
    if (authority.has_port) {
        review.mistakes.push_back(Mistake::kServerPort);
        // https's own port after https:// is the mistake itself: 80 stays.
        const bool https_port = review.https_named && (authority.port == "443" || authority.port == "8443");
        if (AllDigits(authority.port) && !https_port) review.port = authority.port;
    }
    const bool bracketed = !text.empty() && text[0] == '[';
    // Brackets stay when no port followed, so a correct "[::1]" comes back as written;
    // "[::1]:8080" becomes server "::1" and port 8080.
    review.server = bracketed && !authority.has_port ? text : authority.host;
    if (spaced) review.mistakes.push_back(Mistake::kServerSpace);
    if (!path.empty()) {
        std::string base = path.substr(0, path.find_first_of("?#"));
        while (!base.empty() && base.back() == '/') base.pop_back();
        // A path found in server moves to the front of url: "example.com/app/" with "/receive.php"
        // gives "/app/receive.php". A url that already begins with "/app" is kept, so the path is
        // not doubled.
        if (url.empty()) {
            review.url = base.empty() ? "/" : base;
        } else if (url[0] == '/' && !base.empty() && url.compare(0, base.size(), base) != 0) {
            review.url = base + url;
        }
    }
    if (!url.empty() && url[0] != '/') {
        review.mistakes.push_back(Mistake::kUrlNotFromRoot);
        std::string rest = url;
        if (!TakeScheme(&rest).empty()) {
            // A whole address written in url: its path is what url takes.
            const size_t at = rest.find('/');
            review.url = at == std::string::npos ? "/" : rest.substr(at);
        } else {
            // After a path taken out of server, as that path's file.
            std::string base = path.substr(0, path.find_first_of("?#"));
            while (!base.empty() && base.back() == '/') base.pop_back();
            review.url = base + "/" + url;
        }
    }
    return review;
}

PortKind PortKindOf(uint32_t port) {
    switch (port) {
        case 80: return PortKind::kHttp;
        case 443:
        case 8443: return PortKind::kHttps;
        case 8080: return PortKind::kTrial;
        default: return PortKind::kOther;
    }
}

RedirectReading ReadRedirect(const std::string& from, const std::string& to) {
    RedirectReading reading;
    const Address was = ReadAddress(from);
    const Address now = ReadAddress(to);
    // Filled in before the check below, so host and path are returned even when the flags stay
    // false.
    reading.host = now.host;
    reading.path = now.path;
    if (was.scheme.empty() || now.scheme.empty() || was.host.empty() || now.host.empty()) return reading;
    reading.to_https = was.scheme == "http" && now.scheme == "https";
    reading.other_host = was.host != now.host;
    // Queries are already cut off, so "/voice?a=1" leading to "/voice/?a=1" still counts as a
    // folder.
    reading.folder = !was.path.empty() && was.path.back() != '/' && now.path == was.path + "/";
    return reading;
}

// IsLimitRefusal compares these texts byte for byte, spaces included: a wording changed here no
// longer matches a receiver that sends the old one.
const LimitReason kLimitReasons[3] = {
    {"this month's log has reached its limit of ", " MiB"},
    {"the log's files have reached their limit of ", " MiB in all"},
    {"less than ", " MiB free on the log's disk"},
};

bool IsLimitRefusal(const std::string& header) {
    static const std::string kNotLogged = "not logged: ";
    if (header.compare(0, kNotLogged.size(), kNotLogged) != 0) return false;
    const std::string reason = header.substr(kNotLogged.size());
    for (const LimitReason& limit : kLimitReasons) {
        const std::string before = limit.before, after = limit.after;
        // The reason must be longer than both texts together, which leaves at least one character
        // for the number and keeps the subtractions from wrapping below zero. "less than 50 MiB
        // free on the log's disk" leaves "50".
        if (reason.size() <= before.size() + after.size() || reason.compare(0, before.size(), before) != 0 ||
            reason.compare(reason.size() - after.size(), after.size(), after) != 0) {
            continue;
        }
        const std::string number = reason.substr(before.size(), reason.size() - before.size() - after.size());
        if (number.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    return false;
}
