// Bytes as an integer text: the decimal and '&H' readings must agree with
// references computed another way, and never fault.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setting/setting_file.h"

namespace {

size_t SkipSpace(const std::string& text, size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

int32_t DecimalReference(const std::string& text) {
    // strtoll saturates at 64 bits; clamp to 32.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t HexReference(const std::string& text) {
    // Modulo 2^32 only the last eight digits count.
    size_t i = SkipSpace(text, 0);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        i += 2;
    }
    std::string digits;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) digits.push_back(text[i++]);
    if (digits.size() > 8) digits = digits.substr(digits.size() - 8);
    uint32_t value = digits.empty() ? 0 : static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the readers see NUL-terminated text
    if (ParseDecimal32(text.c_str()) != DecimalReference(text)) __builtin_trap();
    if (ParseHex32(text.c_str()) != HexReference(text)) __builtin_trap();
    return 0;
}
