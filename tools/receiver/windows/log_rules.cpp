/*
 * Works out times, month names and size limits for log files from the values it is handed, without
 * reading a clock or a disk. Months are passed around as "YYYY-MM" text, cut from a record time or
 * a file name and subtracted as year and month numbers. The number and cutting helpers read fixed
 * positions without checking them, so their input must already have that form.
 */
#include "log_rules.h"

#include <cstdio>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool Digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // The year is counted from March, which puts a leap day at its very end; January and February
    // belong to the year before.
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t of_era = year - era * 400;
    // Days since 1 March: that day itself gives 0, and 29 February gives (153 * 11 + 2) / 5 + 28 =
    // 365.
    int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    // 400 years have 146097 days, and the last number moves day 0 to 1970-01-01: for that date 4 *
    // 146097 + 135080 - 719468 = 0.
    return era * 146097 + of_cycle - 719468;
}

}  // namespace

std::string RecordTime(const UtcTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
}

std::string HttpDate(const UtcTime& t) {
    static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t days = DaysFromCivil(t.year, t.month, t.day);
    // Day 0 was a Thursday, where kDays starts. Adding 7 keeps earlier days in range: day -1 gives
    // 6, "Wed".
    int weekday = static_cast<int>(((days % 7) + 7) % 7);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday], t.day,
                  kMonths[(t.month - 1) % 12], t.year, t.hour, t.minute, t.second);
    return text;
}

std::string MonthOf(std::string_view record_time) {
    return std::string(record_time.substr(0, 7));
}

int MonthsBetween(std::string_view earlier, std::string_view later) {
    // From "2025-11" to "2026-02" is 24314 - 24311 = 3; the result is negative when `earlier` is
    // in fact the later one.
    return (Number(later.substr(0, 4)) * 12 + Number(later.substr(5, 2))) -
           (Number(earlier.substr(0, 4)) * 12 + Number(earlier.substr(5, 2)));
}

std::string MonthOfFileName(std::string_view name, std::string_view stem, std::string_view extension) {
    // STEM "-" YYYY "-" MM EXTENSION
    if (name.size() != stem.size() + 8 + extension.size()) return "";
    // The exact length is known by now, so stem, the 8 characters of "-2026-12" and extension
    // neither overlap nor run past the end.
    if (name.substr(0, stem.size()) != stem || name.substr(name.size() - extension.size()) != extension) return "";
    std::string_view month = name.substr(stem.size(), 8);
    if (month[0] != '-' || month[5] != '-' || !Digits(month.substr(1, 4)) || !Digits(month.substr(6, 2))) return "";
    return std::string(month.substr(1));
}

std::string Limits::Refusal(uint64_t size, uint64_t total, uint64_t free, uint64_t adding) const {
    // A record that fills the file exactly to its limit is still allowed; only going over it is
    // refused.
    if (month_mb && size + adding > month_mb * kMiB) {
        return "this month's log has reached its limit of " + std::to_string(month_mb) + " MiB";
    }
    if (total_mb && total + adding > total_mb * kMiB) {
        return "the log's files have reached their limit of " + std::to_string(total_mb) + " MiB in all";
    }
    // The record is added to the floor, not taken from `free`, where the unsigned difference would
    // wrap when less is free than it needs.
    if (free_mb && free < free_mb * kMiB + adding) {
        return "less than " + std::to_string(free_mb) + " MiB free on the log's disk";
    }
    return "";
}
