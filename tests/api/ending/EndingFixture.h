// Shared pieces of the suite: the threads and shared-memory names a process
// holds (those of support/Bounds.h), how often a thread's name stands
// among them, and a gate a listener parks at inside a delivery until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/Bounds.h"

namespace svtest {

// How often a word stands in a text (a thread's name among threadNames()).
inline int countOccurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// A gate a listener waits at (bounded) until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// In a child process started with --failing-connect-child (see
// AllocationFailureTest.cpp): runs the child's part and ends the process.
// False in any other process.
bool runAllocationChild(int argc, char** argv);

}  // namespace svtest
