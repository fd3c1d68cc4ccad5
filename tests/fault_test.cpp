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

// The module's time-out of every wait of an exchange (exchange/form_post.cpp).
constexpr double kModuleTimeoutSeconds = 1.0;
// How long a call of the fault table may last. A peer there stalls a call at
// most once, and the time-out that ends the stall ends the call: a call is
// one time-out and its own work. That work took 0.2 s at most here (the
// 64 MiB reply, 32-bit under CPU emulation); the rest is room for a loaded
// 2-core machine, thirty times that.
constexpr double kCallBoundSeconds = kModuleTimeoutSeconds + 6.0;
// How long the table's silent peers hold the line: past the bound, so that a
// call that waits for the peer instead of its own time-out (which would wait
// for ever on a peer that never lets go) lasts longer than the bound allows.
constexpr int kStallMs = static_cast<int>(kCallBoundSeconds * 1000) + 1000;
// How long a connection of the peer can go on after the call that made it
// has returned: the peer's read time-out (3 s, tests/support/http_peer.cpp)
// and one stall at most; the rest is room for a loaded machine.
constexpr int kPeerSettleBoundMs = 3000 + kStallMs + 20000;

class FaultTest : public ModuleTest {
protected:
    // Lets the peer finish with its connections, and their threads end, so
    // that only what the module holds is counted.
    static ProcessStats SettledStats() {
        EXPECT_TRUE(peer_->WaitIdle(kPeerSettleBoundMs))
            << "the peer's connections still run after " << kPeerSettleBoundMs / 1000 << " s";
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
        {"accepts, never answers", "", {PeerAction::kSilent, "", kStallMs}, {kSendFailed, L"Err code 12030"}, 1},
        {"headers, then stalls mid-body", "",
         {PeerAction::kReplyThenStall, ReplyHead("200 OK", "Content-Length: 100\r\n") + "partial", kStallMs},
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
        EXPECT_LT(out.seconds, kCallBoundSeconds) << "the module's time-outs did not end the call";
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

// A run of calls with the figures before it and after each of its parts.
// What stays is compared with the same number of bare WinINet POSTs in the
// same process: the platform keeps a little per exchange (150 to 240 bytes
// of heap under Wine 8), and only what the module adds to that is the
// module's.
struct RunFigures {
    ProcessStats start;
    std::vector<ProcessStats> marks;
    unsigned long milliseconds = 0;

    // What the heaps hold allocated at the last mark beyond the first: a
    // leak in full, however the heap commits pages for it, and nothing of
    // how pages are committed or scattered.
    long long HeapUsedGrowthBytes() const { return marks.back().heap_used_bytes - marks.front().heap_used_bytes; }

    // What the calls keep, from the first mark to the last, with the single
    // largest growth between two marks taken out and the rest scaled back
    // to all of them. A leak keeps memory between every two marks and shows
    // nearly in full, even committed in 64 KiB steps (a step then lands
    // every few marks); a one-time step lands between two marks and is left
    // out (seen under load in 32-bit Wine: +2,140 KiB committed once, flat
    // before and after, and as likely in the bare POST's run as in the
    // module's).
    long SteadyCommittedGrowthKiB() const {
        std::vector<long> growths;
        for (size_t m = 1; m < marks.size(); ++m) {
            growths.push_back(KiB(marks[m].committed_bytes) - KiB(marks[m - 1].committed_bytes));
        }
        if (growths.size() < 2) return 0;
        long sum = 0;
        for (long growth : growths) sum += growth;
        const long kept = sum - *std::max_element(growths.begin(), growths.end());
        return kept * static_cast<long>(growths.size()) / static_cast<long>(growths.size() - 1);
    }
    void Print(const char* what, int calls_per_mark) const {
        std::printf("%-22s %6zu calls in %6lu ms; handles / committed KiB / heap used bytes in blocks: "
                    "start %ld / %ld / %lld in %ld", what, marks.size() * static_cast<size_t>(calls_per_mark),
                    milliseconds, start.handles, KiB(start.committed_bytes), start.heap_used_bytes,
                    start.heap_used_blocks);
        for (size_t m = 0; m < marks.size(); ++m) {
            std::printf(", %zu: %ld / %ld / %lld in %ld", (m + 1) * static_cast<size_t>(calls_per_mark),
                        marks[m].handles, KiB(marks[m].committed_bytes), marks[m].heap_used_bytes,
                        marks[m].heap_used_blocks);
        }
        std::printf("\n");
    }
};

// The measure above, on figures whose story is known: a leak of 100 bytes a
// call shows however the heap commits it, a one-time step not at all.
TEST(RunFiguresTest, SteadyGrowthKeepsLeaksAndLeavesOutOneTimeSteps) {
    auto figures = [](std::vector<long> committed_kib) {
        RunFigures f;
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
    // 16 marks 312 calls apart, as the 32-bit lane takes them.
    const Case cases[] = {
        {"flat", std::vector<long>(16, 40000), 0},
        {"100 bytes a call, committed as it goes",
         {40000, 40030, 40060, 40091, 40121, 40152, 40182, 40213, 40243, 40274, 40304, 40335, 40365, 40396, 40426,
          40457}, 456},
        {"100 bytes a call, committed in 64 KiB steps",
         {40000, 40000, 40000, 40064, 40064, 40128, 40128, 40192, 40192, 40256, 40256, 40320, 40320, 40384, 40384,
          40448}, 411},
        {"100 bytes a call, committed in 128 KiB steps",
         {40000, 40000, 40000, 40000, 40000, 40128, 40128, 40128, 40128, 40256, 40256, 40256, 40256, 40384, 40384,
          40384}, 274},
        {"one step of 2,140 KiB",
         {40000, 40000, 40000, 40000, 40000, 42140, 42140, 42140, 42140, 42140, 42140, 42140, 42140, 42140, 42140,
          42140}, 0},
        {"a leak in 64 KiB steps and the step",
         {40000, 40000, 40000, 40064, 40064, 42268, 42268, 42332, 42332, 42396, 42396, 42460, 42460, 42524, 42524,
          42588}, 411},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(figures(c.marks).SteadyCommittedGrowthKiB(), c.steady) << c.label;
    }
}

// How much more committed memory the module keeps than the bare POSTs: a
// leak of 100 bytes a call reads 400 KiB and more.
constexpr long kSteadyGrowthBoundKiB = 256;
// How much more heap the module holds than the bare POSTs, per call between
// the first mark and the last: the two have read the same to the byte here,
// a leak of 100 bytes a call reads 100.
constexpr long long kHeapBytesPerCallBound = 32;

// Checks the heap rule above on two runs of the same calls, and says what it read.
void ExpectHeapAsBarePost(const RunFigures& module, const RunFigures& floor, long long calls) {
    ASSERT_GE(module.marks.front().heap_used_bytes, 0) << "the heaps cannot be walked";
    ASSERT_GE(floor.marks.front().heap_used_bytes, 0) << "the heaps cannot be walked";
    std::printf("heap held beyond the first mark over %lld calls: DLL %+lld bytes, bare POST %+lld bytes\n", calls,
                module.HeapUsedGrowthBytes(), floor.HeapUsedGrowthBytes());
    EXPECT_LT(module.HeapUsedGrowthBytes() - floor.HeapUsedGrowthBytes(), kHeapBytesPerCallBound * calls)
        << "the module holds heap the platform does not";
}

TEST_F(FaultTest, ConcurrentCallsStayApart) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 50;
    constexpr int kCallsPerRound = kThreads * kCallsPerThread;
    // The first mark to the last spans three rounds: 1,200 calls, where a
    // leak of 100 bytes a call holds 117 KiB of heap.
    constexpr int kRounds = 4;
    std::atomic<int> bad_results{0};
    std::atomic<int> boxes_seen{0};
    auto module_round = [&] {
        RunOnThreads(kThreads, [&](int t) {
            BoxCatcher catcher;  // a box on this thread must not wait for a user
            DataRequest frq = folder_->Export("getfrqdata");
            DataRequest pcm = folder_->Export("getpcmdata");
            for (int i = 0; i < kCallsPerThread; ++i) {
                std::string name = "t" + std::to_string(t) + " c" + std::to_string(i) + ".wav";
                if ((i % 2 == 0 ? frq : pcm)(name.c_str(), t * 1000 + i) != 0) ++bad_results;
            }
            boxes_seen += static_cast<int>(catcher.Take().size());
        });
    };
    // The same threads, each with its box hook (what user32 keeps per
    // thread is the platform's), posting bare.
    auto bare_round = [&] {
        RunOnThreads(kThreads, [&](int) {
            BoxCatcher catcher;
            for (int i = 0; i < kCallsPerThread; ++i) BarePost(peer_->port());
        });
    };
    // Each round's requests: every call once, each whole and its own.
    auto check_round = [&](const std::vector<ReceivedRequest>& requests) {
        ASSERT_EQ(requests.size(), static_cast<size_t>(kCallsPerRound));
        std::vector<bool> seen(kCallsPerRound, false);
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
    };
    // A first round, as large as a measured one, pays what eight threads
    // cost the process once: stacks that Wine frees late, heap arenas, and a
    // wait object (an Event or, in 32-bit Wine, a Semaphore) for each lock
    // the first time two threads meet in it. Which round meets a rarely
    // contended lock first is chance (seen: "Event +1" after the second
    // round in 1 run of 7), so the measured rounds may still add a few of
    // those, and only of those types.
    constexpr long kLazyLockObjects = 3;
    auto run = [&](const std::function<void()>& round, bool module) {
        round();
        peer_->TakeRequests();
        RunFigures figures;
        figures.start = SettledStats();
        DWORD started = GetTickCount();
        for (int r = 0; r < kRounds; ++r) {
            round();
            EXPECT_TRUE(peer_->WaitIdle(kPeerSettleBoundMs))
                << "the peer's connections still run after " << kPeerSettleBoundMs / 1000 << " s";
            std::vector<ReceivedRequest> requests = peer_->TakeRequests();
            if (module) check_round(requests);
            figures.marks.push_back(SettledStats());
        }
        figures.milliseconds = GetTickCount() - started;
        return figures;
    };
    RunFigures module = run(module_round, true);
    RunFigures floor = run(bare_round, false);
    module.Print("8 threads, the DLL", kCallsPerRound);
    floor.Print("8 threads, bare POST", kCallsPerRound);

    EXPECT_EQ(bad_results, 0);
    EXPECT_EQ(boxes_seen, 0);
    const ProcessStats& before = module.start;
    const ProcessStats& after = module.marks.back();
    std::printf("%d rounds of %d threads x %d calls: handles %ld -> %ld (grown: %s), peak working set %ld -> %ld KiB\n",
                kRounds, kThreads, kCallsPerThread, before.handles, after.handles,
                HandleGrowthByType(before, after).c_str(), KiB(before.peak_working_set_bytes),
                KiB(after.peak_working_set_bytes));
    EXPECT_EQ(UnexplainedHandleGrowth(before, after, kLazyLockObjects), "");
    // Committed memory is printed, not judged: eight threads allocating at
    // once scatter Wine's heap, and the module, allocating more per call
    // than a bare POST, commits more pages for the same heap held (seen:
    // 1,400 KiB more over 4,800 calls, its heap held equal to the byte).
    std::printf("steady committed growth: DLL %ld KiB, bare POST %ld KiB\n", module.SteadyCommittedGrowthKiB(),
                floor.SteadyCommittedGrowthKiB());
    ExpectHeapAsBarePost(module, floor, static_cast<long long>(kRounds - 1) * kCallsPerRound);
}

TEST_F(FaultTest, ManySequentialCallsStayFlat) {
    // The 32-bit lane runs under CPU emulation: fewer calls, the same question.
    const int calls = sizeof(void*) == 8 ? 10000 : 5000;
    constexpr int kMarks = 16;
    DataRequest entry = folder_->Export("getfrqdata");
    BoxCatcher catcher;
    auto run = [&](const std::function<void(int)>& call) {
        for (int i = 0; i < 50; ++i) call(i);
        peer_->TakeRequests();
        RunFigures figures;
        figures.start = SettledStats();
        DWORD started = GetTickCount();
        for (int i = 1; i <= calls; ++i) {
            call(i);
            if (i % (calls / kMarks) == 0 && figures.marks.size() < kMarks) {
                EXPECT_TRUE(peer_->WaitIdle(kPeerSettleBoundMs))
                    << "the peer's connections still run after " << kPeerSettleBoundMs / 1000 << " s";
                peer_->TakeRequests();  // what the peer keeps of the requests is not the module's
                figures.marks.push_back(SettledStats());
            }
        }
        figures.milliseconds = GetTickCount() - started;
        peer_->TakeRequests();
        return figures;
    };
    RunFigures module = run([&](int i) { entry("a.wav", i); });
    RunFigures floor = run([&](int) { BarePost(peer_->port()); });
    module.Print("getfrqdata (the DLL)", calls / kMarks);
    floor.Print("bare WinINet POST", calls / kMarks);

    EXPECT_TRUE(catcher.Take().empty());
    ASSERT_EQ(module.marks.size(), static_cast<size_t>(kMarks));
    for (const ProcessStats& mark : module.marks) {
        EXPECT_EQ(mark.handles, module.start.handles) << "grown: " << HandleGrowthByType(module.start, mark);
    }
    std::printf("steady committed growth: DLL %ld KiB, bare POST %ld KiB\n", module.SteadyCommittedGrowthKiB(),
                floor.SteadyCommittedGrowthKiB());
    EXPECT_LT(module.SteadyCommittedGrowthKiB() - floor.SteadyCommittedGrowthKiB(), kSteadyGrowthBoundKiB)
        << "the module keeps memory the platform does not";
    ExpectHeapAsBarePost(module, floor, static_cast<long long>(calls / kMarks) * (kMarks - 1));
}

}  // namespace

int main(int argc, char** argv) {
    return RunModuleTests(argc, argv);
}
