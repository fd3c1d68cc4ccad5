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
    // Each entry is counted under its own type.
    EXPECT_EQ(HandleGrowthByType(start, with_events), "Event +" + std::to_string(kEvents));
    EXPECT_EQ(HandleGrowthByType(start, closed), "");
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    EXPECT_EQ(HandleGrowthByType(closed, ReadProcessStats()), "Semaphore +1");
    CloseHandle(semaphore);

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

// Every type is named as the system names it, read once for all types (not
// asked of a handle that may close and be reused for another type).
TEST(ProcessStatsTest, HandlesOfEachTypeAreNamedByTheirType) {
    struct Case {
        const char* type;
        HANDLE (*make)();
    };
    const Case cases[] = {
        {"Event", [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }},
        {"Semaphore", [] { return CreateSemaphoreA(nullptr, 0, 1, nullptr); }},
        {"Mutant", [] { return CreateMutexA(nullptr, FALSE, nullptr); }},
        {"Timer", [] { return CreateWaitableTimerA(nullptr, FALSE, nullptr); }},
        {"File", [] {
             char path[MAX_PATH] = {};
             GetModuleFileNameA(nullptr, path, MAX_PATH);
             return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         }},
    };
    for (const Case& c : cases) {
        ProcessStats before = ReadProcessStats();
        HANDLE handle = c.make();
        ASSERT_NE(handle, nullptr) << c.type;
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.type;
        ProcessStats with = ReadProcessStats();
        CloseHandle(handle);
        EXPECT_EQ(HandleGrowthByType(before, with), std::string(c.type) + " +1");
    }
}

// What the load tests leave out of their handle count, and what they do not.
TEST(ProcessStatsTest, UnexplainedGrowthLeavesOutOnlyAFewLazyLockObjects) {
    auto stats = [](long events, long semaphores, long files) {
        ProcessStats s;
        s.handles = events + semaphores + files;
        s.handles_by_type = {{L"Event", events}, {L"Semaphore", semaphores}, {L"File", files}};
        return s;
    };
    const ProcessStats before = stats(10, 5, 20);
    struct Case {
        const char* label;
        ProcessStats after;
        const char* expected;
    };
    const Case cases[] = {
        {"unchanged", stats(10, 5, 20), ""},
        {"one lock met for the first time", stats(11, 5, 20), ""},
        {"an event and a semaphore, within 3", stats(11, 7, 20), ""},
        {"fewer than before", stats(9, 4, 19), ""},
        {"a leaked socket", stats(10, 5, 21), "File +1"},
        {"a lock object per call",
         stats(410, 5, 20), "Event +400 (more wait objects than 3 lazily made locks explain)"},
        {"four lock objects", stats(12, 7, 20), "Event +2, Semaphore +2 (more wait objects than 3 lazily made locks explain)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnexplainedHandleGrowth(before, c.after, 3), c.expected) << c.label;
    }
    // A type that was not there before counts from zero.
    ProcessStats with_key = before;
    with_key.handles_by_type[L"Key"] = 1;
    EXPECT_EQ(UnexplainedHandleGrowth(before, with_key, 3), "Key +1");
}
