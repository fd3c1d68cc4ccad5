// The receiver's log on the disk: a file per month, each record appended
// whole or not at all, old months deleted, the limits kept. Plain C++ over
// receiver_platform.h.
#ifndef TANDREVO_RECEIVER_MONTH_LOG_H
#define TANDREVO_RECEIVER_MONTH_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "http_exchange.h"
#include "log_rules.h"
#include "receiver_platform.h"

class MonthLog {
public:
    // `named`: a folder, which holds tandrevo-log-YYYY-MM.jsonl, or a file
    // name such as D:\log.jsonl, beside which log-YYYY-MM.jsonl is kept. A
    // name that is not there is a folder when it has no extension.
    explicit MonthLog(const NativeText& named);

    // Returns the folder the months' files are in.
    const NativeText& Folder() const { return folder_; }
    // Returns whether the folder was named and is not there yet.
    bool FolderMissing() const { return folder_missing_; }
    // Makes the folder (not its parents); returns "" when it is there, else
    // the system's reason.
    std::string MakeFolder() const;

    // Returns the file of `month` ("YYYY-MM").
    NativeText Path(const std::string& month) const;
    // Returns the name of every month's file, with YYYY-MM for the month.
    NativeText Pattern() const;
    // Returns the bytes of all the months' files together.
    uint64_t TotalBytes() const;
    // Returns the bytes free to this user on the log's disk; the most there
    // can be when the system cannot say.
    uint64_t FreeBytes() const;
    // Returns the size of the month's file, 0 when there is none.
    uint64_t MonthBytes(const std::string& month) const;
    // Deletes the months' files `keep` or more months before `month` (0
    // keeps all); returns the files deleted.
    std::vector<NativeText> DeleteOldMonths(const std::string& month, int keep) const;
    // Makes the month's file when missing; returns "" when it can be
    // appended to, else the system's reason.
    std::string CheckAppendable(const std::string& month) const;
    // Appends `line` to the month's file as a whole or leaves the file as it
    // was, a line torn by a crash ended first; returns the outcome (507 when
    // `limits` forbid it, 500 when it failed, the system's reason then in
    // `*detail`). One caller at a time.
    Outcome Append(const std::string& month, std::string line, const Limits& limits, std::string* detail) const;

private:
    struct MonthFile {
        std::string month;  // "YYYY-MM"
        NativeText path;
        uint64_t bytes;
    };
    // Returns the months' files in the folder, as the system lists them.
    std::vector<MonthFile> MonthFiles() const;

    NativeText folder_, stem_, extension_;
    bool folder_missing_ = false;
};

#endif
