// What the check program makes of the addresses the server's name has and
// of the connections this PC could make to each kind: whether users on IPv4
// and on IPv6 alike reach the server, or what this PC could not tell. The
// plugin's own call goes over one kind only, the one this PC prefers, so a
// site that answers over one kind alone still passes that call. Plain
// standard C++; the check program does the lookups and the connections.
#ifndef TANDREVO_TOOLS_CHECK_ADDRESS_REVIEW_H
#define TANDREVO_TOOLS_CHECK_ADDRESS_REVIEW_H

#include <string>
#include <vector>

// How a bounded TCP connection to the server's port over one kind went.
enum class Attempt {
    kNotTried,
    kConnected,
    kRefused,   // something answered and refused it: nothing listens there
    kNoAnswer,  // nothing within the time allowed
    kNoRoute,   // this PC has no address or route of that kind: it failed at once
    kFailed,    // any other error
};

// Returns how an attempt that ended with the Winsock error `error` went
// (0: it connected; WSAETIMEDOUT also stands for the program's own bound).
Attempt AttemptOf(int error);

// What the lookup of `server` found and how the connections went.
struct AddressFindings {
    bool literal = false;            // server is an address itself, not a name
    std::vector<std::string> ipv4;   // the A records, as text
    std::vector<std::string> ipv6;   // the AAAA records, as text
    bool pc_has_ipv4 = true;         // this PC has an IPv4 address beside loopback
    bool pc_has_ipv6 = true;         // this PC has an IPv6 address beside loopback and link-local ones
    Attempt over_ipv4 = Attempt::kNotTried;
    Attempt over_ipv6 = Attempt::kNotTried;
};

// What there is to say about them, each one line of the program's output.
enum class AddressNote {
    kIpv4NameOnly,        // an A record and no AAAA: every user comes over IPv4
    kIpv6NameOnly,        // an AAAA record and no A: users without IPv6 cannot come
    kOnlyIpv4Found,       // an A record only, and this PC has no IPv6 to look further
    kOnlyIpv6Found,       // an AAAA record only, and this PC has no IPv4
    kBothConnected,       // both kinds connected
    kIpv6Failed,          // IPv4 connected, IPv6 did not
    kIpv4Failed,          // IPv6 connected, IPv4 did not
    kThisPcTriedIpv4Only, // both kinds found, this PC has no IPv6: IPv6 users untried
    kThisPcTriedIpv6Only, // both kinds found, this PC has no IPv4: IPv4 users untried
};

// Returns the notes for `findings`, in the order they are to be printed;
// none for an address written as server, nor for a name nothing was found for
// (the plugin's call says what that means).
std::vector<AddressNote> ReviewAddresses(const AddressFindings& findings);

#endif
