// One client connection of the receiver: HTTP/1.1 requests read off it,
// each POST's body taken as the plugin's form, one answer per request.
// Everything here is hostile input; the rules are the other receivers':
// a body must come with one Content-Length of plain digits, at most 64 KiB,
// and whole; every other method gets 405 and the connection is closed, so
// a body never read can never be read as a request of its own. Plain C++:
// the sockets are the caller's, behind `Connection`.
#ifndef TANDREVO_RECEIVER_HTTP_EXCHANGE_H
#define TANDREVO_RECEIVER_HTTP_EXCHANGE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "form_record.h"

// The largest body and the largest request head (request line and headers)
// read; a longer head is answered 431. The head's limit is Node.js's, which
// receiver.js has and receiver.py keeps too: with the body's, it bounds what
// a client can make the receiver hold.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHead = 16 * 1024;

class Connection {
public:
    enum class Wait {
        kNextRequest,    // between requests: how long an idle client may stay
        kRestOfRequest,  // within one request: until the request's own deadline
    };
    virtual ~Connection() = default;
    // Reads at most `size` bytes into `buffer`; returns how many, 0 when the
    // client has closed, gone quiet too long or the connection failed.
    virtual size_t Receive(char* buffer, size_t size, Wait wait) = 0;
    // Sends all of `bytes`; returns false when they could not be.
    virtual bool Send(std::string_view bytes) = 0;
    // Hears that a request has begun: its deadline runs from here.
    virtual void RequestBegins() {}
};

// What became of a form: status 200 and reason "" when it was logged.
struct Outcome {
    int status = 200;
    std::string reason;
};

class FormSink {
public:
    virtual ~FormSink() = default;
    // Logs an accepted form posted to `path` (UTF-8); returns what became of it.
    virtual Outcome LogForm(const std::string& path, const FormFields& fields) = 0;
    // Hears of a request refused with `status` for `reason`.
    virtual void Refused(const std::string& path, int status, const std::string& reason) = 0;
    // Returns the HTTP date of now, for the answers' Date header.
    virtual std::string Now() = 0;
    // Returns why a form would not be logged now (the reason its answer
    // would give), "" when it would be: the monitor's answer.
    virtual std::string MonitorRefusal() = 0;
};

// The monitor's address is the receiver's with this query, for an uptime
// monitor: a GET or HEAD of it is answered 200 while a form would be
// logged, 503 with the reason otherwise.
constexpr std::string_view kMonitorQuery = "monitor";

// Answers the requests on `connection` until the client is done or the
// connection has to close; never throws.
void ServeConnection(Connection& connection, FormSink& sink);

#endif
