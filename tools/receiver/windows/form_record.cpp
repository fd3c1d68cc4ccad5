/*
 * Checks and decodes a form's body, and writes the text that the log, the window and the answer's
 * header show. ParseForm goes from raw bytes to fields: it tests the bytes, splits at '&' and '=',
 * decodes each half, then tests the values. Decoding and the path's repair share one UTF-8
 * scanner, so both agree on what a character is. Nothing here keeps state between calls.
 */
#include "form_record.h"

#include <cstdio>

namespace {

constexpr std::string_view kFields[] = {"function", "name", "filename", "tone"};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes beyond ASCII are not among these: a body must send them as percent escapes.
bool IsFormByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '%': case '+': case '=': case '&': case '.': case '_': case '~': case '*': case '-':
            return true;
        default:
            return false;
    }
}

// The length of the UTF-8 sequence at `at`, or of its maximal part that
// could begin one (0 < n): `*whole` says whether it is a whole character.
size_t Utf8Sequence(std::string_view bytes, size_t at, bool* whole) {
    unsigned char lead = static_cast<unsigned char>(bytes[at]);
    *whole = true;
    if (lead < 0x80) return 1;
    size_t need;
    // Only the second byte's range depends on the lead; later bytes take 80 to BF. E0 80 80 stops
    // at its second byte, as 80 is below A0, and gives length 1, not whole.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        *whole = false;
        // A stray continuation byte, C0, C1 or anything above F4 counts as one byte, so that the
        // callers' loops still move on.
        return 1;
    }
    size_t n = 1;
    while (n < need && at + n < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[at + n]);
        if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
        ++n;
    }
    *whole = n == need;
    return n;
}

bool IsUtf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        bool whole;
        at += Utf8Sequence(bytes, at, &whole);
        if (!whole) return false;
    }
    return true;
}

// Decodes one field ('+' a space, %XX a byte) into `out`; returns "" or the reason.
std::string Unquote(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // An escape cut off by the end of the text gives -1 here, as a wrong digit does. For
            // "%E3" the digits are 14 and 3, so the byte is 14 * 16 + 3 = 227.
            int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) return "bad percent escape";
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    // Tested only once all is decoded, because one character's bytes may be spread over several
    // escapes.
    return IsUtf8(*out) ? "" : "not UTF-8";
}

// Reads a tone: an optional '-' and 1 to 10 digits, within 32 bits.
bool ParseTone(const std::string& text, int32_t* tone) {
    size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t digits = text.size() - at;
    // Ten digits at most keep the sum far inside 64 bits; the range is tested afterwards. So
    // 2147483648 passes here and fails there, while -2147483648 is accepted.
    if (digits < 1 || digits > 10) return false;
    int64_t value = 0;
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (at) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *tone = static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::string ParseForm(std::string_view body, FormFields* fields) {
    for (unsigned char c : body) {
        if (!IsFormByte(c)) return "body holds bytes that a form-urlencoded body never has";
    }
    std::string values[4];
    bool given[4] = {};
    size_t start = 0;
    // Runs once even for an empty body, and again after a trailing '&': both leave an empty part,
    // refused for having no '='.
    while (true) {
        size_t end = body.find('&', start);
        std::string_view part = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The first '=' ends the key; further ones belong to the value.
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) return "field without \"=\"";
        std::string key;
        std::string why = Unquote(part.substr(0, equals), &key);
        if (!why.empty()) return why;
        size_t index = 0;
        while (index < 4 && kFields[index] != key) ++index;
        if (index == 4) return "unknown field";
        // given tells a repeated field from an empty one, as "name=" is a valid field with an
        // empty value. The key is safe to repeat in the reason, being one of kFields by now.
        if (given[index]) return "field given twice: " + key;
        why = Unquote(part.substr(equals + 1), &values[index]);
        if (!why.empty()) return why;
        given[index] = true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (size_t index = 0; index < 4; ++index) {
        if (!given[index]) return "missing field: " + std::string(kFields[index]);
    }
    if (values[0] != "getfrqdata" && values[0] != "getpcmdata") return "unknown function";
    int32_t tone;
    if (!ParseTone(values[3], &tone)) return "tone is not a 32-bit whole number";
    // Written only after every test has passed, so a refused form leaves the caller's fields
    // untouched.
    fields->function = values[0];
    fields->name = values[1];
    fields->filename = values[2];
    fields->tone = tone;
    return "";
}

std::string Utf8WithReplacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        bool whole;
        size_t n = Utf8Sequence(bytes, at, &whole);
        if (whole) {
            out.append(bytes.substr(at, n));
        } else {
            // One mark stands for the whole broken part: E3 81 followed by 'x' becomes one U+FFFD
            // and then the 'x'.
            out += "\xEF\xBF\xBD";
        }
        at += n;
    }
    return out;
}

namespace {

// `text` between double quotes, control characters as JSON writes them;
// quotes and backslashes escaped too where `json`.
std::string Quoted(std::string_view text, bool json) {
    std::string out = "\"";
    for (char c : text) {
        // Without json these two skip the switch, which would escape them.
        if (!json && (c == '"' || c == '\\')) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                    out += escape;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string JsonString(std::string_view text) { return Quoted(text, true); }

std::string ShownString(std::string_view text) { return Quoted(text, false); }

// Line breaks inside the values are escaped, so the final '\n' is the only one and each record
// stays one line.
std::string RecordLine(std::string_view time, std::string_view path, const FormFields& fields) {
    return "{\"time\":" + JsonString(time) + ",\"path\":" + JsonString(path) +
           ",\"function\":" + JsonString(fields.function) + ",\"name\":" + JsonString(fields.name) +
           ",\"filename\":" + JsonString(fields.filename) + ",\"tone\":" + std::to_string(fields.tone) + "}\n";
}

std::string HeaderText(std::string_view text) {
    // The cut counts bytes, and may fall inside a character; that does no harm, as each of its
    // bytes becomes a '?' anyway.
    std::string out(text.substr(0, 200));
    for (char& c : out) {
        // Bytes beyond ASCII fail one test or the other, whether char is signed or not. CR and LF
        // fail the first, so the text cannot end its header line.
        if (c < ' ' || c > '~') c = '?';
    }
    return out;
}
