// Bytes to encode: the result must match a byte-by-byte reference, hold only
// form-safe characters, and decode back to the input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry/form_body.h"

namespace {

std::string Reference(const std::string& bytes) {
    static const char kUnreserved[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so 0xFF prints as %FF and fits the four
    // chars of piece. Zero is ruled out before strchr, which would otherwise match the terminator
    // of kUnreserved.
    for (unsigned char c : bytes) {
        char piece[4];
        if (c == ' ') {
            out += '+';
        } else if (c != 0 && std::strchr(kUnreserved, c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(piece, sizeof piece, "%%%02X", c);
            out += piece;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lowercase is never produced
}

bool Decode(const std::string& encoded, std::string* out) {
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // Both digits must exist: "%4" has size 2 and is refused, "%41" has size 3 and passes.
            if (i + 2 >= encoded.size()) return false;
            int high = HexValue(encoded[i + 1]), low = HexValue(encoded[i + 2]);
            if (high < 0 || low < 0) return false;
            // For "%E3" this is 14 * 16 + 3 = 227.
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The explicit size keeps zero bytes in the input.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string encoded = UrlEncodeBytes(bytes);
    // A trap ends the process, which the fuzzer reports as a crash on this input.
    if (encoded != Reference(bytes)) __builtin_trap();
    if (encoded.find_first_of("&= \r\n") != std::string::npos) __builtin_trap();
    std::string decoded;
    // Decoding does not depend on Reference, so an error shared by it and the encoder still shows
    // if it loses input bytes. Decode appends, so decoded must start empty.
    if (!Decode(encoded, &decoded) || decoded != bytes) __builtin_trap();
    return 0;
}
