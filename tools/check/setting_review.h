// What the check program makes of a voice library's plugin.txt and of where
// the plugin's request ended up: the mistakes authors make, read off the
// text alone, with what to write instead. Nothing here resolves a name or
// touches the network. Plain standard C++, so it builds and is tested on any
// platform; the check program puts the words around it.
#ifndef TANDREVO_TOOLS_CHECK_SETTING_REVIEW_H
#define TANDREVO_TOOLS_CHECK_SETTING_REVIEW_H

#include <cstdint>
#include <string>
#include <vector>

// From where the machine that a `server` value names can be reached.
enum class Reach {
    kInternet,      // any other name or address: the users' PCs may reach it
    kThisPc,        // 127.0.0.0/8, ::1, localhost: the PC the plugin runs on
    kLocalNetwork,  // 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10,
                    // *.local and other names of a home network, a name without a dot
};

// Returns where `server` (as plugin.txt writes it, a scheme or port around it
// allowed) can be reached from; a value it cannot read is kInternet.
Reach ReachOf(const std::string& server);

// A mistake in plugin.txt's `server` or `url` that no server can make good.
enum class Mistake {
    kServerScheme,    // "http://" or "https://" in server
    kServerPath,      // a path after the name: it belongs in url
    kServerPort,      // ":8080" after the name: it belongs in port
    kServerSpace,     // a space or tab in server
    kUrlNotFromRoot,  // url does not start with '/'
};

// The mistakes found, in the order above, and the three values to write
// instead (`server`, `url` and `port` as plugin.txt takes them; the port as
// decimal text). Where nothing is wrong, `mistakes` is empty and the values
// are the ones given.
struct SettingReview {
    std::vector<Mistake> mistakes;
    bool https_named = false;  // server was written with https://: the plugin sends plain HTTP all the same
    std::string server, url, port;
};

// Returns the review of `server` and `url` as plugin.txt writes them, `port`
// being the port the plugin connects to.
SettingReview ReviewSettings(const std::string& server, const std::string& url, uint32_t port);

// What a port number most likely is, when the call did not reach a receiver.
enum class PortKind {
    kHttp,   // 80: what web servers take plain HTTP on
    kHttps,  // 443 or 8443: the https port, which answers plain HTTP with an error
    kTrial,  // 8080: the sample plugin.txt's, for the receiver on this PC
    kOther,
};

// Returns the kind of `port`.
PortKind PortKindOf(uint32_t port);

// Where a redirect led the plugin's request, read off the two addresses.
struct RedirectReading {
    bool folder = false;      // the same path with '/' added: url names a folder, not the receiver's file
    bool other_host = false;  // another host: the site wants its own name in server
    bool to_https = false;    // from http to https
    std::string host;         // the host it led to
    std::string path;         // the path it led to, without a query
};

// Returns how the address `to` differs from the requested `from`; both are
// absolute http(s) addresses as WinINet gives them. Parts it cannot read are
// left false.
RedirectReading ReadRedirect(const std::string& from, const std::string& to);

// The reasons a receiver gives for a form one of its log's limits refused,
// each the text before and after the limit's number, as every receiver
// writes them (its X-Tandrevo: "not logged: " and the reason).
struct LimitReason {
    const char* before;
    const char* after;
};
extern const LimitReason kLimitReasons[3];

// Returns whether `header` (an answer's X-Tandrevo value) says a limit of
// the receiver's log refused the form; false for every other value.
bool IsLimitRefusal(const std::string& header);

#endif
