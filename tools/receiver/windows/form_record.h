// The plugin's form as a receiver reads it, and the log line it becomes.
// Plain C++: the same rules as the other receivers, byte for byte, so that
// a form gets the same answer and the same line whichever one logged it.
#ifndef TANDREVO_RECEIVER_FORM_RECORD_H
#define TANDREVO_RECEIVER_FORM_RECORD_H

#include <cstdint>
#include <string>
#include <string_view>

struct FormFields {
    std::string function;  // "getfrqdata" or "getpcmdata"
    std::string name;      // UTF-8
    std::string filename;  // UTF-8
    int32_t tone = 0;
};

// Decodes a form-urlencoded body into `fields`; returns "" when it is the
// plugin's form, else the reason it is not (the answer's text).
std::string ParseForm(std::string_view body, FormFields* fields);

// Returns `bytes` as UTF-8, each maximal part that is not UTF-8 replaced by
// one U+FFFD, as browsers and the other receivers decode a request's path.
std::string Utf8WithReplacement(std::string_view bytes);

// Returns valid UTF-8 `text` as a JSON string, quotes included: only the
// escapes JSON requires (quote, backslash, control characters), the rest as is.
std::string JsonString(std::string_view text);

// Returns valid UTF-8 `text` as the window shows a form's field, between
// double quotes: as it came (a Windows path with one backslash), only the
// control characters escaped as in JSON, so that no field breaks its line.
std::string ShownString(std::string_view text);

// Returns the log line of an accepted form, '\n' included; `time` is the
// record's UTC time ("2026-12-18T14:05:09.123Z"), `path` valid UTF-8.
std::string RecordLine(std::string_view time, std::string_view path, const FormFields& fields);

// Returns `text` fit for a header value: printable ASCII only, each other
// byte a '?', at most 200 bytes.
std::string HeaderText(std::string_view text);

#endif
