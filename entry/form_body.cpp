/*
 * Builds the form text in two steps: the caller encodes each free text byte by byte, then has the
 * results joined, since the joining escapes nothing itself.
 */
#include "entry/form_body.h"

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string UrlEncodeBytes(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Worst case, every byte becomes three, so the loop never reallocates.
    encoded.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Unsigned first: a negative char would shift to a negative index into kHex. 0xE3 gives
        // "%E3".
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            encoded.push_back('+');
        } else if (IsUnreserved(c)) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 0x0F]);
        }
    }
    return encoded;
}

std::string ComposeFormBody(const char* function, const std::string& encoded_name,
                            const std::string& encoded_filename, int32_t tone) {
    std::string body;
    // 64 covers the 31 label bytes, a ten-letter function name and a tone of up to 11 characters.
    body.reserve(64 + encoded_name.size() + encoded_filename.size());
    body += "function=";
    body += function;
    body += "&name=";
    body += encoded_name;
    body += "&filename=";
    body += encoded_filename;
    body += "&tone=";
    body += std::to_string(tone);
    return body;
}
