// A scripted HTTP peer on 127.0.0.1 for the module's tests: it records every
// request it receives, raw, and answers each connection as scripted.
#ifndef TANDREVO_TESTS_SUPPORT_HTTP_PEER_H
#define TANDREVO_TESTS_SUPPORT_HTTP_PEER_H

#include <winsock2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <windows.h>
#include <string>
#include <thread>
#include <vector>

enum class PeerAction {
    kReply,           // read the request, send `reply` and `filler_bytes`, close
    kSilent,          // read the request, say nothing for `hold_ms`, close
    kCloseAtOnce,     // close the connection as soon as it is accepted
    kCloseAfterRead,  // read the request, close without a word
    kReplyThenStall,  // read the request, send `reply`, hold the line for `hold_ms`, close
};

// Returns a reply's head: the status line, `headers` (each ending in CR LF),
// "Connection: close" and the blank line.
std::string ReplyHead(const std::string& status, const std::string& headers);

// Returns a complete reply with the given status line and body and a
// Content-Length matching the body.
std::string ReplyWithBody(const std::string& status, const std::string& body);

struct PeerScript {
    PeerAction action = PeerAction::kReply;
    std::string reply = ReplyWithBody("200 OK", "ok");
    int hold_ms = 5000;
    // Bytes of filler sent after `reply`, made as they go: a large body must
    // not sit in the memory of the process whose figures are being read.
    size_t filler_bytes = 0;
};

// A lock that never makes a kernel object. winpthreads' std::mutex creates
// an event the first time two threads meet in it, which would show in the
// handle figures of the process under test as if the module had made it.
class SlimLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

struct ReceivedRequest {
    std::string request_line;
    std::vector<std::string> headers;  // "Name: value", in the order received
    std::string body;
};

// Returns a port of 127.0.0.1 that was free a moment ago and has no listener.
int ClosedLoopbackPort();

class HttpPeer {
public:
    HttpPeer();  // listens on a free port of 127.0.0.1; stops itself when destroyed
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    void SetScript(const PeerScript& script);  // for connections accepted from now on
    std::vector<ReceivedRequest> TakeRequests();
    int connections() const { return connections_; }
    // Replies whose every byte the peer's sends took (kReply only).
    int completed_replies() const { return completed_replies_; }
    // Waits until no connection is being served and the thread of each has
    // ended; false after `timeout_ms`.
    bool WaitIdle(int timeout_ms);

private:
    struct Job {
        HttpPeer* peer;
        SOCKET socket;
        PeerScript script;
    };
    static DWORD WINAPI ServeJob(void* job);
    void AcceptLoop();
    void Serve(SOCKET socket, PeerScript script);
    bool Hold(int ms);  // false when the peer is stopping

    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> serving_{0};
    std::atomic<int> completed_replies_{0};
    SlimLock mutex_;
    PeerScript script_;
    std::vector<ReceivedRequest> requests_;
    std::vector<HANDLE> workers_;  // threads of served connections not yet seen ended
    std::thread acceptor_;
};

#endif
