// The Windows receiver's system calls on POSIX, for tandrevo-receiver-host:
// the tests' Linux machine runs the .exe's rules natively with these. Where
// POSIX differs from Win32 and the rules would see it, the Win32 meaning is
// kept (a size that cannot be read is 0; free space that cannot be read
// stops no form).
#include "receiver_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

NativeText Native(std::string_view text) {
    return NativeText(text);
}

std::string Shown(const NativeText& text) {
    return text;
}

std::string SystemMessage(unsigned long code) {
    char buffer[256];
    // The GNU strerror_r returns its text, the POSIX one fills the buffer.
    std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
#else
    text = strerror_r(static_cast<int>(code), buffer, sizeof buffer) == 0 ? buffer : "";
#endif
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (" + std::to_string(code) + ")";
}

const NativeChar kPathSeparator = '/';

UtcTime UtcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    return UtcTime{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000)};
}

std::string LocalNow() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

namespace disk {

Kind KindOf(const NativeText& path) {
    struct stat found;
    if (stat(path.c_str(), &found) != 0) return Kind::kNothing;
    return S_ISDIR(found.st_mode) ? Kind::kFolder : Kind::kFile;
}

std::string MakeFolder(const NativeText& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return "";
    return SystemMessage(static_cast<unsigned long>(errno));
}

std::vector<Entry> Listing(const NativeText& folder, const NativeText& stem, const NativeText& extension) {
    std::vector<Entry> entries;
    DIR* listing = opendir(folder.c_str());
    if (!listing) return entries;
    const std::string prefix = stem + "-";
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        struct stat found;
        if (fstatat(dirfd(listing), entry->d_name, &found, 0) != 0) continue;
        entries.push_back({name, static_cast<uint64_t>(found.st_size), S_ISDIR(found.st_mode)});
    }
    closedir(listing);
    return entries;
}

uint64_t FreeBytes(const NativeText& folder) {
    struct statvfs disk;
    if (statvfs(folder.c_str(), &disk) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

uint64_t FileBytes(const NativeText& path) {
    struct stat found;
    if (stat(path.c_str(), &found) != 0) return 0;
    return static_cast<uint64_t>(found.st_size);
}

bool Remove(const NativeText& path) {
    return unlink(path.c_str()) == 0;
}

AppendFile::AppendFile(const NativeText& path) : handle_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    opened_ = handle_ >= 0;
    if (!opened_) Failed();
}

AppendFile::~AppendFile() {
    // Closing the file lets go of its lock.
    if (opened_) close(static_cast<int>(handle_));
}

void AppendFile::Failed() {
    error_ = SystemMessage(static_cast<unsigned long>(errno));
}

bool AppendFile::Lock() {
    // flock, not fcntl: it holds against another open of the file in this
    // process too, as the lock of a Windows handle does; readers take none.
    int done;
    do {
        done = flock(static_cast<int>(handle_), LOCK_EX);
    } while (done != 0 && errno == EINTR);
    locked_ = done == 0;
    if (!locked_) Failed();
    return locked_;
}

bool AppendFile::Size(uint64_t* bytes) {
    struct stat found;
    if (fstat(static_cast<int>(handle_), &found) != 0) {
        Failed();
        return false;
    }
    *bytes = static_cast<uint64_t>(found.st_size);
    return true;
}

bool AppendFile::ReadByte(uint64_t offset, char* byte, bool* got) {
    ssize_t read;
    do {
        read = pread(static_cast<int>(handle_), byte, 1, static_cast<off_t>(offset));
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
        Failed();
        return false;
    }
    *got = read == 1;
    return true;
}

bool AppendFile::Write(uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that took nothing with no error of its own: the disk is full.
            error_ = SystemMessage(static_cast<unsigned long>(written < 0 ? errno : ENOSPC));
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

void AppendFile::CutAt(uint64_t offset) {
    int done;
    do {
        done = ftruncate(static_cast<int>(handle_), static_cast<off_t>(offset));
    } while (done != 0 && errno == EINTR);
}

}  // namespace disk
