// The DLL under faults, hostile input and load: every call returns 0, shows
// exactly the expected messages, and leaves no handle or memory behind.
// Figures are printed as tables, for the record.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "support/bare_post.h"
#include "support/module_fixture.h"
#include "support/process_stats.h"
#include "support/threads.h"

namespace {

const wchar_t kAnyCode[] = L"Err code *";  // any code but 0

// Compares box texts, where kAnyCode stands for "Err code N" with N not 0.
bool TextsMatch(const std::vector<std::wstring>& seen, const std::vector<std::wstring>& expected) {
    if (seen.size() != expected.size()) return false;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (expected[i] == kAnyCode) {
            if (seen[i].rfind(L"Err code ", 0) != 0 || seen[i] == L"Err code 0") return false;
        } else if (seen[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

bool PortListens(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    bool listens = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return listens;
}

class FaultTest : public ModuleTest {
protected:
    // Lets the peer finish with its connections, so that only what the
    // module holds is counted.
    static ProcessStats SettledStats() {
        peer_->WaitIdle(10000);
        Sleep(150);
        return ReadProcessStats();
    }
};

// Every reply and connection fault the exchange can meet, in one table.
struct FaultCase {
    const char* label;
    std::string plugin;  // plugin.txt, "%PORT%" standing for the peer's port; empty: the default
    PeerScript script;
    std::vector<std::wstring> texts;
    int requests;  // how many the peer must receive; -1: not checked
    bool large_reply = false;      // announces or carries a large body: the call's memory stays bounded
    bool reply_completes = false;  // the peer's send of the whole reply must go through
    // Texts that are as right as `texts`, where the platform may meet the
    // fault at either of two steps; empty: none.
    std::vector<std::wstring> or_texts = {};
};

std::string WithPort(std::string text, int port) {
    size_t at = text.find("%PORT%");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
    return text;
}

TEST_F(FaultTest, FaultMatrix) {
    const int closed_port = ClosedLoopbackPort();
    const std::vector<FaultCase> cases = {
        {"connection refused", "server=127.0.0.1\nurl=/v\nport=" + std::to_string(closed_port) + "\n", {},
         {kSendFailed, L"Err code 12029"}, 0},
        {"accepts, never answers", "", {PeerAction::kSilent, "", 2500}, {kSendFailed, L"Err code 12030"}, 1},
        {"headers, then stalls mid-body", "",
         {PeerAction::kReplyThenStall, ReplyHead("200 OK", "Content-Length: 100\r\n") + "partial", 2500},
         {kReadFailed, kAnyCode}, 1},
        {"closes mid-headers", "", {PeerAction::kReply, "HTTP/1.1 200 OK\r\nContent-Le"},
         {kQueryFailed, L"Err code 12150"}, 1},
        {"closes mid-body", "", {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 100\r\n") + "0123456789"},
         {}, 1},
        // The peer's close races the module's send: the send fails, or it
        // goes into the socket before the close and the reply is missing.
        {"closes at once", "", {PeerAction::kCloseAtOnce, ""}, {kSendFailed, kAnyCode}, 0, false, false,
         {kQueryFailed, L"Err code 12150"}},
        {"closes after reading", "", {PeerAction::kCloseAfterRead, ""}, {kQueryFailed, L"Err code 12150"}, 1},
        {"chunked, no Content-Length", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n"},
         {kQueryFailed, L"Err code 12150"}, 1},
        {"Content-Length 0", "", {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 0\r\n")}, {}, 1},
        {"Content-Length abc", "", {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: abc\r\n") + "x"}, {}, 1},
        {"Content-Length -5", "", {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: -5\r\n") + "x"}, {}, 1},
        {"Content-Length 4000000000", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 4000000000\r\n") + "x"}, {}, 1, true},
        {"Content-Length ' 12'", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length:  12\r\n") + "0123456789ab"}, {}, 1},
        {"Content-Length 12abc", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 12abc\r\n") + "0123456789ab"}, {}, 1},
        {"200 with a body", "", {PeerAction::kReply, ReplyWithBody("200 OK", "stored")}, {}, 1},
        {"404 with a body", "", {PeerAction::kReply, ReplyWithBody("404 Not Found", "none")}, {}, 1},
        {"500 with a body", "", {PeerAction::kReply, ReplyWithBody("500 Internal Server Error", "x")}, {}, 1},
        {"1 MiB reply", "", {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 1048576\r\n"), 0, 1u << 20},
         {}, 1, true, true},
        {"announces 2,147,483,647, sends 1", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 2147483647\r\n") + "x"}, {}, 1, true},
        {"announces 300,000,000, sends 1", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 300000000\r\n") + "x"}, {}, 1, true},
        {"64 MiB reply", "",
         {PeerAction::kReply, ReplyHead("200 OK", "Content-Length: 67108864\r\n"), 0, 64u << 20}, {}, 1, true,
         true},
        {"name that does not resolve", "server=tandrevo-test.invalid\nurl=/v\nport=%PORT%\n", {},
         {kSendFailed, L"Err code 12007"}, 0},
        {"server with spaces", "server=127.0.0.1 x\nurl=/v\nport=%PORT%\n", {}, {kSendFailed, kAnyCode}, 0},
        {"url without a leading /", "server=127.0.0.1\nurl=voice/get\nport=%PORT%\n", {}, {}, 1},
    };

    // The first exchanges set up what WinINet keeps for the process.
    Call("getfrqdata", "warm.wav", 1);
    folder_->WritePlugin(closed_port);
    Call("getfrqdata", "warm.wav", 1);

    std::printf("\n%-34s | %-40s | handles    | committed KiB     | peak WS growth KiB | s\n", "case",
                "texts seen");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.plugin.empty()) {
            folder_->WritePlugin(peer_->port());
        } else {
            folder_->Write("plugin.txt", WithPort(c.plugin, peer_->port()));
        }
        peer_->SetScript(c.script);
        const int completed_before = peer_->completed_replies();
        ProcessStats before = SettledStats();
        Outcome out = Call("getfrqdata", "a.wav", 60);
        ProcessStats after = SettledStats();
        std::vector<ReceivedRequest> late = peer_->TakeRequests();
        out.requests.insert(out.requests.end(), late.begin(), late.end());
        const long peak_growth = KiB(after.peak_working_set_bytes) - KiB(before.peak_working_set_bytes);
        std::printf("%-34s | %-40s | %4ld/%-4ld  | %7ld/%-7ld   | %8ld           | %.2f\n", c.label,
                    out.texts.empty() ? "(none)" : Joined(out.texts).c_str(), before.handles, after.handles,
                    KiB(before.committed_bytes), KiB(after.committed_bytes), peak_growth, out.seconds);
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(TextsMatch(out.texts, c.texts) || (!c.or_texts.empty() && TextsMatch(out.texts, c.or_texts)))
            << Joined(out.texts);
        EXPECT_LT(out.seconds, 4.0);  // the 1000 ms time-outs hold
        EXPECT_EQ(after.handles, before.handles) << "grown: " << HandleGrowthByType(before, after);
        // Whatever the reply announces or carries, the call's memory stays
        // within a fixed bound: under 1 MiB beyond what a small reply costs.
        if (c.large_reply) {
            EXPECT_LT(peak_growth, 1024);
        }
        if (c.requests >= 0) {
            EXPECT_EQ(static_cast<int>(out.requests.size()), c.requests);
        }
        if (c.reply_completes) {
            EXPECT_EQ(peer_->completed_replies(), completed_before + 1) << "the reply was not read to its end";
        }
    }
    std::fflush(stdout);
}

TEST_F(FaultTest, UrlWithoutLeadingSlashStillReachesTheServer) {
    // The module hands the url over as written; WinINet puts the '/' in front.
    folder_->WritePlugin(peer_->port(), "voice/get?x=1");
    Outcome out = Call("getfrqdata", "a.wav", 60);
    EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
    ASSERT_EQ(out.requests.size(), 1u);
    EXPECT_EQ(out.requests[0].request_line, "POST /voice/get?x=1 HTTP/1.1");
}

TEST_F(FaultTest, PortZeroGoesToTheHttpDefault) {
    if (PortListens(80)) GTEST_SKIP() << "something listens on port 80 here";
    folder_->Write("plugin.txt", "server=127.0.0.1\nurl=/v\nport=0\n");
    Outcome out = Call("getfrqdata", "a.wav", 60);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.texts, (std::vector<std::wstring>{kSendFailed, L"Err code 12029"})) << Joined(out.texts);
}

struct NameCase {
    const char* label;
    std::string filename;
    bool sent;             // false: refused as too long
    std::string encoded;   // the filename field as sent; empty: not checked
    UINT code_page;        // 0: any
};

TEST_F(FaultTest, LongAndOddFileNames) {
    folder_->Write("character.txt", "name=v\r\n");
    const std::vector<NameCase> cases = {
        {"0 bytes", "", true, "", 0},
        {"1 byte", "a", true, "a", 0},
        {"300 bytes", std::string(300, 'b'), true, std::string(300, 'b'), 0},
        {"2,000 bytes", std::string(2000, 'c'), false, "", 0},
        {"100,000 bytes", std::string(100000, 'd'), false, "", 0},
        {"100,000 escaped bytes", std::string(100000, '%'), false, "", 0},
        {"trail byte is a backslash", "\x95\x5c\\\x95\x5c.wav", true, "%E8%A1%A8%5C%E8%A1%A8.wav", 932},
        {"lead byte at the end", "a\x81", true, "", 932},
        {"lead byte before a space", "\x81 b", true, "", 932},
        {"bytes no code page 932 text has", "\xff\xfe\xa0\x80", true, "", 932},
        {"control bytes", "\x01\x1f\x7f", true, "%01%1F%7F", 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.code_page != 0 && GetACP() != c.code_page) continue;
        Outcome out = Call("getfrqdata", c.filename.c_str(), 60);
        EXPECT_EQ(out.result, 0);
        if (!c.sent) {
            EXPECT_EQ(out.texts, std::vector<std::wstring>{kBodyTooLong}) << Joined(out.texts);
            EXPECT_TRUE(out.requests.empty());
            continue;
        }
        EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
        ASSERT_EQ(out.requests.size(), 1u);
        const std::string& body = out.requests[0].body;
        const std::string prefix = "function=getfrqdata&name=v&filename=";
        ASSERT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
        ASSERT_GE(body.size(), prefix.size() + 8);
        std::string field = body.substr(prefix.size(), body.size() - prefix.size() - 8);
        EXPECT_EQ(body.substr(body.size() - 8), "&tone=60");
        if (!c.encoded.empty() || c.filename.empty()) {
            EXPECT_EQ(field, c.encoded);
        }
        // Whatever the bytes, the field holds only form-safe characters.
        EXPECT_EQ(field.find_first_of("&= "), std::string::npos) << field;
    }
}

TEST_F(FaultTest, ConcurrentCallsStayApart) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 50;
    std::atomic<int> bad_results{0};
    std::atomic<int> boxes_seen{0};
    auto calls_on_threads = [&](int calls) {
        RunOnThreads(kThreads, [&](int t) {
            BoxCatcher catcher;  // a box on this thread must not wait for a user
            DataRequest frq = folder_->Export("getfrqdata");
            DataRequest pcm = folder_->Export("getpcmdata");
            for (int i = 0; i < calls; ++i) {
                std::string name = "t" + std::to_string(t) + " c" + std::to_string(i) + ".wav";
                if ((i % 2 == 0 ? frq : pcm)(name.c_str(), t * 1000 + i) != 0) ++bad_results;
            }
            boxes_seen += static_cast<int>(catcher.Take().size());
        });
    };
    // A first round, as large as the measured one, pays what eight threads
    // cost the process once: stacks that Wine frees late, heap arenas, and a
    // wait object (an Event or, in 32-bit Wine, a Semaphore) for each lock
    // the first time two threads meet in it. Which round meets a rarely
    // contended lock first is chance (seen: "Event +1" after the second
    // round in 1 run of 7), so the measured round may still add a few of
    // those, and only of those types.
    constexpr long kLazyLockObjects = 3;
    calls_on_threads(kCallsPerThread);
    peer_->TakeRequests();
    ProcessStats before = SettledStats();
    calls_on_threads(kCallsPerThread);
    ProcessStats after = SettledStats();
    std::vector<ReceivedRequest> requests = peer_->TakeRequests();

    EXPECT_EQ(bad_results, 0);
    EXPECT_EQ(boxes_seen, 0);
    ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kCallsPerThread));
    std::vector<bool> seen(kThreads * kCallsPerThread, false);
    for (const ReceivedRequest& r : requests) {
        int t = -1, i = -1, tone = -1;
        char function[16] = {};
        ASSERT_EQ(std::sscanf(r.body.c_str(), "function=%10[a-z]&name=Sample+Voice&filename=t%d+c%d.wav&tone=%d",
                              function, &t, &i, &tone), 4) << r.body;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kCallsPerThread) << r.body;
        EXPECT_EQ(tone, t * 1000 + i) << r.body;
        EXPECT_STREQ(function, i % 2 == 0 ? "getfrqdata" : "getpcmdata") << r.body;
        EXPECT_FALSE(seen[t * kCallsPerThread + i]) << "twice: " << r.body;
        seen[t * kCallsPerThread + i] = true;
    }
    std::printf("%d threads x %d calls: handles %ld -> %ld (grown: %s), committed %ld -> %ld KiB, peak working set %ld -> %ld KiB\n",
                kThreads, kCallsPerThread, before.handles, after.handles,
                HandleGrowthByType(before, after).c_str(), KiB(before.committed_bytes),
                KiB(after.committed_bytes), KiB(before.peak_working_set_bytes), KiB(after.peak_working_set_bytes));
    EXPECT_EQ(UnexplainedHandleGrowth(before, after, kLazyLockObjects), "");
    // Eight threads' stacks come and go; what stays must be noise, not calls.
    EXPECT_LT(KiB(after.committed_bytes) - KiB(before.committed_bytes), 2048);
}

// Calls in a row, with the figures at each quarter. What stays committed is
// compared with the same number of bare WinINet POSTs in the same process:
// the platform keeps a little per exchange (about 160 bytes under Wine 8),
// and only what the module adds to that is the module's.
struct QuarterFigures {
    ProcessStats start;
    std::vector<ProcessStats> marks;
    unsigned long milliseconds = 0;

    long HandleChange() const { return marks.back().handles - start.handles; }
    // What the calls keep, quarter by quarter, over the last three quarters:
    // the middle one of the three growths, times three. A leak keeps memory
    // in every quarter and shows in full; a one-time step lands in one
    // quarter and is left out (seen under load in 32-bit Wine: +2,140 KiB
    // committed once between two quarters, flat before and after, and as
    // likely in the bare POST's run as in the module's).
    long SteadyCommittedGrowthKiB() const {
        std::vector<long> growths;
        for (size_t m = 1; m < marks.size(); ++m) {
            growths.push_back(KiB(marks[m].committed_bytes) - KiB(marks[m - 1].committed_bytes));
        }
        std::sort(growths.begin(), growths.end());
        return growths.empty() ? 0 : growths[growths.size() / 2] * static_cast<long>(growths.size());
    }
    void Print(const char* what, int calls) const {
        std::printf("%-22s %6d calls in %6lu ms; handles / committed KiB / working set KiB: start %ld / %ld / %ld",
                    what, calls, milliseconds, start.handles, KiB(start.committed_bytes),
                    KiB(start.working_set_bytes));
        for (size_t m = 0; m < marks.size(); ++m) {
            std::printf(", %zu: %ld / %ld / %ld", (m + 1) * (calls / 4), marks[m].handles,
                        KiB(marks[m].committed_bytes), KiB(marks[m].working_set_bytes));
        }
        std::printf("\n");
    }
};

// The measure above, on figures whose story is known: a leak shows in full,
// a one-time step not at all.
TEST(QuarterFiguresTest, SteadyGrowthKeepsLeaksAndLeavesOutOneTimeSteps) {
    auto figures = [](std::vector<long> committed_kib) {
        QuarterFigures f;
        for (long kib : committed_kib) {
            ProcessStats mark;
            mark.committed_bytes = static_cast<size_t>(kib) * 1024;
            f.marks.push_back(mark);
        }
        return f;
    };
    struct Case {
        const char* label;
        std::vector<long> marks;
        long steady;
    };
    const Case cases[] = {
        {"flat", {40000, 40000, 40000, 40000}, 0},
        {"100 bytes a call over 1,250-call quarters", {40000, 40122, 40244, 40366}, 366},
        {"one step of 2,140 KiB", {40000, 42140, 42140, 42140}, 0},
        {"the step seen, among Wine's own growth", {40016, 42156, 42156, 42280}, 372},
        {"a leak and a step", {40000, 42262, 42384, 42506}, 366},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(figures(c.marks).SteadyCommittedGrowthKiB(), c.steady) << c.label;
    }
}

TEST_F(FaultTest, ManySequentialCallsStayFlat) {
    // The 32-bit lane runs under CPU emulation: fewer calls, the same question.
    const int calls = sizeof(void*) == 8 ? 10000 : 5000;
    DataRequest entry = folder_->Export("getfrqdata");
    BoxCatcher catcher;
    auto run = [&](const std::function<void(int)>& call) {
        for (int i = 0; i < 50; ++i) call(i);
        peer_->TakeRequests();
        QuarterFigures figures;
        figures.start = SettledStats();
        DWORD started = GetTickCount();
        for (int i = 1; i <= calls; ++i) {
            call(i);
            if (i % 500 == 0) peer_->TakeRequests();
            if (i % (calls / 4) == 0) figures.marks.push_back(SettledStats());
        }
        figures.milliseconds = GetTickCount() - started;
        peer_->TakeRequests();
        return figures;
    };
    QuarterFigures module = run([&](int i) { entry("a.wav", i); });
    QuarterFigures floor = run([&](int) { BarePost(peer_->port()); });
    module.Print("getfrqdata (the DLL)", calls);
    floor.Print("bare WinINet POST", calls);

    EXPECT_TRUE(catcher.Take().empty());
    ASSERT_EQ(module.marks.size(), 4u);
    for (const ProcessStats& mark : module.marks) {
        EXPECT_EQ(mark.handles, module.start.handles) << "grown: " << HandleGrowthByType(module.start, mark);
    }
    // A leak of even 100 bytes a call would add several hundred KiB here.
    std::printf("steady committed growth over the last three quarters: DLL %ld KiB, bare POST %ld KiB\n",
                module.SteadyCommittedGrowthKiB(), floor.SteadyCommittedGrowthKiB());
    EXPECT_LT(module.SteadyCommittedGrowthKiB() - floor.SteadyCommittedGrowthKiB(), 256)
        << "the module keeps memory the platform does not";
}

}  // namespace

int main(int argc, char** argv) {
    return RunModuleTests(argc, argv);
}
