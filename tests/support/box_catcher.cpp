#include "support/box_catcher.h"

namespace {
thread_local std::vector<CaughtBox>* t_boxes = nullptr;
}  // namespace

BoxCatcher::BoxCatcher() {
    t_boxes = &boxes_;
    hook_ = SetWindowsHookExW(WH_CBT, OnCbt, nullptr, GetCurrentThreadId());
}

BoxCatcher::~BoxCatcher() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    t_boxes = nullptr;
}

std::vector<CaughtBox> BoxCatcher::Take() {
    std::vector<CaughtBox> taken;
    taken.swap(boxes_);
    return taken;
}

LRESULT CALLBACK BoxCatcher::OnCbt(int code, WPARAM wparam, LPARAM lparam) {
    HWND window = reinterpret_cast<HWND>(wparam);
    wchar_t class_name[16] = {};
    if (code == HCBT_ACTIVATE && window != nullptr && t_boxes != nullptr &&
        GetClassNameW(window, class_name, 16) > 0 && std::wstring(class_name) == L"#32770") {
        CaughtBox box;
        wchar_t text[4096] = {};
        GetDlgItemTextW(window, 0xFFFF, text, 4096);
        box.text = text;
        wchar_t caption[256] = {};
        GetWindowTextW(window, caption, 256);
        box.caption = caption;
        box.has_owner = GetWindow(window, GW_OWNER) != nullptr;
        box.ok_only = GetDlgItem(window, IDOK) != nullptr && GetDlgItem(window, IDCANCEL) == nullptr &&
                      GetDlgItem(window, IDYES) == nullptr && GetDlgItem(window, IDNO) == nullptr &&
                      GetDlgItem(window, IDRETRY) == nullptr && GetDlgItem(window, IDABORT) == nullptr;
        t_boxes->push_back(box);
        PostMessageW(window, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                        nullptr);
    return out;
}
