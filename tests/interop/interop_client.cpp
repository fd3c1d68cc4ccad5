// interop_client: the real DLL against a real server. It lays out a voice
// library folder naming SERVER:PORT and URL, with a Shift-JIS library name,
// and makes THREADS x CALLS calls at once, alternating the two exports, with
// Shift-JIS file names full of what form encoding must get right. Every
// message box is read and closed; the texts are printed (UTF-8).
//
//   interop_client DLL SERVER PORT URL THREADS CALLS
//
// Call i of thread t: getfrqdata for even i, getpcmdata for odd; file name
// "表あ &=+% t<t> c<i>.wav"; tone t*1000+i, negated for odd i. The library
// name is "表示テスト あ&=+% 声". Runs only where the ANSI code page is 932,
// as on a Japanese system. Last line: "calls=N boxes=M".
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/box_catcher.h"
#include "support/threads.h"
#include "support/voice_folder.h"

namespace {

const wchar_t kLibraryName[] = L"表示テスト あ&=+% 声";

std::string ShiftJis(const std::wstring& text) {
    int size = WideCharToMultiByte(932, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 1 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(932, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    return out;
}

// What the threads share: the calls made, and the boxes seen.
struct Tally {
    std::atomic<int> made{0};
    std::atomic<int> nonzero{0};
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<std::wstring> boxes;
};

void CallMany(const VoiceFolder& folder, int t, int calls, Tally& tally) {
    BoxCatcher catcher;
    DataRequest frq = folder.Export("getfrqdata");
    DataRequest pcm = folder.Export("getpcmdata");
    for (int i = 0; i < calls; ++i) {
        std::string name = ShiftJis(L"表あ &=+% t" + std::to_wstring(t) + L" c" + std::to_wstring(i) + L".wav");
        int tone = (i % 2 == 0 ? 1 : -1) * (t * 1000 + i);
        if ((i % 2 == 0 ? frq : pcm)(name.c_str(), tone) != 0) ++tally.nonzero;
        ++tally.made;
    }
    std::vector<CaughtBox> seen = catcher.Take();
    AcquireSRWLockExclusive(&tally.lock);
    for (const CaughtBox& box : seen) tally.boxes.push_back(box.text);
    ReleaseSRWLockExclusive(&tally.lock);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: interop_client DLL SERVER PORT URL THREADS CALLS\n");
        return 2;
    }
    if (GetACP() != 932) {
        std::fprintf(stderr, "interop_client: needs the ANSI code page 932 (LANG=ja_JP.UTF-8), not %u\n", GetACP());
        return 2;
    }
    const int threads = std::atoi(argv[5]);
    const int calls = std::atoi(argv[6]);
    VoiceFolder folder(argv[1]);
    folder.Write("plugin.txt", std::string("server=") + argv[2] + "\r\nurl=" + argv[4] + "\r\nport=" + argv[3] + "\r\n");
    folder.Write("character.txt", "name=" + ShiftJis(kLibraryName) + "\r\n");

    Tally tally;
    RunOnThreads(threads, [&](int t) { CallMany(folder, t, calls, tally); });

    for (const std::wstring& box : tally.boxes) std::printf("box: %s\n", Utf8(box).c_str());
    std::printf("calls=%d boxes=%zu nonzero=%d\n", tally.made.load(), tally.boxes.size(), tally.nonzero.load());
    return 0;
}
