// Figures of the calling process, as Windows reports them (and Wine, which
// reports the same figures for the program itself): its handles and its
// memory. Under Wine, /proc/self seen through Z: is the wineserver, so
// nothing here reads /proc.
#ifndef TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H
#define TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H

#include <cstddef>

struct ProcessStats {
    long handles = -1;              // entries of the system handle table owned by this process
    size_t committed_bytes = 0;     // PagefileUsage: private memory committed
    size_t working_set_bytes = 0;   // WorkingSetSize
    size_t peak_working_set_bytes = 0;  // PeakWorkingSetSize: the high-water mark so far
};

// Returns this process's figures; `handles` stays -1 when the handle table
// cannot be read, the sizes 0 when the memory counters cannot.
ProcessStats ReadProcessStats();

// Returns the figure in KiB (rounded down), for tables.
inline long KiB(size_t bytes) { return static_cast<long>(bytes / 1024); }

#endif
