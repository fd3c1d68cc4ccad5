/*
 * Hooks the calling thread's window messages and, when a standard dialog has finished its setup,
 * records its text, caption, owner and buttons before posting the OK that closes it. The hook
 * procedure is static and reaches its catcher through a thread-local pointer to that catcher's
 * list. A thread can therefore have one live catcher at a time, and must destroy it on the same
 * thread.
 */
#include "support/box_catcher.h"

namespace {
thread_local std::vector<CaughtBox>* t_boxes = nullptr;

struct ThreadWindows {
    HWND box;
    int count = 0;
    int enabled = 0;
};

BOOL CALLBACK CountThreadWindow(HWND window, LPARAM context) {
    auto* windows = reinterpret_cast<ThreadWindows*>(context);
    // The box itself and hidden windows are left out, so the counts describe what the user could
    // still click beside the box.
    if (window != windows->box && IsWindowVisible(window)) {
        ++windows->count;
        if (IsWindowEnabled(window)) ++windows->enabled;
    }
    return TRUE;
}
}  // namespace

BoxCatcher::BoxCatcher() {
    t_boxes = &boxes_;
    hook_ = SetWindowsHookExW(WH_CALLWNDPROCRET, OnCallReturn, nullptr, GetCurrentThreadId());
}

BoxCatcher::~BoxCatcher() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    t_boxes = nullptr;
}

std::vector<CaughtBox> BoxCatcher::Take() {
    std::vector<CaughtBox> taken;
    // The swap leaves the list empty, so a second call returns just the boxes caught since the
    // first.
    taken.swap(boxes_);
    return taken;
}

// A box is read once its dialog has been set up (WM_INITDIALOG has
// returned): a box modal to the thread can be activated earlier, before its
// text is in place.
LRESULT CALLBACK BoxCatcher::OnCallReturn(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    HWND window = call->hwnd;
    wchar_t class_name[16] = {};
    if (code == HC_ACTION && call->message == WM_INITDIALOG && window != nullptr && t_boxes != nullptr &&
        GetClassNameW(window, class_name, 16) > 0 && std::wstring(class_name) == L"#32770") {
        CaughtBox box;
        wchar_t text[4096] = {};
        // Text beyond 4095 characters is cut to fit the buffer.
        GetDlgItemTextW(window, 0xFFFF, text, 4096);
        box.text = text;
        wchar_t caption[256] = {};
        GetWindowTextW(window, caption, 256);
        box.caption = caption;
        box.has_owner = GetWindow(window, GW_OWNER) != nullptr;
        box.ok_only = GetDlgItem(window, IDOK) != nullptr && GetDlgItem(window, IDCANCEL) == nullptr &&
                      GetDlgItem(window, IDYES) == nullptr && GetDlgItem(window, IDNO) == nullptr &&
                      GetDlgItem(window, IDRETRY) == nullptr && GetDlgItem(window, IDABORT) == nullptr;
        ThreadWindows windows{window};
        EnumThreadWindows(GetCurrentThreadId(), CountThreadWindow, reinterpret_cast<LPARAM>(&windows));
        box.thread_windows = windows.count;
        box.thread_windows_enabled = windows.enabled;
        t_boxes->push_back(box);
        // Posted rather than sent: the command waits in the queue until the box's own message loop
        // picks it up, after setup is over.
        PostMessageW(window, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures. The length is passed explicitly, so no terminating null is
    // counted: "é" gives a size of 2.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                        nullptr);
    return out;
}
