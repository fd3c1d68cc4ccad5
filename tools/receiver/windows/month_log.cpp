#include "month_log.h"

namespace {

bool IsSeparator(NativeChar c) {
    // Both, on either system: the rule is the .exe's, where an author may
    // write either, and the host build keeps it.
    return c == NativeChar('\\') || c == NativeChar('/');
}

}  // namespace

MonthLog::MonthLog(const NativeText& named) {
    const disk::Kind kind = disk::KindOf(named);
    const bool exists = kind != disk::Kind::kNothing;
    size_t slash = named.find_last_of(Native("\\/"));
    NativeText file = slash == NativeText::npos ? named : named.substr(slash + 1);
    size_t dot = file.rfind(NativeChar('.'));
    const bool has_extension = dot != NativeText::npos && dot != 0;
    // A name that is not there and has no extension is a folder to be made:
    // what someone writing --log D:\tandrevo-logs means.
    bool folder = !named.empty() && (IsSeparator(named.back()) || kind == disk::Kind::kFolder ||
                                     (!exists && !has_extension));
    if (folder) {
        folder_missing_ = !exists;
        folder_ = named;
        while (folder_.size() > 1 && IsSeparator(folder_.back())) folder_.pop_back();
        stem_ = Native("tandrevo-log");
        extension_ = Native(".jsonl");
        return;
    }
    folder_ = slash == NativeText::npos ? Native(".") : named.substr(0, slash);
    stem_ = has_extension ? file.substr(0, dot) : file;
    extension_ = has_extension ? file.substr(dot) : NativeText();
}

std::string MonthLog::MakeFolder() const {
    return disk::MakeFolder(folder_);
}

NativeText MonthLog::Path(const std::string& month) const {
    return folder_ + kPathSeparator + stem_ + Native("-" + month) + extension_;
}

NativeText MonthLog::Pattern() const {
    return folder_ + kPathSeparator + stem_ + Native("-YYYY-MM") + extension_;
}

std::vector<MonthLog::MonthFile> MonthLog::MonthFiles() const {
    std::vector<MonthFile> files;
    const std::string stem = Shown(stem_), extension = Shown(extension_);
    for (const disk::Entry& entry : disk::Listing(folder_, stem_, extension_)) {
        std::string month = MonthOfFileName(Shown(entry.name), stem, extension);
        if (!month.empty() && !entry.folder) files.push_back({month, folder_ + kPathSeparator + entry.name, entry.bytes});
    }
    return files;
}

uint64_t MonthLog::TotalBytes() const {
    uint64_t total = 0;
    for (const MonthFile& file : MonthFiles()) total += file.bytes;
    return total;
}

uint64_t MonthLog::FreeBytes() const {
    return disk::FreeBytes(folder_);
}

uint64_t MonthLog::MonthBytes(const std::string& month) const {
    return disk::FileBytes(Path(month));
}

std::vector<NativeText> MonthLog::DeleteOldMonths(const std::string& month, int keep) const {
    std::vector<NativeText> deleted;
    if (keep <= 0) return deleted;
    for (const MonthFile& file : MonthFiles()) {
        if (MonthsBetween(file.month, month) >= keep && disk::Remove(file.path)) deleted.push_back(file.path);
    }
    return deleted;
}

std::string MonthLog::CheckAppendable(const std::string& month) const {
    disk::AppendFile file(Path(month));
    return file.Error();
}

Outcome MonthLog::Append(const std::string& month, std::string line, const Limits& limits,
                         std::string* detail) const {
    const Outcome failed{500, "cannot append to the log"};
    disk::AppendFile file(Path(month));
    uint64_t size = 0;
    if (!file.Opened() || !file.Lock() || !file.Size(&size)) {
        *detail = file.Error();
        return failed;
    }
    if (size > 0) {
        char last = '\n';
        bool got = false;
        if (!file.ReadByte(size - 1, &last, &got)) {
            *detail = file.Error();
            return failed;
        }
        if (got && last != '\n') line.insert(line.begin(), '\n');
    }
    // The folder and the disk are asked only for a limit that is set.
    std::string refusal = limits.Refusal(size, limits.total_mb ? TotalBytes() : 0,
                                         limits.free_mb ? FreeBytes() : UINT64_MAX, line.size());
    if (!refusal.empty()) return Outcome{507, refusal};
    if (!file.Write(size, line)) {
        *detail = file.Error();
        // A write cut short is taken back, so that the next record does
        // not land on half of this one.
        file.CutAt(size);
        return failed;
    }
    return Outcome{};
}
