// The receiver's lines to whoever runs it: the .exe's window (or where its
// output is redirected), the host build's standard output. The lines are a
// courtesy: a failed or stalled write must not stop the receiver or hold up
// an answer, so a queued printer writes them from a thread of its own
// (selecting text in a console window stops its output until the selection
// ends; a pipe nobody reads stops it for good), at most kMaxQueued waiting;
// an unqueued one writes at once, for errors at start. Plain C++: the
// writing itself is the front's.
#ifndef TANDREVO_RECEIVER_LINE_PRINTER_H
#define TANDREVO_RECEIVER_LINE_PRINTER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class LinePrinter {
public:
    // `write` writes one line, without its end. A
    // queued printer must never be destroyed: its thread may still be
    // writing when the program ends.
    LinePrinter(std::function<void(const std::string&)> write, bool queued);
    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    void Say(const std::string& line);

private:
    static constexpr size_t kMaxQueued = 10000;

    void Print();

    const std::function<void(const std::string&)> write_;
    bool queued_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    size_t dropped_ = 0;
};

#endif
