/*
 * Puts each accepted form into its month's log and tells through say_ how that went. A form's
 * time, the change of month and the append run under mutex_, so forms from several threads are
 * logged in turn; the form's own line is told after the lock is released. The monitor's check
 * takes the same lock and asks the same log and limits.
 */
#include "form_log.h"

#include "form_record.h"

std::string FormLog::MonitorRefusal() {
    // Like a form, it makes the month's file when missing; it writes nothing into it.
    std::lock_guard<std::mutex> hold(mutex_);
    // month_ stays as it is here, so the month's first form still finds it changed and has the old
    // files deleted.
    const std::string month = MonthOf(RecordTime(UtcNow()));
    if (!log_.CheckAppendable(month).empty()) return "cannot append to the log";
    return limits_.Refusal(log_.MonthBytes(month), log_.TotalBytes(), log_.FreeBytes(), kMonitorRoom);
}

Outcome FormLog::LogForm(const std::string& path, const FormFields& fields) {
    Outcome outcome;
    std::string detail, month;
    {
        // The time is taken inside the lock, so a thread that had to wait stamps its record when
        // its turn comes.
        std::lock_guard<std::mutex> hold(mutex_);
        std::string time = RecordTime(UtcNow());
        month = MonthOf(time);
        if (month != month_) StartMonth(month);
        outcome = log_.Append(month, RecordLine(time, path, fields), limits_, &detail);
    }
    std::string form = fields.function + "  name=" + ShownString(fields.name) +
                       "  filename=" + ShownString(fields.filename) + "  tone=" + std::to_string(fields.tone);
    if (outcome.reason.empty()) {
        say_(LocalNow() + "  " + form);
    } else if (outcome.status == 507) {
        say_(LocalNow() + "  記録していません / NOT LOGGED: " + outcome.reason + "  (" + form + ")");
    } else {
        say_(LocalNow() + "  記録できません / cannot append to " + Shown(log_.Path(month)) + ": " + detail + "  (" +
             form + ")");
    }
    return outcome;
}

void FormLog::Refused(const std::string& path, int status, const std::string& reason) {
    say_(LocalNow() + "  受け付けません / refused (" + std::to_string(status) + "): " + reason + "  " +
         JsonString(path));
}

std::string FormLog::Now() {
    return HttpDate(UtcNow());
}

// Takes no lock itself: LogForm calls it with mutex_ held, and locking a std::mutex twice in one
// thread is undefined.
void FormLog::StartMonth(const std::string& month) {
    for (const NativeText& path : log_.DeleteOldMonths(month, keep_months_)) {
        say_("削除しました / deleted: " + Shown(path) + "  (" + std::to_string(keep_months_) +
             " か月より古い / older than " + std::to_string(keep_months_) + " months)");
    }
    month_ = month;
}
