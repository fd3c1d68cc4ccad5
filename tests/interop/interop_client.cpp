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
// as on a Japanese system. Last line: "calls=N boxes=M nonzero=K
// connect_retries=R".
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
    std::atomic<int> connect_retries{0};
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<std::wstring> boxes;
};

// Under qemu, 32-bit Wine's WinINet now and then fails to connect to a
// loopback server that is listening (seen twice in about 7,000 calls at 8
// threads, the kernel's listen queue counting no overflow or drop). Nothing
// has been sent then, so on that lane only such a call is made once more; the
// count is reported and the test holds it to a small ceiling. Anywhere else a
// refused connection is a finding, and its boxes are reported as they are.
constexpr bool kRetryRefusedConnections = sizeof(void*) == 4;

bool ConnectFailed(const std::vector<CaughtBox>& boxes) {
    return kRetryRefusedConnections && boxes.size() == 2 && boxes[0].text == L"HttpSendRequest失敗" &&
           boxes[1].text == L"Err code 12029";
}

void CallMany(const VoiceFolder& folder, int t, int calls, Tally& tally) {
    BoxCatcher catcher;
    DataRequest frq = folder.Export("getfrqdata");
    DataRequest pcm = folder.Export("getpcmdata");
    std::vector<std::wstring> boxes;
    for (int i = 0; i < calls; ++i) {
        std::string name = ShiftJis(L"表あ &=+% t" + std::to_wstring(t) + L" c" + std::to_wstring(i) + L".wav");
        int tone = (i % 2 == 0 ? 1 : -1) * (t * 1000 + i);
        DataRequest entry = i % 2 == 0 ? frq : pcm;
        if (entry(name.c_str(), tone) != 0) ++tally.nonzero;
        std::vector<CaughtBox> seen = catcher.Take();
        if (ConnectFailed(seen)) {
            ++tally.connect_retries;
            if (entry(name.c_str(), tone) != 0) ++tally.nonzero;
            seen = catcher.Take();
        }
        for (const CaughtBox& box : seen) boxes.push_back(box.text);
        ++tally.made;
    }
    AcquireSRWLockExclusive(&tally.lock);
    tally.boxes.insert(tally.boxes.end(), boxes.begin(), boxes.end());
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
    std::printf("calls=%d boxes=%zu nonzero=%d connect_retries=%d\n", tally.made.load(), tally.boxes.size(),
                tally.nonzero.load(), tally.connect_retries.load());
    return 0;
}
