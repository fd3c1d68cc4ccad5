#include "receiver_platform.h"

#include <windows.h>

#include <cstdio>

namespace {

bool SeekTo(HANDLE file, int64_t offset, DWORD from) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(file, to, nullptr, from) != 0;
}

HANDLE HandleOf(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A byte far beyond any file's end is the lock two receivers sharing a
// folder take, so that reading the file is never blocked by it.
OVERLAPPED LockAt() {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

}  // namespace

std::wstring Wide(const std::string& text) {
    if (text.empty()) return L"";
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                            nullptr);
    }
    return out;
}

NativeText Native(std::string_view text) {
    return Wide(std::string(text));
}

std::string Shown(const NativeText& text) {
    return Utf8(text);
}

std::string SystemMessage(unsigned long code) {
    wchar_t* text = nullptr;
    DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = size && text ? std::wstring(text, size) : L"";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) return "error " + std::to_string(code);
    return Utf8(message) + " (" + std::to_string(code) + ")";
}

const NativeChar kPathSeparator = L'\\';

UtcTime UtcNow() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return UtcTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

std::string LocalNow() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

namespace disk {

Kind KindOf(const NativeText& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::kNothing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kFolder : Kind::kFile;
}

std::string MakeFolder(const NativeText& path) {
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return "";
    return SystemMessage(GetLastError());
}

std::vector<Entry> Listing(const NativeText& folder, const NativeText& stem, const NativeText& extension) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\" + stem + L"-*" + extension).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        entries.push_back({found.cFileName, (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                           (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

uint64_t FreeBytes(const NativeText& folder) {
    ULARGE_INTEGER available;
    // Unknown, the floor is not what stops a form: a full disk fails the write.
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
    return available.QuadPart;
}

uint64_t FileBytes(const NativeText& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool Remove(const NativeText& path) {
    return DeleteFileW(path.c_str()) != 0;
}

// Others may read the file meanwhile (the report, an editor); they need not
// let go of it for a record to be added.
AppendFile::AppendFile(const NativeText& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {
    opened_ = HandleOf(handle_) != INVALID_HANDLE_VALUE;
    if (!opened_) Failed();
}

AppendFile::~AppendFile() {
    if (!opened_) return;
    // Let go at once when done: a closed handle's lock may linger.
    if (locked_) {
        OVERLAPPED at = LockAt();
        UnlockFileEx(HandleOf(handle_), 0, 1, 0, &at);
    }
    CloseHandle(HandleOf(handle_));
}

void AppendFile::Failed() {
    error_ = SystemMessage(GetLastError());
}

bool AppendFile::Lock() {
    OVERLAPPED at = LockAt();
    locked_ = LockFileEx(HandleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    if (!locked_) Failed();
    return locked_;
}

bool AppendFile::Size(uint64_t* bytes) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(HandleOf(handle_), &size)) {
        Failed();
        return false;
    }
    *bytes = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool AppendFile::ReadByte(uint64_t offset, char* byte, bool* got) {
    DWORD read = 0;
    if (!SeekTo(HandleOf(handle_), static_cast<int64_t>(offset), FILE_BEGIN) ||
        !ReadFile(HandleOf(handle_), byte, 1, &read, nullptr)) {
        Failed();
        return false;
    }
    *got = read == 1;
    return true;
}

bool AppendFile::Write(uint64_t offset, std::string_view bytes) {
    if (!SeekTo(HandleOf(handle_), static_cast<int64_t>(offset), FILE_BEGIN)) {
        Failed();
        return false;
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(HandleOf(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (!wrote || written != bytes.size()) {
        error_ = SystemMessage(wrote ? ERROR_DISK_FULL : GetLastError());
        return false;
    }
    return true;
}

void AppendFile::CutAt(uint64_t offset) {
    if (SeekTo(HandleOf(handle_), static_cast<int64_t>(offset), FILE_BEGIN)) SetEndOfFile(HandleOf(handle_));
}

}  // namespace disk
