// The module's face to the host: one data request per call of an export,
// assembled from the two text files beside the module and posted as a form.
#ifndef TANDREVO_ENTRY_REQUEST_H
#define TANDREVO_ENTRY_REQUEST_H

#include <windows.h>

#include <cstdint>
#include <string>

// The module's own instance handle: written once at process attach, before
// any export can run, and only read afterwards.
extern HINSTANCE g_module;

// Reads "plugin.txt" and "character.txt" beside the module, composes the form
// body for `function`, `filename` and `tone` and posts it; returns 0 always.
// Every failure is shown to the user; nothing (no exception) escapes.
int RequestData(const char* function, const char* filename, int32_t tone);

// Returns `text` (ANSI code page) converted to UTF-8; empty when the text is
// empty or cannot be converted.
std::string ToUtf8(const char* text);

// Returns `text` (ANSI code page) as UTF-8, form-urlencoded.
std::string FormEncode(const char* text);

#endif
