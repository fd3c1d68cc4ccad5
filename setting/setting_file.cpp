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

// Values longer than this hand their line buffer over instead of being copied.
constexpr size_t kHandOverSize = 4096;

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
        char chunk[16 * 1024];  // kept small: this runs on the host's thread stack
        bool ended = false;
        while (!ended) {
            size_t got = std::fread(chunk, 1, sizeof chunk, file);
            if (got == 0) break;  // end of the data, or a read failure
            if (const void* end = std::memchr(chunk, kEndOfData, got)) {
                got = static_cast<size_t>(static_cast<const char*>(end) - chunk);
                ended = true;
            }
            // Whole runs of bytes up to each line feed; a CR right before the
            // LF (even one from the previous chunk) belongs to the line end.
            const char* p = chunk;
            const char* const stop = chunk + got;
            while (p < stop) {
                const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
                if (feed == nullptr) {
                    line.append(p, static_cast<size_t>(stop - p));
                    break;
                }
                line.append(p, static_cast<size_t>(feed - p));
                if (!line.empty() && line.back() == '\r') line.pop_back();
                StoreLine(line);
                p = feed + 1;
            }
        }
        StoreLine(line);  // a last line without a line feed
    } catch (const std::bad_alloc&) {
        // Out of memory ends the reading like the end of the data does.
    }
    std::fclose(file);
    return 0;
}

void SettingFile::StoreLine(std::string& line) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
        std::string key(line.c_str(), equals);
        auto entry = entries_.find(key);
        if (entry == entries_.end()) entry = entries_.emplace(std::move(key), std::string()).first;
        if (line.size() - equals - 1 > kHandOverSize) {
            // A long value takes the line's own buffer: a line of many
            // megabytes is held once, not copied.
            line.erase(0, equals + 1);
            entry->second = std::move(line);
        } else {
            // A short one is copied, and the line buffer serves the next line.
            entry->second.assign(line.c_str() + equals + 1, line.size() - equals - 1);
        }
    }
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
    // The magnitude is gathered in 64 bits and stops growing once past
    // 2147483648, so that -2147483648 is reached and nothing overflows.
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
