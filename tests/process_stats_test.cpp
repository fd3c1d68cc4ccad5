// The process figures that the fault and load tests rest on, proven on
// this process: a separate program, so that the block it touches does not
// raise the high-water mark those tests watch.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/process_stats.h"

// The figures below are only worth what this shows: they move with what
// this process does, by the amounts it does.
TEST(ProcessStatsTest, FiguresFollowThisProcess) {
    constexpr int kEvents = 100;
    constexpr size_t kBlock = 64u << 20;
    ProcessStats start = ReadProcessStats();
    ASSERT_GT(start.handles, 0);
    ASSERT_GT(start.committed_bytes, 0u);

    std::vector<HANDLE> events;
    for (int i = 0; i < kEvents; ++i) events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ProcessStats with_events = ReadProcessStats();
    for (HANDLE event : events) CloseHandle(event);
    ProcessStats closed = ReadProcessStats();
    EXPECT_EQ(with_events.handles, start.handles + kEvents);
    EXPECT_EQ(closed.handles, start.handles);

    void* block = VirtualAlloc(nullptr, kBlock, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(block, nullptr);
    volatile char* bytes = static_cast<volatile char*>(block);
    for (size_t at = 0; at < kBlock; at += 4096) bytes[at] = 1;
    ProcessStats touched = ReadProcessStats();
    VirtualFree(block, 0, MEM_RELEASE);
    ProcessStats freed = ReadProcessStats();
    std::printf("handles %ld, +%d events %ld, closed %ld; committed KiB %ld, 64 MiB touched %ld, freed %ld; "
                "peak working set KiB %ld -> %ld -> %ld\n",
                start.handles, kEvents, with_events.handles, closed.handles, KiB(start.committed_bytes),
                KiB(touched.committed_bytes), KiB(freed.committed_bytes), KiB(start.peak_working_set_bytes),
                KiB(touched.peak_working_set_bytes), KiB(freed.peak_working_set_bytes));
    EXPECT_GE(touched.committed_bytes, start.committed_bytes + kBlock);
    EXPECT_LT(freed.committed_bytes, touched.committed_bytes - kBlock / 2);
    EXPECT_GE(touched.peak_working_set_bytes, start.working_set_bytes + kBlock);
    // The high-water mark stays when the block is gone (Wine's may shift by
    // a few pages, which a 64 MiB block dwarfs).
    EXPECT_GE(freed.peak_working_set_bytes, freed.working_set_bytes + kBlock / 2);
}
