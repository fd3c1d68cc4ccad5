// Catches the message boxes shown on the calling thread: reads each one and
// dismisses it with OK, so a test can assert the exact sequence of texts.
#ifndef TANDREVO_TESTS_SUPPORT_BOX_CATCHER_H
#define TANDREVO_TESTS_SUPPORT_BOX_CATCHER_H

#include <windows.h>

#include <string>
#include <vector>

struct CaughtBox {
    std::wstring text;
    std::wstring caption;
    bool has_owner = false;
    bool ok_only = false;  // an OK button and no other
    // Other top-level windows of the thread, and how many of them were
    // enabled, as the box was set up: a box modal to the thread leaves
    // none enabled.
    int thread_windows = 0;
    int thread_windows_enabled = 0;
};

class BoxCatcher {
public:
    BoxCatcher();  // hooks the calling thread until destroyed
    ~BoxCatcher();
    BoxCatcher(const BoxCatcher&) = delete;
    BoxCatcher& operator=(const BoxCatcher&) = delete;

    std::vector<CaughtBox> Take();

private:
    static LRESULT CALLBACK OnCallReturn(int code, WPARAM wparam, LPARAM lparam);

    HHOOK hook_ = nullptr;
    std::vector<CaughtBox> boxes_;
};

// Returns `text` in UTF-8, for test messages.
std::string Utf8(const std::wstring& text);

#endif
