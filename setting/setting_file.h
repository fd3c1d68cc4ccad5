// Reader of key=value text files ("plugin.txt", "character.txt").
//
// Keys and values are byte strings exactly as they stand in the file, in
// whatever 8-bit encoding the file uses; nothing is trimmed or converted.
// Plain standard C++, so it builds and is tested on any platform.
#ifndef TANDREVO_SETTING_SETTING_FILE_H
#define TANDREVO_SETTING_SETTING_FILE_H

#include <cstdint>
#include <map>
#include <string>

class SettingFile {
public:
    // Adds every key=value line of the file at `path` to the map, a later line
    // replacing an earlier one with the same key; returns 0 always. A file that
    // cannot be opened leaves the map as it was; a read failure (memory
    // included) keeps what was stored before it.
    int Read(const char* path);

    // Returns the value stored under `key` (even an empty one), else a copy of
    // `default_value`.
    std::string GetString(const char* key, const char* default_value) const;

    // Returns the value under `key` read as an integer ('&H' or '&h' followed by
    // hexadecimal, else decimal with 32-bit saturation; no digits give 0), or
    // `default_value` when the key is absent.
    int32_t GetInt(const char* key, int32_t default_value) const;

private:
    // Stores one line, taking its bytes (the line is left empty); lines
    // without '=' (the empty line included) are skipped.
    void StoreLine(std::string& line);

    std::map<std::string, std::string> entries_;
};

// Reads `text` as the C runtime's decimal conversion does: leading white
// space, an optional sign, digits up to the first other byte; saturates at
// the 32-bit limits and gives 0 when there are no digits.
int32_t ParseDecimal32(const char* text);

// Reads `text` as a "%x" scan does: leading white space, an optional sign, an
// optional 0x/0X, hexadecimal digits; the value is kept modulo 2^32 and
// negated after '-'; no digits give 0.
int32_t ParseHex32(const char* text);

#endif
