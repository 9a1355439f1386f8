/*
 * Checks the owner-tracking mutex, the timed condition wait and the worker thread from outside,
 * through their public calls and two or more real threads. The wait tests pass a held lock to
 * waitFor, which gives the mutex up while it sleeps and holds it again on return; true means the
 * time ran out. The worker tests follow one order of calls: construct (the thread exists but is
 * parked), start, stop or requestStop, destroy. Callbacks run on the worker's thread, so they
 * report through atomics that the test thread polls with an upper limit, and a broken worker fails
 * a check instead of hanging there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/Assert.h"
#include "common/OwnerTrackingMutex.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace {

using namespace std::chrono_literals;

TEST(OwnerTrackingMutex, RecordsTheOwningThread) {
    common::OwnerTrackingMutex mutex;
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
    {
        std::lock_guard<common::OwnerTrackingMutex> guard(mutex);
        EXPECT_TRUE(mutex.isLockedByCurrentThread());
        // Starts as true so that the check below passes only if the other thread really ran and
        // wrote false. Joining inside the guard's scope keeps the mutex held during both probes.
        bool otherSeesOwner = true;
        std::thread([&] { otherSeesOwner = mutex.isLockedByCurrentThread() || mutex.try_lock(); })
            .join();
        EXPECT_FALSE(otherSeesOwner);
    }
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
    mutex.unlock();
}

TEST(TimedWait, ZeroOrNegativeDurationTimesOutAtOnceAfterRetakingTheLock) {
    common::OwnerTrackingMutex mutex;
    common::ConditionVariable cv;
    // A tick is 100 ns, so the last value is minus one second.
    for (std::int64_t ticks : {0LL, -1LL, -10000000LL}) {
        common::ScopedLock lock(mutex);
        EXPECT_TRUE(common::waitFor(cv, lock, common::Ticks{ticks}));
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_TRUE(mutex.isLockedByCurrentThread());
    }
}

TEST(TimedWait, ReportsTimeOutOnlyAfterTheDeadline) {
    common::OwnerTrackingMutex mutex;
    common::ConditionVariable cv;
    common::ScopedLock lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(common::waitFor(cv, lock, common::Ticks{200000}));  // 20 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    bool flag = false;
    std::thread notifier([&] {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<common::OwnerTrackingMutex> guard(mutex);
        flag = true;
        cv.notify_all();
    });
    bool timedOut = false;
    // The flag decides, not the wake-up, since a condition variable may wake without a notify. No
    // notify can be lost: this thread has held the mutex since before the notifier existed, so the
    // flag can change only while waitFor has released it.
    while (!flag && !timedOut) {
        timedOut = common::waitFor(cv, lock, common::Ticks{100000000});  // 10 s
    }
    EXPECT_FALSE(timedOut);
    // Must come before the join: after a timed-out wait the notifier may still need the mutex, and
    // joining with it held would deadlock.
    lock.unlock();
    notifier.join();
}

TEST(TimedWait, HugeDurationsDoNotOverflow) {
    common::OwnerTrackingMutex mutex;
    common::ConditionVariable cv;
    bool flag = false;
    std::thread notifier([&] {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<common::OwnerTrackingMutex> guard(mutex);
        flag = true;
        cv.notify_all();
    });
    common::ScopedLock lock(mutex);
    bool timedOut = false;
    while (!flag && !timedOut) {
        // INT64_MAX ticks are about 9.2e20 ns, a hundred times what a signed 64-bit nanosecond
        // count holds. A wrapped deadline would lie in the past and show up as an early time-out.
        timedOut = common::waitFor(cv, lock, common::Ticks{INT64_MAX});
    }
    EXPECT_FALSE(timedOut);
    lock.unlock();
    notifier.join();
}

TEST(WorkerThread, RunsStartOnceThenTheBodyUntilStopped) {
    std::atomic<int> starts{0};
    std::atomic<int> calls{0};
    common::WorkerThread worker(
        [&] {
            ++starts;
            return true;
        },
        [&] {
            ++calls;
            std::this_thread::sleep_for(1ms);
            return true;
        },
        "worker");
    EXPECT_NE(worker.threadId(), 0u);
    EXPECT_NE(worker.threadId(), platform::currentThreadId());
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 0) << "a worker is parked until start";
    worker.start();
    worker.start();  // harmless
    // Ends as soon as three calls are seen; a worker that never runs costs about two seconds and
    // then fails the count below.
    for (int i = 0; i < 2000 && calls.load() < 3; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    worker.stop();
    worker.stop();  // returns at once
    // Read after stop has returned, so a body still running or called again would make the later
    // count differ.
    const int after = calls.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(starts.load(), 1);
    EXPECT_GE(after, 3);
    EXPECT_EQ(calls.load(), after);
}

TEST(WorkerThread, StopBeforeStartCallsNothing) {
    std::atomic<int> calls{0};
    common::WorkerThread worker(
        [&] {
            // Both callbacks raise the same counter, so zero proves that neither the start step
            // nor the body ran.
            ++calls;
            return true;
        },
        [&] {
            ++calls;
            return true;
        },
        "");
    worker.stop();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(worker.isRunning());
}

TEST(WorkerThread, BodyReturningFalseEndsTheThreadButNotTheState) {
    std::atomic<int> calls{0};
    common::WorkerThread worker(
        [&] {
            ++calls;
            return false;
        },
        "once");
    worker.start();
    for (int i = 0; i < 2000 && calls.load() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    // Leaves time for a wrong second call to show.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 1);
    // isRunning follows the start and stop calls, not the life of the thread: it stays true after
    // the body has ended the loop, until stop.
    EXPECT_TRUE(worker.isRunning());
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
}

// A body that ends its own worker (a listener that disconnects, or exit()
// inside a body): stop marks it and returns, the destructor lets the thread
// go, and the thread leaves its loop without touching the destroyed object.
TEST(WorkerThread, StopAndDestructionOnItsOwnThreadDoNotJoin) {
    // Shared by the test and the body, because in the destroy round the worker is gone while the
    // body still writes here.
    struct State {
        std::atomic<int> calls{0};
        std::atomic<bool> returned{false};
    };
    for (const bool destroy : {false, true}) {
        std::unique_ptr<common::WorkerThread> worker;
        // Held by the body, which the running thread keeps until it ends.
        auto state = std::make_shared<State>();
        worker = std::make_unique<common::WorkerThread>(
            [&worker, state, destroy] {
                ++state->calls;
                if (destroy) {
                    worker.reset();
                } else {
                    worker->stop();
                }
                // Reached only if the stop or reset above came back; a thread joining itself would
                // never get here.
                state->returned = true;
                return true;  // the stopped state alone ends the loop
            },
            "self");
        worker->start();
        // One limit of five seconds for both polling loops of this round.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!state->returned.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(state->returned.load()) << destroy;
        if (!destroy) {
            worker->stop();  // joins it now
            EXPECT_FALSE(worker->isRunning());
            worker.reset();
        }
        // The thread has ended once it let go of the body.
        while (state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One reference is the test's own; a second would be the copy captured by the body.
        EXPECT_EQ(state.use_count(), 1) << destroy;
        EXPECT_EQ(state->calls.load(), 1) << destroy;
    }
}

// The finish step runs on the thread after its loop, also for a worker
// stopped before it started, and may destroy whatever owns the worker (the
// way a session destroyed from its own listener is freed by its last
// thread); requestStop never waits, and hasEnded tells when a join will not.
TEST(WorkerThread, FinishRunsLastAndMayDestroyTheOwner) {
    struct Owner {
        std::unique_ptr<common::WorkerThread> worker;
        std::atomic<bool>* destroyed = nullptr;
        // Runs before the worker member is destroyed, so the flag is set while the worker's own
        // destructor is still to come, on the worker's thread.
        ~Owner() { destroyed->store(true); }
    };
    std::atomic<bool> destroyed{false};
    std::atomic<bool> release{false};
    auto* owner = new Owner;
    owner->destroyed = &destroyed;
    owner->worker = std::make_unique<common::WorkerThread>(
        common::WorkerThread::Body{},
        [&] {
            while (!release.load()) {
                std::this_thread::sleep_for(1ms);
            }
            return true;
        },
        [owner] { delete owner; }, "finish test");
    // Good only until release is set: from then on the finish step may delete the owner, and the
    // worker with it.
    common::WorkerThread* const worker = owner->worker.get();
    worker->start();
    // A call that waited for the body here would never return, since release is set only
    // afterwards.
    worker->requestStop();  // returns while the body still runs
    EXPECT_FALSE(destroyed.load());
    release = true;
    for (int i = 0; i < 5000 && !destroyed.load(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(destroyed.load());

    std::atomic<int> finished{0};
    {
        common::WorkerThread parked(common::WorkerThread::Body{}, [] { return true; },
                                    [&] { ++finished; }, "parked");
        EXPECT_FALSE(parked.hasEnded());
        parked.stop();
        EXPECT_TRUE(parked.hasEnded());
    }
    // Counted after the block, so a second finish run from the destructor would be caught too.
    EXPECT_EQ(finished.load(), 1);
}

TEST(WorkerThreadDeathTest, StartAfterStopIsABrokenRule) {
    // This style starts the test program afresh for the child instead of only forking, which would
    // copy just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            common::WorkerThread worker([] { return false; }, "w");
            worker.stop();
            worker.start();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
