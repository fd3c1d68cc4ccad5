// What the receiver checks and tells as it starts, the same in both builds:
// its log made ready, and the lines on where it logs, what it keeps and
// where it listens, which the tests read off the host build for the .exe.
// Plain C++ over month_log.h; each front says the lines that only it has.
#ifndef TANDREVO_RECEIVER_RECEIVER_START_H
#define TANDREVO_RECEIVER_RECEIVER_START_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_rules.h"
#include "month_log.h"
#include "receiver_options.h"
#include "receiver_platform.h"

// Runs the receiver as its command line asks, and returns the exit code:
// 0 once `say` has printed the usage asked for; 2 once `fail` has told what
// is wrong with the command line; else `serve`'s own (1 it could not
// start), 1 when memory ran out. `fail` tells a line at once and returns
// the code it is given.
int RunReceiver(int argc, NativeChar** argv, const std::function<int(const Options&)>& serve,
                const std::function<void(const std::string&)>& say,
                const std::function<int(int, const std::string&)>& fail);

// Makes the log's folder where it is named and missing, and the month's
// file; returns "" when the file can be appended to, else the line that
// says why not. `*folder_made`: whether the folder was made.
std::string ReadyLog(const MonthLog& log, const std::string& month, bool* folder_made);

// The lines that say why the receiver cannot listen: `host` (UTF-8) is no IP
// address; another program has the port; the system's `reason` for the rest.
std::string NotAnAddressLine(const std::string& host);
std::string PortInUseLine(uint64_t port);
std::string CannotListenLine(const std::string& host, uint64_t port, const std::string& reason);

// Returns the lines on the log: the folder made for it (`folder_made`), the
// month's file, the name of every month's and how many months are kept.
std::vector<std::string> LogLines(const MonthLog& log, const std::string& month, bool folder_made, int keep_months);

// Returns the lines on the limits, whether a form would be logged now, and
// where the receiver listens: `host` as given, `port` as bound.
std::vector<std::string> ListeningLines(const MonthLog& log, const std::string& month, const Limits& limits,
                                        const std::string& host, unsigned port);

#endif
