// The receiver's forms: logged by month, each told in the window (or the
// host build's output), old months deleted as a month begins; and what the
// monitor's address says. Plain C++ over month_log.h.
#ifndef TANDREVO_RECEIVER_FORM_LOG_H
#define TANDREVO_RECEIVER_FORM_LOG_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "http_exchange.h"
#include "log_rules.h"
#include "month_log.h"

// The room asked of the limits when no form is at hand (the start's state,
// the monitor): more than a form's record takes.
constexpr uint64_t kMonitorRoom = 1024;

class FormLog : public FormSink {
public:
    // `say` shows a line to whoever runs the receiver; it must not wait.
    FormLog(const MonthLog& log, const Limits& limits, int keep_months, std::function<void(const std::string&)> say)
        : log_(log), limits_(limits), keep_months_(keep_months), say_(std::move(say)) {}

    std::string MonitorRefusal() override;
    Outcome LogForm(const std::string& path, const FormFields& fields) override;
    void Refused(const std::string& path, int status, const std::string& reason) override;
    std::string Now() override;

    // Deletes what `month` no longer keeps; at start too, so that a receiver
    // started afresh every day still deletes.
    void StartMonth(const std::string& month);

private:
    const MonthLog& log_;
    Limits limits_;
    int keep_months_;
    std::function<void(const std::string&)> say_;
    std::string month_;
    std::mutex mutex_;
};

#endif
