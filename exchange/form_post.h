// One HTTP form POST to the server named in "plugin.txt", over WinINet.
#ifndef TANDREVO_EXCHANGE_FORM_POST_H
#define TANDREVO_EXCHANGE_FORM_POST_H

#include <cstddef>
#include <cstdint>

// The longest body the exchange sends; it fits with its terminator in the
// 1024-byte copy handed to the platform. A longer body is refused, never
// cut: a cut body names another file.
constexpr size_t kMaxBodyLength = 1023;

// Posts `body` (application/x-www-form-urlencoded) to `path` on `server`:`port`
// (low 16 bits), reads the reply body its Content-Length announces and drops
// it. Returns -1, after telling the user, when `server` or `path` is empty or
// the body is longer than kMaxBodyLength characters; otherwise 0, every failure of the
// exchange having been shown in a message box with its error code.
int PostForm(const char* server, const char* path, int32_t port, const char* body);

#endif
