// A client of the receiver from accept to close: its socket read with the
// receiver's time-outs, and the threads that serve the clients. Both builds
// serve by this one source, so the host build the native lanes hold to the
// receivers' contract waits, drains and takes its turns as the .exe does.
// Plain C++: the socket's calls are the front's, behind ClientConnection.
#ifndef TANDREVO_RECEIVER_CLIENT_CONNECTION_H
#define TANDREVO_RECEIVER_CLIENT_CONNECTION_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "http_exchange.h"

// A client's socket; the front's class for it closes the socket when destroyed.
class ClientConnection : public Connection {
public:
    size_t Receive(char* buffer, size_t size, Wait wait) final;
    void RequestBegins() final;

    // Ends the connection so that the last answer reaches the client: what
    // it still sends is read and dropped for a moment, as closing a socket
    // with bytes unread would reset the connection, answer and all.
    void Finish();

protected:
    // Returns whether there is something to read (or the client has gone)
    // within `wait_ms`.
    virtual bool Readable(int wait_ms) = 0;
    // Reads at most `size` bytes of what there is; returns how many, 0 when
    // the client has closed or the socket failed.
    virtual size_t ReadSome(char* buffer, size_t size) = 0;
    // Tells the client that nothing more will be sent.
    virtual void EndSending() = 0;

private:
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
};

// The threads that serve the connections. A thread done with one waits a
// while for the next, as starting a thread costs more than a whole form.
class Workers {
public:
    explicit Workers(FormSink& sink) : sink_(sink) {}

    // Serves the clients `accept` gives, one by one as they come, for ever;
    // `accept` gives none when it failed.
    [[noreturn]] void ServeAll(const std::function<std::unique_ptr<ClientConnection>()>& accept);

private:
    // Waits until one more connection can be taken: at most kMaxConnections
    // are served or waiting; the rest wait in the system's queue.
    void WaitForRoom();
    // Has `client` served, by a waiting thread or a new one.
    void Serve(std::unique_ptr<ClientConnection> client);
    void Work();

    FormSink& sink_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::unique_ptr<ClientConnection>> waiting_;
    int idle_ = 0, busy_ = 0, threads_ = 0;
};

#endif
