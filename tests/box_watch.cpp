// box_watch: closes the message boxes another program shows, as a user
// would, and prints their texts (UTF-8, one line each). For tests of
// programs whose boxes no hook of the test can reach.
//
//   box_watch COUNT TIMEOUT_MS
// Exit code 0 when COUNT boxes were seen and closed within TIMEOUT_MS, else 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<HWND> windows;
};

BOOL CALLBACK FindBoxes(HWND window, LPARAM context) {
    auto* seen = reinterpret_cast<Seen*>(context);
    wchar_t class_name[16] = {};
    if (IsWindowVisible(window) && GetClassNameW(window, class_name, 16) > 0 &&
        std::wstring(class_name) == L"#32770") {
        seen->windows.push_back(window);
    }
    return TRUE;
}

std::string Utf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 1 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: box_watch COUNT TIMEOUT_MS\n");
        return 2;
    }
    const int wanted = std::atoi(argv[1]);
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atol(argv[2]));
    std::vector<HWND> closed;
    while (static_cast<int>(closed.size()) < wanted && static_cast<LONG>(GetTickCount() - deadline) < 0) {
        Seen seen;
        EnumWindows(FindBoxes, reinterpret_cast<LPARAM>(&seen));
        for (HWND window : seen.windows) {
            bool done = false;
            for (HWND old : closed) done = done || old == window;
            if (done) continue;
            wchar_t text[1024] = {};
            GetDlgItemTextW(window, 0xFFFF, text, 1024);
            std::printf("box: %s\n", Utf8(text).c_str());
            std::fflush(stdout);
            PostMessageW(window, WM_COMMAND, IDOK, 0);
            closed.push_back(window);
        }
        Sleep(50);
    }
    return static_cast<int>(closed.size()) >= wanted ? 0 : 1;
}
