#include "address_review.h"

namespace {

// The Winsock error codes, as numbers, so that their reading is tested
// on any platform.
constexpr int kTimedOut = 10060;      // WSAETIMEDOUT
constexpr int kRefused = 10061;       // WSAECONNREFUSED
constexpr int kNetDown = 10050;       // WSAENETDOWN
constexpr int kNetUnreachable = 10051;  // WSAENETUNREACH
constexpr int kHostUnreachable = 10065; // WSAEHOSTUNREACH
constexpr int kAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
constexpr int kFamilyNotSupported = 10047;   // WSAEAFNOSUPPORT

bool Tried(Attempt attempt) { return attempt != Attempt::kNotTried && attempt != Attempt::kNoRoute; }

}  // namespace

Attempt AttemptOf(int error) {
    switch (error) {
        case 0: return Attempt::kConnected;
        case kRefused: return Attempt::kRefused;
        case kTimedOut: return Attempt::kNoAnswer;
        case kNetDown:
        case kNetUnreachable:
        case kHostUnreachable:
        case kAddressNotAvailable:
        case kFamilyNotSupported: return Attempt::kNoRoute;
        default: return Attempt::kFailed;
    }
}

std::vector<AddressNote> ReviewAddresses(const AddressFindings& f) {
    std::vector<AddressNote> notes;
    if (f.literal) return notes;
    const bool has4 = !f.ipv4.empty(), has6 = !f.ipv6.empty();
    if (has4 && !has6) {
        // Without an IPv6 address of its own, a PC may not even ask for AAAA records.
        notes.push_back(f.pc_has_ipv6 ? AddressNote::kIpv4NameOnly : AddressNote::kOnlyIpv4Found);
    } else if (has6 && !has4) {
        notes.push_back(f.pc_has_ipv4 ? AddressNote::kIpv6NameOnly : AddressNote::kOnlyIpv6Found);
    } else if (has4 && has6) {
        const bool v4 = f.over_ipv4 == Attempt::kConnected, v6 = f.over_ipv6 == Attempt::kConnected;
        if (f.over_ipv6 == Attempt::kNoRoute && f.over_ipv4 != Attempt::kNoRoute) {
            notes.push_back(AddressNote::kThisPcTriedIpv4Only);
        } else if (f.over_ipv4 == Attempt::kNoRoute && f.over_ipv6 != Attempt::kNoRoute) {
            notes.push_back(AddressNote::kThisPcTriedIpv6Only);
        } else if (v4 && v6) {
            notes.push_back(AddressNote::kBothConnected);
        } else if (v4 && Tried(f.over_ipv6)) {
            notes.push_back(AddressNote::kIpv6Failed);
        } else if (v6 && Tried(f.over_ipv4)) {
            notes.push_back(AddressNote::kIpv4Failed);
        }
        // Neither connected: the plugin's call says what is wrong.
    }
    return notes;
}
