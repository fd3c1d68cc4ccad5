// What the Windows receiver's rules need of the system under them, and no
// more: text as the system names files, the clock, and the log's disk.
// tandrevo-receiver.exe has it from Win32 (receiver_platform_win32.cpp);
// tandrevo-receiver-host, the same receiver built for the tests' Linux
// machine, from POSIX (receiver_platform_posix.cpp). The rules above this
// line (month_log, form_log, receiver_options) are one source for both, so
// the host's answers, files and lines are the .exe's.
#ifndef TANDREVO_RECEIVER_RECEIVER_PLATFORM_H
#define TANDREVO_RECEIVER_RECEIVER_PLATFORM_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_rules.h"

#ifdef _WIN32
// UTF-16, as Windows names files and passes a program its arguments: a
// name beyond the code page, or one that is no valid UTF-16, stays as it is.
using NativeText = std::wstring;
#else
using NativeText = std::string;
#endif
using NativeChar = NativeText::value_type;

// Returns UTF-8 `text` as the system's (bytes that are not UTF-8 as U+FFFD).
NativeText Native(std::string_view text);
// Returns the system's `text` as UTF-8, for the window, the answers and the rules.
std::string Shown(const NativeText& text);
// Returns the system's own text for the error `code`, without its line end.
std::string SystemMessage(unsigned long code);
#ifdef _WIN32
// Native and Shown by the names the Windows program's own code calls them.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);
#endif

// What the receiver writes between a folder and a name in it.
extern const NativeChar kPathSeparator;

// Returns now, in UTC.
UtcTime UtcNow();
// Returns now on this machine's clock and zone: "2026-12-18 23:05:09".
std::string LocalNow();

namespace disk {

enum class Kind { kNothing, kFile, kFolder };
// Returns what `path` names.
Kind KindOf(const NativeText& path);

// Makes the folder (not its parents); returns "" when it is there, else the
// system's reason.
std::string MakeFolder(const NativeText& path);

struct Entry {
    NativeText name;  // in the folder
    uint64_t bytes;
    bool folder;
};
// Returns the entries of `folder` that may be months' files "STEM-*EXTENSION"
// (the system may list more: the rules pick theirs by the whole name).
std::vector<Entry> Listing(const NativeText& folder, const NativeText& stem, const NativeText& extension);

// Returns the bytes free to this user on the disk of `folder`; the most
// there can be when the system cannot say.
uint64_t FreeBytes(const NativeText& folder);
// Returns the size of the file `path`, 0 when there is none.
uint64_t FileBytes(const NativeText& path);
// Deletes the file `path`; returns whether it is gone.
bool Remove(const NativeText& path);

// A file opened for one append, made when missing; others may read, write
// or delete it meanwhile. Each call returns false when it failed, the
// system's reason then in Error().
class AppendFile {
public:
    explicit AppendFile(const NativeText& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool Opened() const { return opened_; }
    const std::string& Error() const { return error_; }
    // Waits until no other receiver appends to the file, and keeps it so
    // until this one is closed; readers are never held up by it.
    bool Lock();
    bool Size(uint64_t* bytes);
    // Reads the byte at `offset` into `*byte`; `*got`: whether there was one.
    bool ReadByte(uint64_t offset, char* byte, bool* got);
    // Writes all of `bytes` at `offset`; a write cut short fails.
    bool Write(uint64_t offset, std::string_view bytes);
    // Ends the file at `offset`.
    void CutAt(uint64_t offset);

private:
    void Failed();

    intptr_t handle_;
    bool opened_ = false;
    bool locked_ = false;
    std::string error_;
};

}  // namespace disk

#endif
