/*
 * Say writes a line itself or leaves it for a detached thread, which takes the whole backlog at
 * once; one mutex guards what they share.
 */
#include "line_printer.h"

#include <thread>
#include <utility>

LinePrinter::LinePrinter(std::function<void(const std::string&)> write, bool queued) : write_(std::move(write)) {
    if (queued) {
        try {
            std::thread([this] { Print(); }).detach();
            queued_ = true;
        } catch (...) {
            // No thread: the lines are written at once instead.
        }
    }
}

void LinePrinter::Say(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!queued_) {
        // Still under the mutex, so callers' lines do not mix.
        write_(line);
        return;
    }
    if (lines_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    lines_.push_back(line);
    ready_.notify_one();
}

void LinePrinter::Print() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        ready_.wait(hold, [&] { return !lines_.empty() || dropped_; });
        std::deque<std::string> lines;
        lines.swap(lines_);
        size_t dropped = dropped_;
        dropped_ = 0;
        // A stalled write_ then holds up this thread, not Say.
        hold.unlock();
        for (const std::string& line : lines) write_(line);
        // Lines drop only behind a full queue, so their count comes after it: 10003 said during
        // one stalled write give 10000, then 3 not shown.
        if (dropped) {
            write_("（表示しきれなかった行: " + std::to_string(dropped) + "） / (" + std::to_string(dropped) +
                   " lines not shown)");
        }
        hold.lock();
    }
}
