#include "common/WorkerThread.h"

#include <system_error>

#include "common/Assert.h"
#include "common/Log.h"
#include "platform/Threads.h"

namespace common {

namespace {

constexpr std::int32_t kCreated = 0;
constexpr std::int32_t kRunning = 1;
constexpr std::int32_t kStopped = 2;

// Creations left before the armed one fails; 0 when disarmed.
std::atomic<int> creationsBeforeFailure{0};

void checkCreationSeam() {
    int left = creationsBeforeFailure.load();
    while (left > 0 && !creationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

}  // namespace

// What the running thread needs: it holds its own reference, so a worker
// destroyed on its own thread leaves the loop nothing dangling.
struct WorkerThread::Shared {
    explicit Shared(Body b) : body(std::move(b)) {}

    std::atomic<std::int32_t> state{kCreated};
    OwnerTrackingMutex mutex;
    ConditionVariable wake;
    Body body;
    std::atomic<std::uint32_t> threadId{0};
    std::atomic<bool> ended{false};
};

WorkerThread::WorkerThread(Body body, std::string name)
    : WorkerThread(Body{}, std::move(body), std::move(name)) {}

WorkerThread::WorkerThread(Body start, Body body, std::string name)
    : WorkerThread(std::move(start), std::move(body), Finish{}, std::move(name)) {}

WorkerThread::WorkerThread(Body start, Body body, Finish finish, std::string name)
    : shared_(std::make_shared<Shared>(std::move(body))), name_(std::move(name)) {
    checkCreationSeam();
    thread_ = std::thread([shared = shared_, start = std::move(start), finish = std::move(finish)] {
        run(shared, start, finish);
    });
    try {
        nameNewThread();
    } catch (...) {
        // A constructor that fails takes its thread with it: a joinable
        // thread left to the member's destructor would end the process.
        stop();
        throw;
    }
}

void WorkerThread::nameNewThread() {
    // The new thread publishes its kernel id before it parks; register the name
    // from here, once the thread exists.
    std::uint32_t id = 0;
    {
        ScopedLock lock(shared_->mutex);
        while ((id = shared_->threadId.load()) == 0) {
            wait(shared_->wake, lock);
        }
    }
    registerThreadName(id, name_);
}

WorkerThread::~WorkerThread() {
    try {
        stop();
    } catch (...) {
        // Only a failing lock can get here; the thread is let go below.
    }
    if (thread_.joinable()) {
        // Destroyed on its own thread: it ends by itself after the current
        // body call, with its own reference to the loop's state.
        thread_.detach();
    }
}

void WorkerThread::start() {
    ScopedLock lock(shared_->mutex);
    if (shared_->state.load() == kStopped) {
        SV_FAIL("worker already stopped");
    }
    shared_->state.store(kRunning);
    shared_->wake.notify_all();
}

void WorkerThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        ScopedLock lock(shared_->mutex);
        shared_->state.store(kStopped);
        shared_->wake.notify_all();
    }
    if (isCurrentThread()) {
        return;
    }
    thread_.join();
    thread_ = std::thread();
    shared_->threadId.store(0);
}

void WorkerThread::requestStop() {
    ScopedLock lock(shared_->mutex);
    shared_->state.store(kStopped);
    shared_->wake.notify_all();
}

void WorkerThread::detachSelf() {
    if (isCurrentThread()) {
        thread_.detach();
    }
}

void WorkerThread::markEnded() {
    if (isCurrentThread()) {
        shared_->ended.store(true);
    }
}

bool WorkerThread::isRunning() const noexcept { return shared_->state.load() == kRunning; }

bool WorkerThread::hasEnded() const noexcept { return shared_->ended.load(); }

std::uint32_t WorkerThread::threadId() const noexcept { return shared_->threadId.load(); }

bool WorkerThread::isCurrentThread() const noexcept {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void WorkerThread::run(const std::shared_ptr<Shared>& shared, const Body& start,
                       const Finish& finish) {
    {
        ScopedLock lock(shared->mutex);
        shared->threadId.store(platform::currentThreadId());
        shared->wake.notify_all();
        while (shared->state.load() == kCreated) {
            wait(shared->wake, lock);
        }
    }
    bool ok = true;
    if (shared->state.load() == kRunning && start) {
        ok = start();
    }
    while (ok && shared->state.load() == kRunning) {
        ok = shared->body();
    }
    if (finish) {
        finish();
    }
    shared->ended.store(true);
}

void registerThreadName(std::uint32_t threadId, const std::string& name) {
    if (!name.empty()) {
        setThreadName(threadId, name);
        // The system knows it by the same name (debuggers, ps, /proc).
        platform::nameThread(threadId, name.c_str());
    }
}

void failWorkerCreationAt(int n) noexcept { creationsBeforeFailure.store(n > 0 ? n : 0); }

}  // namespace common
