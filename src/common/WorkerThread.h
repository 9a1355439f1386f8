// A named thread, created parked, that after start() runs an optional start
// step once and then repeats its body while the body returns true and the
// worker has not been stopped. stop() sets the state, wakes and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/OwnerTrackingMutex.h"

namespace common {

class WorkerThread {
public:
    using Body = std::function<bool()>;

    WorkerThread(Body body, std::string name);
    WorkerThread(Body start, Body body, std::string name);
    virtual ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start();
    void stop();
    bool isRunning() const noexcept { return state_.load() == kRunning; }

    // The kernel id of the worker's thread (0 once stopped and joined).
    std::uint32_t threadId() const noexcept { return threadId_.load(); }

private:
    static constexpr std::int32_t kCreated = 0;
    static constexpr std::int32_t kRunning = 1;
    static constexpr std::int32_t kStopped = 2;

    void run(const Body& start);

    std::thread thread_;
    std::atomic<std::int32_t> state_{kCreated};
    OwnerTrackingMutex mutex_;
    ConditionVariable wake_;
    Body body_;
    std::string name_;
    std::atomic<std::uint32_t> threadId_{0};
};

// Hands a thread's name to the logger's thread-name table; an empty name is
// not registered.
void registerThreadName(std::uint32_t threadId, const std::string& name);

}  // namespace common
