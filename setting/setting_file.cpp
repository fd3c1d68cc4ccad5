#include "setting/setting_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The text-mode rules are applied here rather than left to the C runtime, so
// that a file reads the same on every platform: CR LF is one line feed, a
// lone CR stays in the line, and a 0x1A byte ends the data.
constexpr int kEndOfData = 0x1A;

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::FILE* OpenShared(const char* path) {
    // fopen in binary mode: the C runtimes this builds with open files without
    // denying other readers or writers, so an editor may hold the file open.
    return std::fopen(path, "rb");
}

}  // namespace

int SettingFile::Read(const char* path) {
    std::FILE* file = OpenShared(path);
    if (file == nullptr) return 0;
    try {
        std::string line;
        char chunk[4096];
        bool pending_cr = false;  // a CR whose successor is not yet known
        bool ended = false;
        while (!ended) {
            size_t got = std::fread(chunk, 1, sizeof chunk, file);
            if (got == 0) break;  // end of the data, or a read failure
            for (size_t i = 0; i < got; ++i) {
                unsigned char c = static_cast<unsigned char>(chunk[i]);
                if (c == kEndOfData) {
                    ended = true;
                    break;
                }
                if (pending_cr) {
                    pending_cr = false;
                    if (c != '\n') line.push_back('\r');
                }
                if (c == '\r') {
                    pending_cr = true;
                } else if (c == '\n') {
                    StoreLine(line);
                } else {
                    line.push_back(static_cast<char>(c));
                }
            }
        }
        if (pending_cr) line.push_back('\r');
        StoreLine(line);
    } catch (const std::bad_alloc&) {
        // Out of memory ends the reading like the end of the data does.
    }
    std::fclose(file);
    return 0;
}

void SettingFile::StoreLine(std::string& line) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        line.clear();
        return;
    }
    // The value keeps the line's own buffer: a line of many megabytes is
    // held once, not copied.
    std::string key = line.substr(0, equals);
    line.erase(0, equals + 1);
    entries_[std::move(key)] = std::move(line);
    line.clear();
}

std::string SettingFile::GetString(const char* key, const char* default_value) const {
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
    return default_value;
}

int32_t SettingFile::GetInt(const char* key, int32_t default_value) const {
    // The default travels as decimal text so that it takes exactly the road a
    // stored value takes.
    std::string text = GetString(key, std::to_string(default_value).c_str());
    if (text.size() >= 2 && text[0] == '&' && (text[1] == 'H' || text[1] == 'h')) {
        return ParseHex32(text.c_str() + 2);
    }
    return ParseDecimal32(text.c_str());
}

int32_t ParseDecimal32(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate as a negative number: its range holds -2147483648.
    constexpr int64_t kLimit = 2147483648LL;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t ParseHex32(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    uint32_t value = 0;
    for (int digit; (digit = HexDigit(*p)) >= 0; ++p) value = value * 16 + static_cast<uint32_t>(digit);
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}
