#include "exchange/message.h"

// The texts are kept as UTF-16 and shown through the wide box, so they read
// the same on every system, whatever its ANSI code page.
//
// The box has no owner, and without an owner MB_OK alone disables nothing:
// the host's windows would stay usable behind it, their handlers running
// inside our call and free to call us again. MB_TASKMODAL disables the
// calling thread's top-level windows while the box is open, so the thread
// waits for the user as a modal box means; the box is otherwise the same.
void ShowMessage(const wchar_t* text) {
    MessageBoxW(nullptr, text, nullptr, MB_OK | MB_TASKMODAL);
}

void ShowFailure(const wchar_t* text, DWORD error_code) {
    ShowMessage(text);
    if (error_code != 0) {
        wchar_t code_text[32];
        wsprintfW(code_text, L"Err code %d", static_cast<int>(error_code));
        ShowMessage(code_text);
    }
}
