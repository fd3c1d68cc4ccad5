#include "exchange/form_post.h"

#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <cstring>

#include "exchange/message.h"

namespace {

const wchar_t kMissingSettings[] = L"plugin.txtにserverとurlを指定してください";
const wchar_t kBodyTooLong[] = L"送信データが長すぎます";
const wchar_t kOpenFailed[] = L"InternetOpen失敗";
const wchar_t kConnectFailed[] = L"InternetConnect失敗";
const wchar_t kOpenRequestFailed[] = L"HttpOpenRequest失敗";
const wchar_t kSendFailed[] = L"HttpSendRequest失敗";
const wchar_t kQueryFailed[] = L"HttpQueryInfo失敗";
const wchar_t kReadFailed[] = L"InternetReadFile失敗";

const char kUserAgent[] = "Tandrevo";
const char kContentType[] = "Content-Type: application/x-www-form-urlencoded";
constexpr DWORD kLengthTextSize = 1000;
constexpr DWORD kTimeoutMs = 1000;
constexpr DWORD kReplyBufferSize = 64 * 1024;

// Windows hands the root handle's time-outs down to the connection and the
// request; Wine does not, and a silent peer would then hold the host until
// it closes. Setting them on every handle makes them hold on both.
void SetTimeouts(HINTERNET handle) {
    static const DWORD kOptions[] = {
        INTERNET_OPTION_CONNECT_TIMEOUT,   INTERNET_OPTION_SEND_TIMEOUT,
        INTERNET_OPTION_RECEIVE_TIMEOUT,   INTERNET_OPTION_DATA_SEND_TIMEOUT,
        INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
    };
    for (DWORD option : kOptions) {
        DWORD value = kTimeoutMs;
        InternetSetOptionA(handle, option, &value, sizeof value);
    }
}

// What one exchange opened; released in the reverse order of opening.
struct OpenedHandles {
    HINTERNET root = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HGLOBAL reply = nullptr;

    ~OpenedHandles() {
        if (reply != nullptr) GlobalFree(reply);
        if (request != nullptr) InternetCloseHandle(request);
        if (connection != nullptr) InternetCloseHandle(connection);
        if (root != nullptr) InternetCloseHandle(root);
    }
};

// The error code is taken before anything else can overwrite it.
void Fail(const wchar_t* text) {
    DWORD error_code = GetLastError();
    ShowFailure(text, error_code);
}

// The reply is consumed up to the length the server announced, through
// memory of a fixed bound: the header is the server's word, and the host's
// memory must not follow it. Ends when that many bytes have been read, when
// the reply ends early, or with the failure message when a read fails.
void ReadAnnouncedBody(OpenedHandles& ex, DWORD announced) {
    const DWORD buffer_size = announced < kReplyBufferSize ? announced : kReplyBufferSize;
    ex.reply = GlobalAlloc(GMEM_ZEROINIT, buffer_size);
    if (ex.reply == nullptr) return;
    DWORD total = 0;
    while (total < announced) {
        const DWORD left = announced - total;
        DWORD read = 0;
        if (!InternetReadFile(ex.request, ex.reply, left < buffer_size ? left : buffer_size, &read)) {
            return Fail(kReadFailed);
        }
        if (read == 0) return;
        total += read;
    }
}

void RunExchange(const char* server, const char* path, int32_t port, const char* body) {
    OpenedHandles ex;
    ex.root = InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (ex.root == nullptr) return Fail(kOpenFailed);
    SetTimeouts(ex.root);

    ex.connection = InternetConnectA(ex.root, server, static_cast<INTERNET_PORT>(port & 0xFFFF),
                                     nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (ex.connection == nullptr) return Fail(kConnectFailed);
    SetTimeouts(ex.connection);

    ex.request = HttpOpenRequestA(ex.connection, "POST", path, "HTTP/1.1", nullptr, nullptr,
                                  INTERNET_FLAG_RELOAD, 0);
    if (ex.request == nullptr) return Fail(kOpenRequestFailed);
    SetTimeouts(ex.request);

    char body_copy[kMaxBodyLength + 1] = {};
    std::strncpy(body_copy, body, kMaxBodyLength);
    if (!HttpSendRequestA(ex.request, kContentType, sizeof kContentType - 1, body_copy,
                          static_cast<DWORD>(std::strlen(body_copy)))) {
        return Fail(kSendFailed);
    }

    // One byte beyond the size handed over keeps the text terminated whatever
    // the platform writes.
    char length_text[kLengthTextSize + 1] = {};
    DWORD length_size = kLengthTextSize;
    if (!HttpQueryInfoA(ex.request, HTTP_QUERY_CONTENT_LENGTH, length_text, &length_size, nullptr)) {
        return Fail(kQueryFailed);
    }

    // long is 32 bits on Windows: out-of-range lengths saturate. A length of
    // 0 or less asks for nothing.
    long length = std::strtol(length_text, nullptr, 10);
    if (length <= 0) return;
    ReadAnnouncedBody(ex, static_cast<DWORD>(length));
}

}  // namespace

int PostForm(const char* server, const char* path, int32_t port, const char* body) {
    if (server[0] == '\0' || path[0] == '\0') {
        ShowMessage(kMissingSettings);
        return -1;
    }
    if (std::strlen(body) > kMaxBodyLength) {
        ShowMessage(kBodyTooLong);
        return -1;
    }
    RunExchange(server, path, port, body);
    return 0;
}
