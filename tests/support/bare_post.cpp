#include "support/bare_post.h"

#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>

namespace {

const char kBody[] = "function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60";

void SetTimeouts(HINTERNET handle) {
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                         INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                         INTERNET_OPTION_DATA_RECEIVE_TIMEOUT}) {
        // In milliseconds, and for each option separately, so a whole exchange may take longer
        // than one second.
        DWORD value = 1000;
        InternetSetOptionA(handle, option, &value, sizeof value);
    }
}

}  // namespace

bool BarePost(int port) {
    bool ok = false;
    HINTERNET root = InternetOpenA("Tandrevo", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    SetTimeouts(root);
    HINTERNET connection = InternetConnectA(root, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    SetTimeouts(connection);
    HINTERNET request = HttpOpenRequestA(connection, "POST", "/voice/get", "HTTP/1.1", nullptr, nullptr,
                                         INTERNET_FLAG_RELOAD, 0);
    SetTimeouts(request);
    const char type[] = "Content-Type: application/x-www-form-urlencoded";
    char body[1024];
    std::strcpy(body, kBody);
    if (HttpSendRequestA(request, type, sizeof type - 1, body, static_cast<DWORD>(std::strlen(body)))) {
        char length_text[1001] = {};
        // One less than the zeroed buffer holds, so the text strtol reads stays terminated.
        DWORD size = 1000;
        if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, length_text, &size, nullptr)) {
            long length = std::strtol(length_text, nullptr, 10);
            char reply[4096];
            DWORD read = 0;
            // The length is checked before the read, so a reply announced as 5000 bytes gives
            // false and nothing is written past the 4096-byte buffer.
            ok = length > 0 && length <= static_cast<long>(sizeof reply) &&
                 InternetReadFile(request, reply, static_cast<DWORD>(length), &read) != FALSE;
        }
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(root);
    return ok;
}
