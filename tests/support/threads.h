// Runs work on several threads at once, as a host that calls from more than
// one thread does.
#ifndef TANDREVO_TESTS_SUPPORT_THREADS_H
#define TANDREVO_TESTS_SUPPORT_THREADS_H

#include <functional>

// Runs body(0) .. body(count - 1), each on a thread of its own, and returns
// when all have returned. Plain Windows threads whose handles are closed
// when done: winpthreads (std::thread) keeps an event of every thread it ran
// for reuse, and the handle figures of the process would count them.
void RunOnThreads(int count, const std::function<void(int)>& body);

#endif
