// A named thread, created parked, that after start() runs an optional start
// step once and then repeats its body while the body returns true and the
// worker has not been stopped. stop() sets the state, wakes and joins it.
//
// Stopping or destroying a worker on its own thread (a body that ends its own
// session, or the process ending through exit() inside a body) cannot join:
// the worker is then marked stopped and leaves its loop once the current body
// call returns; a destructor on its own thread detaches it. The loop's state
// is shared with the running thread, so the thread never touches a destroyed
// object; whatever the body itself refers to is its owner's to keep alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/OwnerTrackingMutex.h"

namespace common {

class WorkerThread {
public:
    using Body = std::function<bool()>;

    using Finish = std::function<void()>;

    WorkerThread(Body body, std::string name);
    WorkerThread(Body start, Body body, std::string name);
    // finish runs once on the thread when its loop has ended, as its last
    // step; it may destroy the worker (and whatever owns it).
    WorkerThread(Body start, Body body, Finish finish, std::string name);
    virtual ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start();
    // Joins the thread, except on the worker's own thread (see above); a
    // later stop() from another thread joins it then.
    void stop();
    // Marks the worker stopped and wakes it, without waiting for it: the loop
    // ends once the current body call returns. A later stop() joins it.
    void requestStop();
    bool isRunning() const noexcept;
    // Called on the worker's own thread: lets the thread go, so that nobody
    // joins it; the worker's destructor then waits for nothing.
    void detachSelf();
    // Called on the worker's own thread in its finish step: from now on it
    // takes no lock, so hasEnded() is true and a join waits for nothing but
    // its last instructions.
    void markEnded();
    // True once the thread has left its loop and finished: a stop() then
    // waits for nothing but the thread's last instructions.
    bool hasEnded() const noexcept;

    // The kernel id of the worker's thread (0 once stopped and joined).
    std::uint32_t threadId() const noexcept;
    // Whether the caller runs on this worker's thread.
    bool isCurrentThread() const noexcept;

private:
    struct Shared;

    static void run(const std::shared_ptr<Shared>& shared, const Body& start, const Finish& finish);
    // Waits for the new thread's kernel id and gives it the worker's name.
    void nameNewThread();

    std::thread thread_;
    std::shared_ptr<Shared> shared_;
    std::string name_;
};

// Hands a thread's name to the logger's thread-name table and to the system
// (what debuggers, ps and /proc show); an empty name is not registered.
void registerThreadName(std::uint32_t threadId, const std::string& name);

// Test seam of the static build (nothing exports it): from now on, the n-th
// worker to be created fails as the system fails a thread it cannot create
// (n counts from 1; 0 disarms). It fires once.
void failWorkerCreationAt(int n) noexcept;

}  // namespace common
