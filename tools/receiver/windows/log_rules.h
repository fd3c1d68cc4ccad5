// What the receiver decides about its log files, apart from touching them:
// their names, the months kept, the limits against a full disk. Plain C++.
#ifndef TANDREVO_RECEIVER_LOG_RULES_H
#define TANDREVO_RECEIVER_LOG_RULES_H

#include <cstdint>
#include <string>
#include <string_view>

// A moment in UTC, to the millisecond.
struct UtcTime {
    int year, month, day, hour, minute, second, millisecond;
};

// Returns the record time of `time`: "2026-12-18T14:05:09.123Z".
std::string RecordTime(const UtcTime& time);

// Returns the HTTP date of `time`: "Fri, 18 Dec 2026 14:05:09 GMT".
std::string HttpDate(const UtcTime& time);

// Returns the month ("2026-12") a record time is written in.
std::string MonthOf(std::string_view record_time);

// Returns how many months `earlier` ("YYYY-MM") lies before `later`.
int MonthsBetween(std::string_view earlier, std::string_view later);

// Returns the month a file name is the month's file of ("2026-12"), for a
// name "STEM-YYYY-MM EXTENSION"; "" when it is no such name.
std::string MonthOfFileName(std::string_view name, std::string_view stem, std::string_view extension);

// The bounds the log is kept within, in MiB; 0: not checked.
struct Limits {
    uint64_t month_mb = 1024;  // a month's file
    uint64_t total_mb = 2048;  // all the months' files together
    uint64_t free_mb = 256;    // left free on the log's disk

    // Returns why `adding` bytes more must not go to a month's file now
    // `size` bytes, the files `total` bytes in all, `free` bytes free on
    // the disk; "" when they may.
    std::string Refusal(uint64_t size, uint64_t total, uint64_t free, uint64_t adding) const;
};

#endif
