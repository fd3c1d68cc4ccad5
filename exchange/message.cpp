#include "exchange/message.h"

// The texts are kept as UTF-16 and shown through the wide box, so they read
// the same on every system, whatever its ANSI code page.
void ShowMessage(const wchar_t* text) {
    MessageBoxW(nullptr, text, nullptr, MB_OK);
}

void ShowFailure(const wchar_t* text, DWORD error_code) {
    ShowMessage(text);
    if (error_code != 0) {
        wchar_t code_text[32];
        wsprintfW(code_text, L"Err code %d", static_cast<int>(error_code));
        ShowMessage(code_text);
    }
}
