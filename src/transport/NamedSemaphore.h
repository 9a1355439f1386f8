// A named semaphore shared with another process: an inter-process lock or a
// signal, with untimed and timed waits.
//
// The creating constructor creates the semaphore, or joins one of that name
// that exists already (whose count then stays as it is) when it belongs to
// this user and grants nothing to others; any other is refused (the object
// then has no handle). The opening side
// (open) is the server's half. A semaphore the system refused leaves the
// object without a handle: isValid() tells its owner, every wait on it fails
// (and says so: a failed wait never counts as a taken count) and every release
// returns false.
//
// Time-outs are 100-ns ticks, cut to whole milliseconds: 1 to 9,999 ticks only
// test the count without blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace common {

class NamedSemaphore {
public:
    enum class WaitOutcome { Taken, TimedOut, Failed };

    // The maximum count that the opening side's releases respect: every
    // semaphore the client and the server share has maximum 1.
    static constexpr int kOpenedMaximumCount = 1;

    NamedSemaphore();
    NamedSemaphore(const std::string& name, int initialCount, int maximumCount);
    NamedSemaphore(NamedSemaphore&& other);
    NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    virtual ~NamedSemaphore();

    // Opens an existing semaphore; only on an object made by the default
    // constructor.
    bool open(const std::string& name);

    // Waits without limit for one count; false when the wait failed.
    bool wait();
    // Waits at most ticks (above 0); true when a count was taken, false on
    // time-out or a failed wait.
    bool waitFor(std::int64_t ticks);
    WaitOutcome waitForOutcome(std::int64_t ticks);
    // Takes every count the semaphore holds, without waiting, in one step;
    // returns how many (0 for a refused semaphore).
    long takeAll();
    // Adds one count; false when it would pass the maximum (the count stays)
    // or the semaphore is refused.
    bool release();

    bool isValid() const noexcept;
    bool isCreator() const noexcept;
    // The full kernel-object name; empty until created or opened.
    const std::string& name() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace common
