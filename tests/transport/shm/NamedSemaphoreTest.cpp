/*
 * Exercises NamedSemaphore, a counting semaphore with a maximum that several processes can share
 * by name, on real POSIX semaphores. Tests release and take counts through the class and compare
 * the result with a view from outside: the semaphore's file, plain sem_ calls or a peer process.
 * Time-outs are given in ticks of 100 nanoseconds. Ownership of the name runs through many of the
 * tests: the object that created it removes it when destroyed, while one that joined or opened it
 * leaves it in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <semaphore.h>
#include <sys/wait.h>

#include "ShmTestSupport.h"
#include "platform/Semaphore.h"
#include "platform/SharedMemoryNames.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"

namespace {

using common::NamedSemaphore;
using shmtest::fileExists;
using shmtest::semaphoreFile;
using shmtest::uniqueName;

// In ticks: 10000 x 100 ns = 1 ms.
constexpr std::int64_t kOneMillisecond = 10000;

// The path of the file behind a semaphore, for tests that check the name itself or change the
// file.
std::string semaphorePath(const std::string& name) {
    return semaphoreFile(shmtest::expectedPosixName(name));
}

// Takes counts without blocking until none is left; returns how many there were.
int drain(NamedSemaphore& semaphore, int limit = 100) {
    int taken = 0;
    // One tick is cut to 0 ms, so the call returns at once but still takes a count that is there.
    // The limit ends the loop if the count is far higher than a test expects.
    while (taken < limit && semaphore.waitFor(1)) {
        ++taken;
    }
    return taken;
}

TEST(NamedSemaphore, ReleaseBeyondTheMaximumFailsAndKeepsTheCount) {
    const std::string name = uniqueName("SemMax");
    NamedSemaphore one(name, 1, 1);
    ASSERT_TRUE(one.isValid());
    EXPECT_TRUE(one.isCreator());
    EXPECT_EQ(one.name(), "Local\\" + name);
    // The count goes 1, refused, 0, 1, refused. The second wait below has to time out, since a
    // refused release that had still added a count would satisfy it.
    EXPECT_FALSE(one.release());  // already at 1
    EXPECT_TRUE(one.waitFor(kOneMillisecond));
    EXPECT_FALSE(one.waitFor(kOneMillisecond));
    EXPECT_TRUE(one.release());
    EXPECT_FALSE(one.release());
    EXPECT_EQ(drain(one), 1);

    // A larger maximum follows the same rule.
    NamedSemaphore three(uniqueName("SemMax3"), 0, 3);
    ASSERT_TRUE(three.isValid());
    EXPECT_TRUE(three.release());
    EXPECT_TRUE(three.release());
    EXPECT_TRUE(three.release());
    EXPECT_FALSE(three.release());
    EXPECT_EQ(drain(three), 3);
}

TEST(NamedSemaphore, ConcurrentReleasesNeverPassTheMaximum) {
    // Rounds of releases started at the same moment on a semaphore at 0:
    // exactly one of them may succeed in each round.
    {
        // A POSIX semaphore has no maximum of its own that a caller can set, so the class has to
        // keep it. The danger is between looking at the count and posting: two threads that both
        // see 0 must not both post.
        NamedSemaphore semaphore(uniqueName("SemRace"), 0, 1);
        ASSERT_TRUE(semaphore.isValid());
        constexpr int kThreads = 4;
        constexpr int kRounds = 2000;
        std::atomic<int> round{0};
        std::atomic<int> finished{0};
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int r = 1; r <= kRounds; ++r) {
                    // Spinning here, rather than sleeping, lets the four threads start their
                    // release as close together as possible.
                    while (round.load() < r) {
                        std::this_thread::yield();
                    }
                    if (semaphore.release()) {
                        succeeded.fetch_add(1);
                    }
                    // Counted after the attempt, successful or not, so that the main thread knows
                    // when a round is over.
                    finished.fetch_add(1);
                }
            });
        }
        int wrongRounds = 0;
        for (int r = 1; r <= kRounds; ++r) {
            // Must come before the new round number is stored. In the other order a quick thread's
            // success could be wiped out by the reset.
            succeeded.store(0);
            round.store(r);
            // The counter is not reset between rounds, so the target grows: 4 after the first
            // round, 12 after the third.
            while (finished.load() < r * kThreads) {
                std::this_thread::yield();
            }
            // Draining confirms that one count is really there and also brings the semaphore back
            // to 0 for the next round.
            if (succeeded.load() != 1 || drain(semaphore) != 1) {
                // Counted and checked after the joins: a fatal assertion here would leave the
                // function with running threads, and destroying a joinable std::thread terminates
                // the process.
                ++wrongRounds;
            }
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrongRounds, 0);
    }
    // With a thread taking counts meanwhile, every successful release is
    // either taken or still there, and at most one is there.
    {
        NamedSemaphore semaphore(uniqueName("SemRace2"), 0, 1);
        ASSERT_TRUE(semaphore.isValid());
        std::atomic<int> succeeded{0};
        std::atomic<bool> done{false};
        // A plain int is enough, as only the taker writes it and the main thread reads it after
        // the join.
        int taken = 0;
        std::thread taker([&] {
            while (!done.load()) {
                if (semaphore.waitFor(1)) {
                    ++taken;
                }
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (semaphore.release()) {
                        succeeded.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Set once the releasing threads have ended, so the taker works against them for their
        // whole run. It may still stop with one count untaken, which the drain below picks up.
        done.store(true);
        taker.join();
        const int left = drain(semaphore);
        EXPECT_LE(left, 1);
        // No count may be lost or invented: with 5000 successful releases and 4999 taken, one must
        // be left.
        EXPECT_EQ(succeeded.load(), taken + left);
    }
}

TEST(NamedSemaphore, CreatingAnExistingNameJoinsItAndOnlyItsCreatorRemovesTheName) {
    const std::string name = uniqueName("SemJoin");
    auto first = std::make_unique<NamedSemaphore>(name, 0, 1);
    ASSERT_TRUE(first->isValid());
    ASSERT_TRUE(fileExists(semaphorePath(name)));
    {
        // Asks for a count of 1 but joins a semaphore that exists with 0, so its own initial count
        // has no effect.
        NamedSemaphore second(name, 1, 1);
        ASSERT_TRUE(second.isValid());
        EXPECT_FALSE(second.waitFor(kOneMillisecond));  // the existing count 0 stays
        EXPECT_TRUE(first->release());
        EXPECT_TRUE(second.waitFor(kOneMillisecond));
    }
    // The joining object is gone by now, and the name has outlived it.
    EXPECT_TRUE(fileExists(semaphorePath(name)));
    first.reset();
    EXPECT_FALSE(fileExists(semaphorePath(name)));
}

TEST(NamedSemaphore, TimeOutsAreCutToWholeMilliseconds) {
    NamedSemaphore semaphore(uniqueName("SemCut"), 0, 1);
    ASSERT_TRUE(semaphore.isValid());
    // These are all less than 10000 ticks and are cut to 0 ms, so the wait looks once and reports
    // a time-out, not a failure.
    for (std::int64_t ticks : {1, 5000, 9999}) {
        EXPECT_EQ(semaphore.waitForOutcome(ticks), NamedSemaphore::WaitOutcome::TimedOut) << ticks;
    }
    // Below a millisecond the wait still takes a count that is there.
    ASSERT_TRUE(semaphore.release());
    EXPECT_EQ(semaphore.waitForOutcome(5000), NamedSemaphore::WaitOutcome::Taken);

    for (std::int64_t ticks : {std::int64_t{10000}, std::int64_t{50000}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(semaphore.waitFor(ticks));
        const auto waited = std::chrono::steady_clock::now() - start;
        // Ticks divided by 10 give microseconds: 50000 ticks are 5000 µs, or 5 ms. Only the lower
        // bound is checked, since a busy machine may wake the thread later.
        EXPECT_GE(waited, std::chrono::microseconds(ticks / 10)) << ticks;
    }
}

TEST(NamedSemaphore, LongTimeOutsNeitherWrapAroundNorEndEarly) {
    NamedSemaphore semaphore(uniqueName("SemLong"), 0, 1);
    ASSERT_TRUE(semaphore.isValid());
    // 2^32 + 1 milliseconds would be 1 ms if cut to 32 bits.
    for (std::int64_t ticks : {((std::int64_t{1} << 32) + 1) * 10000,
                               std::numeric_limits<std::int64_t>::max()}) {
        // The release comes after 50 ms, so a wait wrongly shortened to 1 ms would return false
        // before it. The largest 64-bit value stands for about 29,000 years, where adding the
        // time-out to the present time could overflow.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            semaphore.release();
        });
        EXPECT_TRUE(semaphore.waitFor(ticks)) << ticks;
        releaser.join();
    }
    // The untimed wait is woken the same way.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        semaphore.release();
    });
    EXPECT_TRUE(semaphore.wait());
    releaser.join();
}

TEST(NamedSemaphore, ASemaphoreTheSystemRefusedFailsEveryOperation) {
    const std::string name = uniqueName("SemRefused");
    // An initial count above the maximum, and a name too long for the system
    // (the name fits the namespace's 260 characters but not a POSIX file).
    const std::string tooLong = name + std::string(254 - name.size(), 'y');
    // With "sem." in front, the long name makes a file name of 4 + 260 = 264 characters, above the
    // 255 that Linux file systems usually allow. The third object never had a name.
    NamedSemaphore refused[] = {NamedSemaphore(name, 2, 1), NamedSemaphore(tooLong, 1, 1),
                                NamedSemaphore()};
    for (NamedSemaphore& semaphore : refused) {
        EXPECT_FALSE(semaphore.isValid());
        // The untimed wait must return false at once; if it blocked, the test would hang.
        EXPECT_FALSE(semaphore.wait());
        EXPECT_EQ(semaphore.waitForOutcome(kOneMillisecond), NamedSemaphore::WaitOutcome::Failed);
        EXPECT_FALSE(semaphore.waitFor(kOneMillisecond));
        EXPECT_FALSE(semaphore.release());
    }
    // A refused creation must leave no file behind, for the bad count as well as for the long
    // name.
    EXPECT_FALSE(fileExists(semaphorePath(name)));
    EXPECT_FALSE(fileExists(semaphorePath(tooLong)));
}

TEST(NamedSemaphore, OpenFindsExistingSemaphoresOnlyAndLeavesTheirNames) {
    const std::string name = uniqueName("SemOpen");
    NamedSemaphore missing;
    // Opening a missing name fails and creates nothing.
    EXPECT_FALSE(missing.open(name));
    EXPECT_FALSE(missing.isValid());

    auto creator = std::make_unique<NamedSemaphore>(name, 0, 1);
    {
        NamedSemaphore opened;
        ASSERT_TRUE(opened.open(name));
        EXPECT_FALSE(opened.isCreator());
        EXPECT_EQ(opened.name(), creator->name());
        EXPECT_TRUE(creator->release());
        EXPECT_TRUE(opened.waitFor(kOneMillisecond));
        EXPECT_TRUE(opened.release());
        // open is given a name but no maximum, yet the release at a count of 1 is still refused.
        EXPECT_FALSE(opened.release());  // the opening side also stops at 1
        EXPECT_TRUE(creator->waitFor(kOneMillisecond));
    }
    // The opening object has been destroyed here, and the name is still the creator's to remove.
    EXPECT_TRUE(fileExists(semaphorePath(name)));
    creator.reset();
    EXPECT_FALSE(fileExists(semaphorePath(name)));
}

TEST(NamedSemaphore, MovesExchangeTheRecordsAndMovedFromObjectsDestroyQuietly) {
    const std::string name = uniqueName("SemMove");
    {
        NamedSemaphore source(name, 1, 1);
        NamedSemaphore target;
        target = std::move(source);
        EXPECT_TRUE(target.isValid());
        EXPECT_FALSE(source.isValid());
        // Validity passes along the chain from source to target to constructed, and the right to
        // remove the name goes with it. The two emptied objects are destroyed after the last one
        // and must not fail on having nothing to close.
        NamedSemaphore constructed(std::move(target));
        EXPECT_TRUE(constructed.isValid());
        EXPECT_FALSE(target.isValid());
        EXPECT_TRUE(constructed.waitFor(kOneMillisecond));
        EXPECT_TRUE(fileExists(semaphorePath(name)));
    }
    EXPECT_FALSE(fileExists(semaphorePath(name)));
}

TEST(NamedSemaphore, BrokenRulesOfTheCallerAreFatal) {
    // The objects of the dying process are ones the system refused, so that
    // no name is left behind when it ends.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = uniqueName("SemFatal");
    // open is for an object made without a name. Calling it on one built with the creating
    // constructor ends the process with code 1, even though that creation was refused.
    EXPECT_EXIT(
        {
            NamedSemaphore creating(name, 2, 1);
            creating.open(name);
        },
        ::testing::ExitedWithCode(1), "");
    // A time-out of 0 is not a way to poll: it ends the process. The smallest one accepted is 1
    // tick, which drain uses.
    EXPECT_EXIT(
        {
            NamedSemaphore semaphore;
            semaphore.waitFor(0);
        },
        ::testing::ExitedWithCode(1), "");
    // Minus 1 ms ends the process too, through the call that reports an outcome.
    EXPECT_EXIT(
        {
            NamedSemaphore semaphore;
            semaphore.waitForOutcome(-10000);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(NamedSemaphore, AnotherProcessOpensReleasesAndWaits) {
    const std::string name = uniqueName("SemPeer");
    NamedSemaphore semaphore(name, 0, 1);
    ASSERT_TRUE(semaphore.isValid());
    const auto status = shmtest::fileStatus(semaphorePath(name));
    ASSERT_TRUE(status.has_value());
    // 0077 selects the permission bits of the group and of others, none of which may be set.
    EXPECT_EQ(status->st_mode & 0077, 0u) << "only the owner may use the semaphore";

    {
        shmtest::PeerProcess peer({"release", name, "2"});
        ASSERT_TRUE(peer.started());
        // The peer releases twice against a maximum of 1, so the first succeeds and the second is
        // refused. The two waits after this block confirm that exactly one count arrived.
        EXPECT_EQ(peer.readLine(20000), std::optional<std::string>("10"));
        EXPECT_EQ(peer.waitExit(), std::optional<int>(0));
    }
    EXPECT_TRUE(semaphore.waitFor(kOneMillisecond));
    EXPECT_FALSE(semaphore.waitFor(kOneMillisecond));

    shmtest::PeerProcess waiter({"wait", name, "20000"});
    ASSERT_TRUE(waiter.started());
    // The peer may not be waiting yet at this point. That does not matter, because the count stays
    // until someone takes it.
    EXPECT_TRUE(semaphore.release());
    EXPECT_EQ(waiter.waitExit(), std::optional<int>(0));
    EXPECT_FALSE(semaphore.waitFor(kOneMillisecond)) << "the other process took the count";

    // Waiting on a name that nobody made gives exit code 2, distinct from the 0 of a wait that
    // took its count.
    EXPECT_EQ(shmtest::runPeer({"wait", uniqueName("SemAbsent"), "1"}), std::optional<int>(2));
}

// An existing semaphore under the name is joined only when it could be one
// that this library made: this user's, open to nobody else, and whole.
TEST(NamedSemaphore, JoinsOnlyAWholeSemaphoreOfThisUserThatGrantsNothingToOthers) {
    struct Case {
        const char* what;
        mode_t mode;
        off_t cutTo;  // -1: the file stays whole
        bool joined;
    };
    // Each refused case breaks one condition only: a permission bit for the group or others, or a
    // file shorter than a semaphore. The accepted case shows that the rest of the setup is in
    // order.
    const Case cases[] = {
        {"owner only", 0600, -1, true},
        {"readable by the group", 0640, -1, false},
        {"writable by others", 0602, -1, false},
        {"open to everyone", 0666, -1, false},
        {"cut short", 0600, 8, false},
        {"emptied", 0600, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueName("SemForeign");
        const std::string posix = shmtest::expectedPosixName(name);
        // sem_open applies the process's file mode mask, and the usual 022 would turn 0666 into
        // 0644. It is cleared for this one call and put back right after.
        const mode_t mask = ::umask(0);
        sem_t* other = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, c.mode, 1);
        ::umask(mask);
        ASSERT_NE(other, SEM_FAILED);
        if (c.cutTo >= 0) {
            ASSERT_EQ(::truncate(semaphorePath(name).c_str(), c.cutTo), 0);
        }
        {
            // The existing count is 1 and this asks for 0, so the wait below succeeds only if the
            // count was left as it was.
            NamedSemaphore joining(name, 0, 1);
            EXPECT_EQ(joining.isValid(), c.joined);
            if (c.joined) {
                EXPECT_TRUE(joining.waitFor(kOneMillisecond)) << "the existing count stays";
                // Puts the taken count back, so that the value read at the end is 1 whether the
                // semaphore was joined or refused.
                EXPECT_TRUE(joining.release());
            } else {
                EXPECT_FALSE(joining.release());
                EXPECT_EQ(joining.waitForOutcome(kOneMillisecond), NamedSemaphore::WaitOutcome::Failed);
            }
        }
        // Reading the value of a shortened file is avoided: touching a mapped page that has no
        // file behind it raises SIGBUS.
        if (c.cutTo < 0) {
            int value = -1;
            ASSERT_EQ(::sem_getvalue(other, &value), 0);
            EXPECT_EQ(value, 1) << "the count is where it was";
        }
        EXPECT_TRUE(fileExists(semaphorePath(name))) << "someone else's name is left alone";
        if (c.cutTo < 0) {
            ::sem_close(other);  // a semaphore cut short is not touched again
        }
        ::sem_unlink(posix.c_str());
    }
}

TEST(NamedSemaphore, ASemaphoreOfAnotherUserIsNeverJoined) {
    // Only root may change to another user id, which the child below does.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a semaphore as another user";
    }
    for (const char* mode : {"600", "666"}) {
        SCOPED_TRACE(mode);
        const std::string name = uniqueName("SemOtherUser");
        const std::string posix = shmtest::expectedPosixName(name);
        // The semaphore is made in a child process because giving up root there leaves the test
        // itself as root. The child leaves with _exit, so it does not run the exit handlers it
        // shares with the test program.
        const pid_t child = ::fork();
        if (child == 0) {
            ::umask(0);
            // The group is changed first: once the user id is no longer root's, the process may
            // not change its group.
            const bool made = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                              ::sem_open(posix.c_str(), O_CREAT | O_EXCL,
                                         static_cast<mode_t>(std::stoul(mode, nullptr, 8)), 1) != SEM_FAILED;
            ::_exit(made ? 0 : 1);
        }
        int status = 0;
        // Waiting for the child makes sure that the foreign semaphore exists before the join is
        // tried. Otherwise the object below would simply create the name.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        {
            NamedSemaphore joining(name, 0, 1);
            // Root may open even a file with mode 600 of another user, so the system's permission
            // check does not refuse this. The owner has to be compared.
            EXPECT_FALSE(joining.isValid());
        }
        sem_t* other = ::sem_open(posix.c_str(), 0);
        ASSERT_NE(other, SEM_FAILED);
        int value = -1;
        EXPECT_EQ(::sem_getvalue(other, &value), 0);
        // The refused join must not have taken or added a count.
        EXPECT_EQ(value, 1);
        ::sem_close(other);
        ::sem_unlink(posix.c_str());
    }
}

// Both ways of taking every count: in one step where the C library's layout
// of a semaphore is the one checked, else one at a time, a bounded number per
// call.
TEST(NamedSemaphore, TakeAllTakesEveryCountAndLeavesLaterPosts) {
    for (const bool unknownLayout : {false, true}) {
        SCOPED_TRACE(unknownLayout ? "layout not the one checked" : "layout checked");
        // The switch stays set beyond this object and this round, so it is put back after the loop
        // for the tests that follow.
        platform::simulateUnknownSemaphoreLayout(unknownLayout);
        const std::string name = uniqueName("SemTakeAll");
        NamedSemaphore semaphore(name, 0, 5);
        ASSERT_TRUE(semaphore.isValid());
        // With no count there the call returns 0 at once and does not wait.
        EXPECT_EQ(semaphore.takeAll(), 0);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(semaphore.release());
        }
        EXPECT_EQ(semaphore.takeAll(), 5);
        EXPECT_FALSE(semaphore.waitFor(kOneMillisecond));
        ASSERT_TRUE(semaphore.release());
        EXPECT_TRUE(semaphore.waitFor(kOneMillisecond)) << "a post after takeAll stays";

        // Posts made past the maximum by someone who does not keep to it.
        sem_t* other = ::sem_open(shmtest::expectedPosixName(name).c_str(), 0);
        ASSERT_NE(other, SEM_FAILED);
        constexpr long kPosts = 100000;
        for (long i = 0; i < kPosts; ++i) {
            // Plain sem_post knows nothing of the maximum of 5, so the count really rises to
            // 100000. takeAll must cope with more than the class itself would ever post.
            ASSERT_EQ(::sem_post(other), 0);
        }
        const long first = semaphore.takeAll();
        // In one step the whole 100000 comes back. One at a time, the call stops exactly at its
        // limit, so that a poster who never pauses cannot hold the caller for ever.
        EXPECT_EQ(first, unknownLayout ? platform::kTakeAllFallbackLimit : kPosts);
        long taken = first;
        // Five calls in total have to be enough, so the fallback limit must be at least 100000 / 5
        // = 20000 for this to pass.
        for (int call = 0; call < 4 && taken < kPosts; ++call) {
            taken += semaphore.takeAll();
        }
        EXPECT_EQ(taken, kPosts);
        int value = -1;
        EXPECT_EQ(::sem_getvalue(other, &value), 0);
        EXPECT_EQ(value, 0);
        ::sem_close(other);

        NamedSemaphore refused;
        // An object without a semaphore reports 0 as well, so a caller can't tell it from an empty
        // one by this result; isValid tells them apart.
        EXPECT_EQ(refused.takeAll(), 0);
    }
    platform::simulateUnknownSemaphoreLayout(false);
}

}  // namespace
