// Byte-level parts of the form request: the urlencoding of UTF-8 text and the
// composition of the body. Plain standard C++, tested on any platform.
#ifndef TANDREVO_ENTRY_FORM_BODY_H
#define TANDREVO_ENTRY_FORM_BODY_H

#include <cstdint>
#include <string>

// Returns `bytes` form-urlencoded: space becomes '+', the 66 unreserved bytes
// A-Z a-z 0-9 - . _ ~ stay, every other byte becomes '%XX' (uppercase hex).
std::string UrlEncodeBytes(const std::string& bytes);

// Returns "function=F&name=N&filename=P&tone=T" with the three texts inserted
// as given (already encoded where they need it) and the tone in signed decimal.
std::string ComposeFormBody(const char* function, const std::string& encoded_name,
                            const std::string& encoded_filename, int32_t tone);

#endif
