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
#include "support/voice_folder.h"

namespace {

const wchar_t kLibraryName[] = L"表示テスト あ&=+% 声";

std::string ShiftJis(const std::wstring& text) {
    int size = WideCharToMultiByte(932, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 1 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(932, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    return out;
}

struct Run {
    VoiceFolder* folder;
    int calls;
    std::atomic<int> made{0};
    std::atomic<int> nonzero{0};
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<std::wstring> boxes;
};

struct Worker {
    Run* run;
    int index;
};

DWORD WINAPI CallMany(void* context) {
    auto* worker = static_cast<Worker*>(context);
    Run& run = *worker->run;
    BoxCatcher catcher;
    DataRequest frq = run.folder->Export("getfrqdata");
    DataRequest pcm = run.folder->Export("getpcmdata");
    const int t = worker->index;
    for (int i = 0; i < run.calls; ++i) {
        std::string name = ShiftJis(L"表あ &=+% t" + std::to_wstring(t) + L" c" + std::to_wstring(i) + L".wav");
        int tone = (i % 2 == 0 ? 1 : -1) * (t * 1000 + i);
        if ((i % 2 == 0 ? frq : pcm)(name.c_str(), tone) != 0) ++run.nonzero;
        ++run.made;
    }
    std::vector<CaughtBox> seen = catcher.Take();
    AcquireSRWLockExclusive(&run.lock);
    for (const CaughtBox& box : seen) run.boxes.push_back(box.text);
    ReleaseSRWLockExclusive(&run.lock);
    return 0;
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

    Run run;
    run.folder = &folder;
    run.calls = calls;
    std::vector<Worker> workers;
    for (int t = 0; t < threads; ++t) workers.push_back({&run, t});
    std::vector<HANDLE> handles;
    for (Worker& worker : workers) handles.push_back(CreateThread(nullptr, 0, CallMany, &worker, 0, nullptr));
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    for (HANDLE handle : handles) CloseHandle(handle);

    for (const std::wstring& box : run.boxes) std::printf("box: %s\n", Utf8(box).c_str());
    std::printf("calls=%d boxes=%zu nonzero=%d\n", run.made.load(), run.boxes.size(), run.nonzero.load());
    return 0;
}
