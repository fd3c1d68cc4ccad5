// How the receiver is started and what it keeps to by default: its
// command line, its usage text and its limits as it tells them; and how
// long it waits for a client. Both builds take them from here, so that the
// host build the tests run has the .exe's defaults. Plain C++.
#ifndef TANDREVO_RECEIVER_RECEIVER_OPTIONS_H
#define TANDREVO_RECEIVER_RECEIVER_OPTIONS_H

#include <cstdint>
#include <string>

#include "log_rules.h"
#include "receiver_platform.h"

extern const char kUsage[];

// A client idle between requests, or silent within one, is let go after
// this long; a request must be whole within its deadline.
constexpr unsigned kIdleMs = 10000;
constexpr unsigned kRequestMs = 30000;
// Connections served at once; more wait in the system's queue.
constexpr int kMaxConnections = 256;

struct Options {
    uint64_t port = 8080;
    NativeText host = Native("127.0.0.1");
    NativeText log;
    Limits limits;
    uint64_t keep_months = 12;
};

// Reads the command line into `options`; returns "", "help" or what is wrong with it.
std::string ReadOptions(int argc, NativeChar** argv, Options* options);

// Returns the line that tells the limits at start.
std::string LimitsLine(const Limits& limits);

#endif
