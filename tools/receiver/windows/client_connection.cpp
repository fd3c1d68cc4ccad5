#include "client_connection.h"

#include <thread>
#include <utility>

#include "receiver_options.h"

size_t ClientConnection::Receive(char* buffer, size_t size, Wait wait) {
    using Clock = std::chrono::steady_clock;
    long long wait_ms = kIdleMs;
    if (wait == Wait::kRestOfRequest) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return 0;
        if (left < wait_ms) wait_ms = left;
    }
    if (!Readable(static_cast<int>(wait_ms))) return 0;
    // At most 64 KiB a read: Winsock takes the size as an int.
    return ReadSome(buffer, size < 65536 ? size : 65536);
}

void ClientConnection::RequestBegins() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestMs);
}

void ClientConnection::Finish() {
    EndSending();
    char buffer[4096];
    size_t drained = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (drained < 256 * 1024 && std::chrono::steady_clock::now() < until) {
        if (!Readable(200)) continue;
        size_t got = ReadSome(buffer, sizeof buffer);
        if (got == 0) break;
        drained += got;
    }
}

void Workers::ServeAll(const std::function<std::unique_ptr<ClientConnection>()>& accept) {
    while (true) {
        WaitForRoom();
        std::unique_ptr<ClientConnection> client = accept();
        if (!client) {
            // Out of sockets or memory for a moment: the next may be had.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        Serve(std::move(client));
    }
}

void Workers::WaitForRoom() {
    std::unique_lock<std::mutex> hold(mutex_);
    room_.wait(hold, [&] { return busy_ + static_cast<int>(waiting_.size()) < kMaxConnections; });
}

void Workers::Serve(std::unique_ptr<ClientConnection> client) {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_.push_back(std::move(client));
    // A thread woken counts as idle until it has taken a client: each
    // client waiting needs an idle thread of its own, or a new one.
    if (idle_ >= static_cast<int>(waiting_.size())) {
        work_.notify_one();
        return;
    }
    try {
        std::thread([this] { Work(); }).detach();
        ++threads_;
    } catch (...) {
        // No new thread to be had: the ones there take it in turn.
        if (threads_ == 0) waiting_.pop_back();
    }
}

void Workers::Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        ++idle_;
        bool given = work_.wait_for(hold, std::chrono::seconds(30), [&] { return !waiting_.empty(); });
        --idle_;
        if (!given) break;
        std::unique_ptr<ClientConnection> client = std::move(waiting_.front());
        waiting_.pop_front();
        ++busy_;
        hold.unlock();
        ServeConnection(*client, sink_);
        client->Finish();
        client.reset();
        hold.lock();
        --busy_;
        room_.notify_one();
    }
    --threads_;
}
