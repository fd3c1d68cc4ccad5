#include "support/http_peer.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr int kReadTimeoutMs = 3000;

// Held as a function-local static by the code that opens sockets, so Winsock starts on first use
// and stays up until the process exits. Winsock counts its startups, so two holders do not disturb
// each other.
struct WinsockUser {
    WinsockUser() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUser() { WSACleanup(); }
};

// A send may take fewer bytes than offered, so the loop continues from where the last one stopped.
// A size of 0 succeeds without sending.
bool SendAll(SOCKET s, const char* bytes, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        int n = send(s, bytes + sent, static_cast<int>(size - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(SOCKET s, const std::string& bytes) { return SendAll(s, bytes.data(), bytes.size()); }

bool SendFiller(SOCKET s, size_t size) {
    // One shared block is sent repeatedly, so memory use does not grow with the size: 150000 bytes
    // go out as 65536, 65536 and 18928.
    static const std::string chunk(64 * 1024, 'f');
    while (size > 0) {
        size_t part = size < chunk.size() ? size : chunk.size();
        if (!SendAll(s, chunk.data(), part)) return false;
        size -= part;
    }
    return true;
}

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request (head and the body its Content-Length announces).
bool ReadRequest(SOCKET s, ReceivedRequest& request) {
    std::string data;
    char buffer[65536];
    size_t head_end = std::string::npos;
    size_t body_length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            // The search covers all the data so far, so a blank line split between two reads is
            // still found. Once it is found, the head is not parsed again.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t line_start = 0;
                std::string head = data.substr(0, head_end);
                for (;;) {
                    size_t line_end = head.find("\r\n", line_start);
                    // The last header has no CR LF after it, as the head was cut before the blank
                    // line. line_end is then npos, and substr takes everything that remains.
                    std::string line = head.substr(line_start, line_end - line_start);
                    if (line_start == 0) {
                        request.request_line = line;
                    } else {
                        request.headers.push_back(line);
                        if (Lower(line).rfind("content-length:", 0) == 0) {
                            // 15 is the length of "content-length:", and strtoul skips the space
                            // that may follow. Without this header the length stays 0 and the
                            // request ends at the blank line.
                            body_length = std::strtoul(line.c_str() + 15, nullptr, 10);
                        }
                    }
                    if (line_end == std::string::npos) break;
                    line_start = line_end + 2;
                }
            }
        }
        // The 4 is the blank line's CR LF CR LF: with head_end at 100 and a body of 5, the request
        // is complete at 109 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) {
            request.body = data.substr(head_end + 4, body_length);
            return true;
        }
        int n = recv(s, buffer, sizeof buffer, 0);
        // A closed connection, an error or a receive timeout ends here, and the caller then
        // records nothing of the partial request.
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::string ReplyHead(const std::string& status, const std::string& headers) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

std::string ReplyWithBody(const std::string& status, const std::string& body) {
    return ReplyHead(status, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

int ClosedLoopbackPort() {
    static WinsockUser winsock;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which makes the system choose a free one; getsockname then tells
    // which.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    closesocket(s);
    return ntohs(address.sin_port);
}

HttpPeer::HttpPeer() {
    static WinsockUser winsock;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0) {
        throw std::runtime_error("test peer cannot listen on 127.0.0.1");
    }
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listener at once and the constructor may throw
    // before this point.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Closing the listener is what ends the blocking accept.
HttpPeer::~HttpPeer() {
    stopping_ = true;
    closesocket(listener_);
    acceptor_.join();
    while (serving_ > 0) Sleep(10);
    for (HANDLE thread : workers_) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

void HttpPeer::SetScript(const PeerScript& script) {
    std::lock_guard<SlimLock> lock(mutex_);
    script_ = script;
}

std::vector<ReceivedRequest> HttpPeer::TakeRequests() {
    std::lock_guard<SlimLock> lock(mutex_);
    std::vector<ReceivedRequest> taken;
    taken.swap(requests_);
    return taken;
}

bool HttpPeer::Hold(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        // Short naps instead of one long sleep let a stopping peer end a 5000 ms hold within about
        // 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

DWORD WINAPI HttpPeer::ServeJob(void* context) {
    // The worker owns the job and frees it on return. By then the peer may already be destroyed,
    // so nothing after Serve may touch it.
    std::unique_ptr<Job> job(static_cast<Job*>(context));
    job->peer->Serve(job->socket, job->script);  // the last use of the peer
    return 0;
}

// One blocking accept at a time, and workers whose thread handles are kept
// until WaitIdle has seen each thread end: once idle, the peer holds a
// constant set of handles, so the figures of the process under test show
// only what the module holds. (A polling select would make a handle for
// every wait.)
void HttpPeer::AcceptLoop() {
    for (;;) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (stopping_) {
            if (s != INVALID_SOCKET) closesocket(s);
            return;
        }
        if (s == INVALID_SOCKET) continue;
        ++connections_;
        ++serving_;
        PeerScript script;
        {
            std::lock_guard<SlimLock> lock(mutex_);
            script = script_;
        }
        auto* job = new Job{this, s, script};
        HANDLE thread = CreateThread(nullptr, 0, ServeJob, job, 0, nullptr);
        if (thread == nullptr) {
            delete job;
            closesocket(s);
            --serving_;
            continue;
        }
        std::lock_guard<SlimLock> lock(mutex_);
        workers_.push_back(thread);
    }
}

bool HttpPeer::WaitIdle(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (serving_ > 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A connection is counted served just before its thread ends; until it
    // has ended, the thread still holds what it used (under Wine, an Event
    // for the sockets it touched): each is waited for by its handle.
    std::vector<HANDLE> ended;
    {
        std::lock_guard<SlimLock> lock(mutex_);
        ended.swap(workers_);
    }
    bool all_ended = true;
    for (HANDLE thread : ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (WaitForSingleObject(thread, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0) {
            all_ended = false;
            std::lock_guard<SlimLock> lock(mutex_);
            workers_.push_back(thread);  // still running: waited for next time
            continue;
        }
        CloseHandle(thread);
    }
    return all_ended;
}

void HttpPeer::Serve(SOCKET s, PeerScript script) {
    // Lowers the count on every way out of Serve, after the socket is closed and the request
    // recorded.
    struct Done {
        std::atomic<int>& serving;
        ~Done() { --serving; }
    } done{serving_};
    if (script.action == PeerAction::kCloseAtOnce) {
        closesocket(s);
        return;
    }
    // The limit applies to each recv, not to the whole request, so a slow client that keeps
    // sending is not cut off.
    DWORD timeout = kReadTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    ReceivedRequest request;
    if (ReadRequest(s, request)) {
        // Recorded before the reply goes out, so a client that has its answer can already find its
        // request in TakeRequests. The script is played even when reading failed.
        std::lock_guard<SlimLock> lock(mutex_);
        requests_.push_back(request);
    }
    switch (script.action) {
        case PeerAction::kReply:
            if (SendAll(s, script.reply) && SendFiller(s, script.filler_bytes)) ++completed_replies_;
            break;
        case PeerAction::kSilent:
            Hold(script.hold_ms);
            break;
        case PeerAction::kReplyThenStall:
            SendAll(s, script.reply);
            Hold(script.hold_ms);
            break;
        case PeerAction::kCloseAfterRead:
        case PeerAction::kCloseAtOnce:
            break;
    }
    shutdown(s, SD_BOTH);
    closesocket(s);
}
