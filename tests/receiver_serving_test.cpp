// What the Windows receiver's two fronts share above their sockets and
// handles: a stalled window never holds up the receiver, and a connection's
// end drains the client for a bounded while only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client_connection.h"
#include "line_printer.h"

namespace {

// A window whose first write stalls until it is let go, as a console does
// while text is selected in it.
struct StalledWindow {
    std::mutex mutex;
    std::condition_variable changed;
    bool stalling = false, let_go = false;
    std::vector<std::string> lines;

    void Write(const std::string& line) {
        std::unique_lock<std::mutex> hold(mutex);
        if (lines.empty() && !let_go) {
            stalling = true;
            changed.notify_all();
            // Bounded, so that a printer that waits for it fails rather than hangs.
            changed.wait_for(hold, std::chrono::seconds(30), [&] { return let_go; });
        }
        lines.push_back(line);
        changed.notify_all();
    }

    // Waits until `count` lines are written or 30 s have gone by.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return lines.size() >= count; });
    }
};

TEST(LinePrinter, AStalledWindowKeepsTenThousandLinesAndCountsTheRest) {
    // Queued printers are never destroyed: their thread outlives them.
    static StalledWindow* window = new StalledWindow;
    static LinePrinter* printer = new LinePrinter([](const std::string& line) { window->Write(line); }, true);

    printer->Say("first");
    {
        std::unique_lock<std::mutex> hold(window->mutex);
        ASSERT_TRUE(window->changed.wait_for(hold, std::chrono::seconds(30), [] { return window->stalling; }));
    }
    // None of these may wait for the stalled window.
    for (int i = 0; i < 10000 + 7; ++i) printer->Say("line " + std::to_string(i));
    {
        std::lock_guard<std::mutex> hold(window->mutex);
        EXPECT_TRUE(window->lines.empty());
        window->let_go = true;
        window->changed.notify_all();
    }
    ASSERT_TRUE(window->WaitFor(1 + 10000 + 1));
    std::lock_guard<std::mutex> hold(window->mutex);
    ASSERT_EQ(window->lines.size(), 1u + 10000 + 1);
    EXPECT_EQ(window->lines[0], "first");
    EXPECT_EQ(window->lines[1], "line 0");
    EXPECT_EQ(window->lines[10000], "line 9999");
    EXPECT_EQ(window->lines.back(), "（表示しきれなかった行: 7） / (7 lines not shown)");
}

TEST(LinePrinter, UnqueuedLinesAreWrittenBeforeSayReturns) {
    std::vector<std::string> written;
    LinePrinter now([&](const std::string& line) { written.push_back(line); }, false);
    now.Say("cannot listen");
    now.Say("press Enter");
    EXPECT_EQ(written, (std::vector<std::string>{"cannot listen", "press Enter"}));
}

// A client that, once the answer is sent, keeps sending `left` bytes (or
// without end) and then closes.
class ChattyClient : public ClientConnection {
public:
    explicit ChattyClient(size_t left, bool endless = false) : left_(left), endless_(endless) {}

    bool Send(std::string_view) override { return true; }

    bool ended_sending = false;
    size_t read = 0, read_before_ending = 0, largest_read = 0;

private:
    bool Readable(int) override { return true; }
    size_t ReadSome(char* buffer, size_t size) override {
        size_t got = endless_ ? size : std::min(size, left_);
        std::memset(buffer, 'x', got);
        left_ -= endless_ ? 0 : got;
        read += got;
        if (!ended_sending) read_before_ending += got;
        largest_read = std::max(largest_read, size);
        return got;
    }
    void EndSending() override { ended_sending = true; }

    size_t left_;
    bool endless_;
};

TEST(ClientConnection, FinishingDrainsWhatTheClientStillSendsButNotWithoutEnd) {
    struct Case {
        size_t sends;
        bool endless;
        size_t drained_at_least, drained_at_most;
    };
    const Case cases[] = {
        {0, false, 0, 0},                             // closed at once
        {10000, false, 10000, 10000},                 // the rest of a body, read to its end
        {0, true, 256 * 1024, 256 * 1024 + 4096},     // a client that never stops
    };
    for (const Case& c : cases) {
        ChattyClient client(c.sends, c.endless);
        client.Finish();
        EXPECT_TRUE(client.ended_sending);
        EXPECT_EQ(client.read_before_ending, 0u);
        EXPECT_GE(client.read, c.drained_at_least) << c.sends << " " << c.endless;
        EXPECT_LE(client.read, c.drained_at_most) << c.sends << " " << c.endless;
    }
}

TEST(ClientConnection, AReceiveAsksAtMost64KiBOfTheSocket) {
    ChattyClient client(0, true);
    std::vector<char> buffer(1 << 20);
    client.RequestBegins();
    EXPECT_EQ(client.Receive(buffer.data(), buffer.size(), Connection::Wait::kRestOfRequest), 65536u);
    EXPECT_EQ(client.largest_read, 65536u);
}

}  // namespace
