// What a call of the DLL costs under Wine beside the platform's floor: the
// same WinINet POST of the same body to the same loopback peer, with the same
// options, written out directly. Then handles and memory as calls add up.
//
//   call_bench DLL [--calls N] [--rounds R] [--growth N1,N2,...]
//   call_bench DLL --reply-cost N [--full]
// The second form makes one call whose reply announces N bytes and sends
// one (or, with --full, all N) and prints its time and the growth of the
// peak working set; one process per figure, as the peak only ever rises.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bare_post.h"
#include "support/box_catcher.h"
#include "support/http_peer.h"
#include "support/process_stats.h"
#include "setting/setting_file.h"
#include "support/voice_folder.h"

namespace {

double MicrosPerCall(int calls, const std::function<void()>& call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

struct Spread {
    double median, low, high;
};

Spread Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}
// A voice library folder naming a loopback peer, and the DLL's getfrqdata
// in it. A failure shows up as a box: counted, never waited for.
struct Stage {
    HttpPeer peer;
    VoiceFolder folder;
    DataRequest entry;
    BoxCatcher catcher;

    explicit Stage(const char* dll) : folder(dll) {
        folder.WritePlugin(peer.port(), "/voice/get");
        folder.Write("character.txt", "name=Sample Voice\r\n");
        entry = folder.Export("getfrqdata");
    }
};

int ReplyCost(const char* dll, long announced, bool full) {
    Stage stage(dll);
    HttpPeer& peer = stage.peer;
    DataRequest entry = stage.entry;
    for (int i = 0; i < 5; ++i) entry("a i.wav", 60);  // what every call needs is in place
    PeerScript script;
    script.reply = ReplyHead("200 OK", "Content-Length: " + std::to_string(announced) + "\r\n");
    if (full) {
        script.filler_bytes = static_cast<size_t>(announced);
    } else {
        script.reply += "x";
    }
    peer.SetScript(script);
    peer.WaitIdle(5000);
    ProcessStats before = ReadProcessStats();
    auto start = std::chrono::steady_clock::now();
    entry("a i.wav", 60);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ProcessStats after = ReadProcessStats();
    size_t boxes = stage.catcher.Take().size();
    std::printf("  %-6s %12ld %-5s %8.3f s  peak working set +%ld KiB  committed %+ld KiB%s\n",
                sizeof(void*) == 8 ? "x86_64" : "i686", announced, full ? "full" : "1", seconds,
                KiB(after.peak_working_set_bytes) - KiB(before.peak_working_set_bytes),
                KiB(after.committed_bytes) - KiB(before.committed_bytes), boxes ? "  (message box)" : "");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: call_bench DLL [--calls N] [--rounds R] [--growth N1,N2,N3]\n");
        return 2;
    }
    if (argc >= 4 && std::strcmp(argv[2], "--reply-cost") == 0) {
        return ReplyCost(argv[1], std::strtol(argv[3], nullptr, 10), argc >= 5 && std::strcmp(argv[4], "--full") == 0);
    }
    int calls = 500, rounds = 7;
    std::vector<int> growth = {1000, 5000, 10000};
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--growth") == 0) {
            growth.clear();
            for (char* p = argv[i + 1]; *p;) {
                growth.push_back(static_cast<int>(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        }
    }
    Stage stage(argv[1]);
    HttpPeer& peer = stage.peer;
    const VoiceFolder& folder = stage.folder;
    DataRequest entry = stage.entry;

    for (int i = 0; i < 20; ++i) {
        entry("a i.wav", 60);
        BarePost(peer.port());
    }
    // The floor plus what every call must also do: read both settings files.
    const std::string plugin_path = folder.path() + "\\plugin.txt";
    const std::string character_path = folder.path() + "\\character.txt";
    auto floor_and_files = [&] {
        SettingFile plugin, character;
        plugin.Read(plugin_path.c_str());
        character.Read(character_path.c_str());
        BarePost(plugin.GetInt("port", 80));
    };
    std::vector<double> module_us, bare_us, files_us;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always meets a warmer machine.
        auto module = [&] { module_us.push_back(MicrosPerCall(calls, [&] { entry("a i.wav", 60); })); };
        auto bare = [&] { bare_us.push_back(MicrosPerCall(calls, [&] { BarePost(peer.port()); })); };
        auto files = [&] { files_us.push_back(MicrosPerCall(calls, floor_and_files)); };
        if (round % 2 == 0) {
            module();
            bare();
            files();
        } else {
            files();
            bare();
            module();
        }
        peer.TakeRequests();
    }
    Spread m = Summarise(module_us), b = Summarise(bare_us), f = Summarise(files_us);
    std::printf("per call, %d calls x %d rounds (%s): median us (low .. high)\n", calls, rounds,
                sizeof(void*) == 8 ? "x86_64" : "i686");
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "getfrqdata through the DLL", m.median, m.low, m.high);
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "bare WinINet POST (the floor)", b.median, b.low, b.high);
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "floor + reading both settings files", f.median, f.low,
                f.high);
    std::printf("  %-34s %9.3f\n", "ratio DLL / floor", m.median / b.median);
    std::printf("  %-34s %9.3f\n", "ratio DLL / (floor + files)", m.median / f.median);

    // Growth as calls add up, of the DLL and then of the bare POST: what the
    // platform's WinINet keeps per call shows in both.
    auto growth_run = [&](const char* what, const std::function<void()>& call) {
        std::printf("growth, %s (%s): calls, handles, committed KiB, working set KiB, peak working set KiB\n", what,
                    sizeof(void*) == 8 ? "x86_64" : "i686");
        auto print_stats = [](int mark, const ProcessStats& now) {
            std::printf("  %8d %6ld %9ld %9ld %9ld\n", mark, now.handles, KiB(now.committed_bytes),
                        KiB(now.working_set_bytes), KiB(now.peak_working_set_bytes));
        };
        peer.TakeRequests();
        peer.WaitIdle(5000);
        Sleep(100);
        print_stats(0, ReadProcessStats());
        int done = 0;
        for (int mark : growth) {
            for (; done < mark; ++done) {
                call();
                if (done % 1000 == 0) peer.TakeRequests();
            }
            peer.TakeRequests();
            peer.WaitIdle(5000);
            Sleep(100);
            print_stats(mark, ReadProcessStats());
        }
    };
    growth_run("the DLL", [&] { entry("a i.wav", 60); });
    growth_run("bare WinINet POST", [&] { BarePost(peer.port()); });
    size_t boxes = stage.catcher.Take().size();
    if (boxes != 0) std::printf("WARNING: %zu message boxes during the run\n", boxes);
    return 0;
}
