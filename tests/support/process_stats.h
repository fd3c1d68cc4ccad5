// Figures of the calling process, as Windows reports them (and Wine, which
// reports the same figures for the program itself): its handles and its
// memory. Under Wine, /proc/self seen through Z: is the wineserver, so
// nothing here reads /proc.
#ifndef TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H
#define TANDREVO_TESTS_SUPPORT_PROCESS_STATS_H

#include <cstddef>
#include <map>
#include <string>

struct ProcessStats {
    long handles = -1;              // entries of the system handle table owned by this process
    // The same entries by object type ("Event", "File", "Semaphore", ...), as
    // the table and the type's own object name it.
    std::map<std::wstring, long> handles_by_type;
    size_t committed_bytes = 0;     // PagefileUsage: private memory committed
    size_t working_set_bytes = 0;   // WorkingSetSize
    size_t peak_working_set_bytes = 0;  // PeakWorkingSetSize: the high-water mark so far
    // What the process's heaps hold allocated (every heap, every block in
    // use, as HeapWalk lists them): what a leak grows, however the heap
    // commits pages for it. -1 when a heap cannot be walked.
    long long heap_used_bytes = -1;
    long heap_used_blocks = -1;
};

// Returns this process's figures; `handles` stays -1 when the handle table
// cannot be read, the sizes 0 when the memory counters cannot. Walks every
// heap under its lock: call it while no other thread allocates.
ProcessStats ReadProcessStats();

// Returns the handles of each type that `after` holds beyond `before`, for
// the types that grew ("Semaphore +2, Event +1"), or "" when none did.
std::string HandleGrowthByType(const ProcessStats& before, const ProcessStats& after);

// Returns the growth from `before` to `after` that no one-time cost
// explains, as HandleGrowthByType does, or "" when there is none. The one
// cost left out: locks that make their wait object (an Event or a
// Semaphore) the first time two threads meet in them, and keep it for their
// life. Which round meets a given lock first is chance, so up to
// `lazy_lock_objects` such objects in all are taken as that; a leak grows
// with the calls and exceeds it. Every other type must not grow at all.
std::string UnexplainedHandleGrowth(const ProcessStats& before, const ProcessStats& after,
                                    long lazy_lock_objects);

// Returns the figure in KiB (rounded down), for tables.
inline long KiB(size_t bytes) { return static_cast<long>(bytes / 1024); }

#endif
