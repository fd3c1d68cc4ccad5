// Failure messages: modal boxes without owner or caption of their own.
#ifndef TANDREVO_EXCHANGE_MESSAGE_H
#define TANDREVO_EXCHANGE_MESSAGE_H

#include <windows.h>

// Shows `text` in an OK box, modal to the calling thread's windows, and
// returns when the user has closed it.
void ShowMessage(const wchar_t* text);

// Shows `text`, then "Err code %d" with `error_code` when that is not 0.
void ShowFailure(const wchar_t* text, DWORD error_code);

#endif
