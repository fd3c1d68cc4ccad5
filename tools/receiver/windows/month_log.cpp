/*
 * Keeps a log on Windows as one file per month in a single folder: it settles the names from one
 * given path, then appends, measures, lists and deletes by them. The constructor fixes folder,
 * stem and extension, and the other methods build their paths from these. Append does its
 * measuring, limit check and write under one lock, so they act on the same end of file. The file
 * system is asked afresh on each call and no handle outlives the method that opened it. Text is
 * UTF-8 outside and UTF-16 towards Windows, with Wide and Utf8 between them.
 */
#include "month_log.h"

#include <windows.h>

namespace {

// Closes a file handle when it goes.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

bool SeekTo(HANDLE file, int64_t offset, DWORD from) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(file, to, nullptr, from) != 0;
}

}  // namespace

std::wstring Wide(const std::string& text) {
    if (text.empty()) return L"";
    // The first call only asks for the size and the second fills the string. With the length
    // given, no final null is counted. Empty text has returned already, as Windows treats a length
    // of 0 as an error.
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

std::string SystemMessage(unsigned long code) {
    wchar_t* text = nullptr;
    // Windows allocates the buffer and stores its address in `text`, hence the cast; it has to go
    // back through LocalFree once the words are copied.
    DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = size && text ? std::wstring(text, size) : L"";
    if (text) LocalFree(text);
    // System messages usually end in a line end, which would otherwise stand between the words and
    // the number added after them.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) return "error " + std::to_string(code);
    return Utf8(message) + " (" + std::to_string(code) + ")";
}

MonthLog::MonthLog(const std::wstring& named) {
    DWORD attributes = GetFileAttributesW(named.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    size_t slash = named.find_last_of(L"\\/");
    std::wstring file = slash == std::wstring::npos ? named : named.substr(slash + 1);
    size_t dot = file.rfind(L'.');
    // A dot at the very start makes no extension: ".log" is all stem.
    const bool has_extension = dot != std::wstring::npos && dot != 0;
    // A name that is not there and has no extension is a folder to be made:
    // what someone writing --log D:\tandrevo-logs means.
    bool folder = !named.empty() && (named.back() == L'\\' || named.back() == L'/' ||
                                     (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) ||
                                     (!exists && !has_extension));
    if (folder) {
        folder_missing_ = !exists;
        // Separators at the end are dropped because the paths built later add their own; a name of
        // one character is left, so "\" stays as it is.
        folder_ = named;
        while (folder_.size() > 1 && (folder_.back() == L'\\' || folder_.back() == L'/')) folder_.pop_back();
        stem_ = L"tandrevo-log";
        extension_ = L".jsonl";
        return;
    }
    // "D:\logs\tone.jsonl" gives the folder "D:\logs", the stem "tone" and the extension ".jsonl",
    // so December 2026 goes to "D:\logs\tone-2026-12.jsonl". A bare file name belongs to the
    // current folder.
    folder_ = slash == std::wstring::npos ? L"." : named.substr(0, slash);
    stem_ = has_extension ? file.substr(0, dot) : file;
    extension_ = has_extension ? file.substr(dot) : L"";
}

std::string MonthLog::MakeFolder() const {
    // A folder that is already there counts as made. Only the last part of the path is created, so
    // a missing parent comes back as an error message.
    if (CreateDirectoryW(folder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return "";
    return SystemMessage(GetLastError());
}

std::wstring MonthLog::Path(const std::string& month) const {
    return folder_ + L"\\" + stem_ + L"-" + Wide(month) + extension_;
}

std::wstring MonthLog::Pattern() const {
    return folder_ + L"\\" + stem_ + L"-YYYY-MM" + extension_;
}

std::vector<MonthLog::MonthFile> MonthLog::MonthFiles() const {
    std::vector<MonthFile> files;
    WIN32_FIND_DATAW found;
    // The wildcard finds more than months, "tone-old.jsonl" for one; MonthOfFileName then keeps
    // only names with a year and month in the right place.
    HANDLE search = FindFirstFileW((folder_ + L"\\" + stem_ + L"-*" + extension_).c_str(), &found);
    // No match and a folder that cannot be searched both give an empty list, which TotalBytes
    // counts as 0.
    if (search == INVALID_HANDLE_VALUE) return files;
    const std::string stem = Utf8(stem_), extension = Utf8(extension_);
    do {
        std::string month = MonthOfFileName(Utf8(found.cFileName), stem, extension);
        if (!month.empty() && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // Windows gives the size as two 32-bit halves; the upper one is widened before the
            // shift so that its bits are not lost.
            files.push_back({month, folder_ + L"\\" + found.cFileName,
                             (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

uint64_t MonthLog::TotalBytes() const {
    uint64_t total = 0;
    for (const MonthFile& file : MonthFiles()) total += file.bytes;
    return total;
}

uint64_t MonthLog::FreeBytes() const {
    // The first result of the call is the space open to this user, which may be less than the disk
    // has free where quotas apply.
    ULARGE_INTEGER available;
    // Unknown, the floor is not what stops a form: a full disk fails the write.
    if (!GetDiskFreeSpaceExW(folder_.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
    return available.QuadPart;
}

uint64_t MonthLog::MonthBytes(const std::string& month) const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A month without a file yet has 0 bytes; so has one whose size cannot be read.
    if (!GetFileAttributesExW(Path(month).c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<std::wstring> MonthLog::DeleteOldMonths(const std::string& month, int keep) const {
    std::vector<std::wstring> deleted;
    // 0 or less keeps every month.
    if (keep <= 0) return deleted;
    for (const MonthFile& file : MonthFiles()) {
        // `month` itself is one of those kept: with 3 to keep in "2026-12", "2026-09" is 3 months
        // back and goes, "2026-10" stays. Later months give a negative number and stay. A file
        // that cannot be deleted is left out of the result and the loop goes on.
        if (MonthsBetween(file.month, month) >= keep && DeleteFileW(file.path.c_str())) deleted.push_back(file.path);
    }
    return deleted;
}

std::string MonthLog::CheckAppendable(const std::string& month) const {
    // Opens with the same access and sharing as Append, so that a failure shows up before there is
    // a record to write. It leaves an empty file behind if the month had none.
    FileHandle file(CreateFileW(Path(month).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid() ? "" : SystemMessage(GetLastError());
}

Outcome MonthLog::Append(const std::string& month, std::string line, const Limits& limits,
                         std::string* detail) const {
    // The reason stays general whatever step fails, while the words from Windows go to `detail`.
    const Outcome failed{500, "cannot append to the log"};
    // Others may read the file meanwhile (the report, an editor); they
    // need not let go of it for a record to be added.
    FileHandle file(CreateFileW(Path(month).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *detail = SystemMessage(GetLastError());
        return failed;
    }
    // Two receivers may share a folder: a byte far beyond any file's end
    // is their lock, so that reading the file is never blocked by it.
    OVERLAPPED lock_at{};
    // The lock works only between receivers that use this same offset, so both halves must stay
    // alike wherever the log is written.
    lock_at.Offset = 0xFFFFFFFE;
    lock_at.OffsetHigh = 0x7FFFFFFF;
    // Without the flag to fail at once, this call waits until the other holder lets go.
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at)) {
        *detail = SystemMessage(GetLastError());
        return failed;
    }
    // Let go at once when done: a closed handle's lock may linger.
    struct Unlock {
        // Declared after `file`, so it is destroyed first: the unlocking runs on every return
        // below while the handle is still open.
        HANDLE file;
        OVERLAPPED* at;
        ~Unlock() { UnlockFileEx(file, 0, 1, 0, at); }
    } unlock{file.get(), &lock_at};
    LARGE_INTEGER size;
    // Measured only once the lock is held; an earlier size could be out of date after another
    // receiver's record.
    if (!GetFileSizeEx(file.get(), &size)) {
        *detail = SystemMessage(GetLastError());
        return failed;
    }
    if (size.QuadPart > 0) {
        char last = '\n';
        DWORD got = 0;
        if (!SeekTo(file.get(), size.QuadPart - 1, FILE_BEGIN) || !ReadFile(file.get(), &last, 1, &got, nullptr)) {
            *detail = SystemMessage(GetLastError());
            return failed;
        }
        // If the last line was left without its end, the record still starts on a line of its own.
        // The added byte is part of `line`, so the limits and the check of the written length
        // count it too.
        if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    // The folder and the disk are asked only for a limit that is set.
    std::string refusal = limits.Refusal(static_cast<uint64_t>(size.QuadPart), limits.total_mb ? TotalBytes() : 0,
                                         limits.free_mb ? FreeBytes() : UINT64_MAX, line.size());
    // A limit reached is not a system error: it has its own status, its reason says which limit,
    // and `detail` stays untouched.
    if (!refusal.empty()) return Outcome{507, refusal};
    // Reading the last byte has moved the file position, and an empty file skips that step, so the
    // end is set explicitly for both.
    if (!SeekTo(file.get(), size.QuadPart, FILE_BEGIN)) {
        *detail = SystemMessage(GetLastError());
        return failed;
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // A write can succeed with fewer bytes than asked; Windows then has no error to give, so a
    // full disk is reported for it.
    if (!wrote || written != line.size()) {
        *detail = SystemMessage(wrote ? ERROR_DISK_FULL : GetLastError());
        // A write cut short is taken back, so that the next record does
        // not land on half of this one.
        if (SeekTo(file.get(), size.QuadPart, FILE_BEGIN)) SetEndOfFile(file.get());
        return failed;
    }
    // The defaults, status 200 and an empty reason, are what says the record was logged.
    return Outcome{};
}
