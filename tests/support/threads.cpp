/*
 * Starts one Windows thread per index and blocks until they have ended. An index whose thread
 * cannot be created runs on the calling thread, inside the starting loop.
 */
#include "support/threads.h"

#include <windows.h>

#include <vector>

namespace {

struct Job {
    const std::function<void(int)>* body;
    int index;
};

DWORD WINAPI RunJob(void* context) {
    const Job* job = static_cast<const Job*>(context);
    (*job->body)(job->index);
    return 0;
}

}  // namespace

void RunOnThreads(int count, const std::function<void(int)>& body) {
    // Filled before the first thread starts: each thread holds a pointer to its element, which a
    // later push_back could move.
    std::vector<Job> jobs;
    for (int i = 0; i < count; ++i) jobs.push_back({&body, i});
    std::vector<HANDLE> threads;
    for (Job& job : jobs) {
        HANDLE thread = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
        if (thread == nullptr) {
            body(job.index);  // no thread to be had: the work is still done
        } else {
            threads.push_back(thread);
        }
    }
    if (!threads.empty()) {
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    }
    for (HANDLE thread : threads) CloseHandle(thread);
}
