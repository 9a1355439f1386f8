#include "common/WorkerThread.h"

#include <system_error>

#include "common/Assert.h"
#include "common/Log.h"
#include "platform/Threads.h"

namespace common {

WorkerThread::WorkerThread(Body body, std::string name)
    : WorkerThread(Body{}, std::move(body), std::move(name)) {}

WorkerThread::WorkerThread(Body start, Body body, std::string name)
    : body_(std::move(body)), name_(std::move(name)) {
    thread_ = std::thread([this, start = std::move(start)] { run(start); });
    // The new thread publishes its kernel id before it parks; register the name
    // from here, once the thread exists.
    std::uint32_t id = 0;
    {
        ScopedLock lock(mutex_);
        while ((id = threadId_.load()) == 0) {
            wait(wake_, lock);
        }
    }
    registerThreadName(id, name_);
}

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::start() {
    ScopedLock lock(mutex_);
    if (state_.load() == kStopped) {
        SV_FAIL("worker already stopped");
    }
    state_.store(kRunning);
    wake_.notify_all();
}

void WorkerThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        ScopedLock lock(mutex_);
        state_.store(kStopped);
        wake_.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
    thread_ = std::thread();
    threadId_.store(0);
}

void WorkerThread::run(const Body& start) {
    {
        ScopedLock lock(mutex_);
        threadId_.store(platform::currentThreadId());
        wake_.notify_all();
        while (state_.load() == kCreated) {
            wait(wake_, lock);
        }
    }
    bool ok = true;
    if (state_.load() == kRunning && start) {
        ok = start();
    }
    while (ok && state_.load() == kRunning) {
        ok = body_();
    }
}

void registerThreadName(std::uint32_t threadId, const std::string& name) {
    if (!name.empty()) {
        setThreadName(threadId, name);
    }
}

}  // namespace common
