/*
 * Checks how the names of a session's shared objects are built, read back and cleaned up. A name
 * first gets the "Local\" namespace and loses its own backslashes, then becomes a POSIX name with
 * a leading slash and a dot. In the other direction, the process id is taken out of the number at
 * the end of a name. The last test joins both directions: it makes real objects under such names,
 * runs the stale-object removal and looks at which files are left in the system.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ShmTestSupport.h"
#include "platform/SharedMemoryNames.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"

namespace {

const std::string kPrefix = "SVApi.EyeTrackingServer.SessionData.";

TEST(KernelObjectName, PrefixesTheNamespaceAndDropsEveryBackslash) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Backslashes are removed wherever they stand, so the one after "Local" is the only one in a
    // result. "Global\Name" therefore cannot choose another namespace: it ends as
    // "Local\GlobalName".
    const Case cases[] = {
        {"abc", "Local\\abc"},
        {"\\a\\b\\\\c\\", "Local\\abc"},
        {"", "Local\\"},
        {"\\\\\\", "Local\\"},
        {"Global\\Name", "Local\\GlobalName"},
        {"with space/and.dot", "Local\\with space/and.dot"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::kernelObjectName(c.name), c.expected) << c.name;
    }
}

TEST(KernelObjectName, AcceptsTwoHundredSixtyCharactersAndNoMore) {
    // 6 characters of namespace and backslash leave 254 for the name; removed
    // backslashes do not count.
    EXPECT_EQ(common::kernelObjectName(std::string(254, 'x')).size(), 260u);
    // 264 characters go in, 10 backslashes drop out, and 6 + 254 = 260 come out, so the limit
    // applies to the finished name.
    EXPECT_EQ(common::kernelObjectName(std::string(10, '\\') + std::string(254, 'x')).size(), 260u);
    // The threadsafe style starts the test program anew for the dying process instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 6 + 255 = 261 is one too many. The call does not return an error: it ends the process with
    // code 1.
    EXPECT_EXIT(common::kernelObjectName(std::string(255, 'x')), ::testing::ExitedWithCode(1), "");
}

TEST(SharedObjectName, KindsZeroToTwoAddTheirSuffixAndOthersGiveThePrefix) {
    ASSERT_EQ(kPrefix.size(), 36u);
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataReady), kPrefix + "ReadySem");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectControl), kPrefix + "Control01");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataChannel), kPrefix + "Share");
    // 3 and -1 lie just outside the valid kinds 0 to 2. They give the bare prefix and no failure.
    for (int kind : {3, -1, 100}) {
        EXPECT_EQ(common::sharedObjectName(kind), kPrefix) << kind;
    }
    EXPECT_EQ(common::sharedLockSuffix(), "Lock");
}

TEST(PosixObjectName, IsTheServersNameForEverySessionObject) {
    // The backslash after the namespace becomes a dot and a slash is put in front, the form POSIX
    // asks of such names.
    EXPECT_EQ(platform::posixObjectName("Local\\x"), "/Local.x");
    const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel);
    const std::string ready = common::sharedObjectName(common::kSharedObjectDataReady);
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321");
    EXPECT_EQ(platform::posixObjectName(
                  common::kernelObjectName(channel + "16777321" + common::sharedLockSuffix())),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321Lock");
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(ready + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.ReadySem16777321");
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "-42")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share-42");
}

TEST(SessionObjectProcessId, IsTheLow24BitsOfTheSessionIdOfASessionsName) {
    struct Case {
        std::string rest;
        std::optional<std::uint32_t> pid;
    };
    // The number is a signed 32-bit id with the attempt in its top 8 bits and the process id in
    // the low 24. 16777321 is 0x01000069, so attempt 1 and pid 0x69. -2147479196 is 0x80001164 as
    // unsigned, so attempt 128 and pid 0x1164.
    const Case cases[] = {
        {"Share16777321", 0x69u},                // attempt 1, pid 0x69
        {"Share16777321Lock", 0x69u},
        {"ReadySem16777321", 0x69u},
        {"Control0116777321", 0x69u},
        {"Share4660", 4660u},                    // attempt 0
        {"ReadySem-2147479196", 0x1164u},        // attempt 128: negative, pid 0x1164
        {"Share-1", 0xFFFFFFu},
        {"ReadySem16777321Lock", std::nullopt},  // only a channel's lock has the suffix
        {"Share", std::nullopt},
        {"Share-", std::nullopt},
        {"Share12a", std::nullopt},
        {"Share+12", std::nullopt},
        {"Share2147483648", std::nullopt},       // beyond a 32-bit id
        {"Share123456789012", std::nullopt},
        {"Other123", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::sessionObjectProcessId(c.rest), c.pid) << c.rest;
    }
}

// Names of session objects of this user, each as a crash would leave it;
// only those of processes that are gone (this one's own that it does not
// hold among them) and made as the library makes them are removed.
TEST(RemoveStaleSessionObjects, RemovesNamesOfEndedProcessesAndNoOthers) {
    // The child ends at once and waitpid reaps it. Without the reaping it would stay as a zombie,
    // and its process id would still exist.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    // Only 24 bits of a process id fit into a session id, so the own id is cut the same way before
    // it is used in names.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid()) & 0xFFFFFFu;
    // High bytes (attempt counters) that no session of this test run uses.
    const auto id = [](std::uint32_t attempt, std::uint32_t pid) {
        // Attempts from 128 up set the sign bit, so the ids of this test are negative: attempt 201
        // with pid 0 is 0xC9000000, printed as -922746880.
        return std::to_string(static_cast<std::int32_t>((attempt << 24) | pid));
    };
    struct Case {
        const char* what;
        std::string name;  // after the prefix
        bool semaphore;
        mode_t mode;
        bool removed;
    };
    // Process 1 stands for a live process. The rows with attempts 204 and 205 use this process's
    // own id, so it is their mode or their name alone that keeps them from being removed.
    const Case cases[] = {
        {"this process's mapping", "Share" + id(201, self), false, 0600, true},
        {"this process's lock", "Share" + id(201, self) + "Lock", true, 0600, true},
        {"this process's data-ready semaphore", "ReadySem" + id(201, self), true, 0600, true},
        {"an ended process's mapping", "Share" + id(202, static_cast<std::uint32_t>(gone)), false, 0600, true},
        {"an ended process's semaphore", "ReadySem" + id(202, static_cast<std::uint32_t>(gone)), true, 0600, true},
        {"a live process's mapping", "Share" + id(203, 1), false, 0600, false},
        {"a live process's semaphore", "ReadySem" + id(203, 1), true, 0600, false},
        {"open to others", "Share" + id(204, self), false, 0644, false},
        {"a semaphore open to others", "ReadySem" + id(204, self), true, 0606, false},
        {"not a session's name", "Share" + id(205, self) + "x", false, 0600, false},
    };
    const std::string prefix = "/Local.SVApi.EyeTrackingServer.SessionData.";
    // With the usual mask, bits of modes such as 0606 would be lost on creation. The old mask is
    // put back after the loop.
    const mode_t mask = ::umask(0);
    for (const Case& c : cases) {
        const std::string name = prefix + c.name;
        if (c.semaphore) {
            // O_EXCL makes a leftover name from an earlier run show up as a failure. Closing the
            // semaphore afterwards keeps its name but leaves this process without a hold on it.
            sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, c.mode, 1);
            ASSERT_NE(semaphore, SEM_FAILED) << c.what;
            ::sem_close(semaphore);
        } else {
            const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
            ASSERT_GE(fd, 0) << c.what;
            ::close(fd);
        }
    }
    ::umask(mask);
    // A session of this process holds its names: they stay.
    const std::string held = common::sharedObjectName(common::kSharedObjectDataReady) + id(206, self);
    {
        // It has to live across the removal call, since being held is what sets it apart from the
        // rows with attempt 201, which carry the same process id.
        common::NamedSemaphore live(held, 1, 1);
        ASSERT_TRUE(live.isValid());
        // The three names of this process go by this call alone; those of the
        // ended process may go first by the clean-up of another process's
        // connect (other suites run meanwhile). Each name is checked below.
        EXPECT_GE(common::removeStaleSessionObjects(), 3);
        EXPECT_TRUE(shmtest::fileExists(platform::semaphoreFilePath("/Local." + held)))
            << "a name this process holds was removed";
    }
    for (const Case& c : cases) {
        const std::string name = prefix + c.name;
        const std::string path = c.semaphore ? platform::semaphoreFilePath(name) : platform::mappingFilePath(name);
        EXPECT_EQ(shmtest::fileExists(path), !c.removed) << c.what;
        // Cleans up the names that were meant to stay. For names already removed the unlink fails,
        // and its result is not looked at.
        if (c.semaphore) {
            ::sem_unlink(name.c_str());
        } else {
            ::shm_unlink(name.c_str());
        }
    }
}

}  // namespace
