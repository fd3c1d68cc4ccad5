// The test process as the Unix kernel sees it: Wine reports neither handle
// counts nor private bytes, so open descriptors and resident memory are read
// from /proc through Wine's Z: drive.
#ifndef TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H
#define TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H

struct ProcessStats {
    int open_descriptors = -1;  // entries of /proc/self/fd (sockets and files)
    long resident_kib = -1;     // VmRSS of /proc/self/status
};

ProcessStats ReadProcessStats();

#endif
