/*
 * Checks how the names of a session's shared objects are built and read back, and which leftover
 * names are removed. The name tests work on strings alone: sharedObjectName gives the prefix and
 * the suffix of a kind, kernelObjectName puts the text into the namespace, posixObjectName turns
 * that into a name for shm_open or sem_open, and sessionObjectFileKind goes the other way, from a
 * file name to a kind. The last test makes real objects under ids built from its own process id,
 * ages some of their files, calls the removal and then looks at the files one by one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ShmTestSupport.h"
#include "platform/SharedMemoryNames.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"

namespace {

// Written out here and not taken from the library, so that a changed prefix there fails these
// tests. The final dot belongs to it: suffixes are appended directly.
const std::string kPrefix = "SVApi.EyeTrackingServer.SessionData.";

TEST(KernelObjectName, PrefixesTheNamespaceAndDropsEveryBackslash) {
    struct Case {
        std::string name;
        std::string expected;
    };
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
    EXPECT_EQ(common::kernelObjectName(std::string(10, '\\') + std::string(254, 'x')).size(), 260u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 6 + 255 = 261 characters is one too many. The call ends the process with code 1 and returns
    // no shortened name, so it has to run in a child process.
    EXPECT_EXIT(common::kernelObjectName(std::string(255, 'x')), ::testing::ExitedWithCode(1), "");
}

TEST(SharedObjectName, KindsZeroToTwoAddTheirSuffixAndOthersGiveThePrefix) {
    ASSERT_EQ(kPrefix.size(), 36u);
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataReady), kPrefix + "ReadySem");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectControl), kPrefix + "Control01");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataChannel), kPrefix + "Share");
    // 3 is the first number past the known kinds and -1 the first below them. An unknown kind is
    // no error here: the caller gets the prefix without a suffix.
    for (int kind : {3, -1, 100}) {
        EXPECT_EQ(common::sharedObjectName(kind), kPrefix) << kind;
    }
    EXPECT_EQ(common::sharedLockSuffix(), "Lock");
}

TEST(PosixObjectName, IsTheServersNameForEverySessionObject) {
    // The backslash becomes a dot and a slash goes in front, because a portable POSIX object name
    // starts with a slash and has no other.
    EXPECT_EQ(platform::posixObjectName("Local\\x"), "/Local.x");
    const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel);
    const std::string ready = common::sharedObjectName(common::kSharedObjectDataReady);
    // 16777321 is 2^24 + 105, so its high byte is 1 and its low 24 bits are 105, the same split
    // that the removal test uses for its ids.
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321");
    // The lock's suffix comes after the session id, while the kind's suffix stands before it.
    EXPECT_EQ(platform::posixObjectName(
                  common::kernelObjectName(channel + "16777321" + common::sharedLockSuffix())),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321Lock");
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(ready + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.ReadySem16777321");
    // Ids are signed, so a minus sign can be part of the name.
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "-42")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share-42");
}

TEST(SessionObjectFileKind, IsTheKindOfObjectTheLibraryMakesUnderExactlyThatName) {
    using Kind = platform::SharedObjectKind;
    // These are names of files, so the leading slash is gone. The C library puts "sem." before the
    // file of a named semaphore, while a mapping's file has the plain name.
    const std::string file = "Local." + kPrefix;
    struct Case {
        std::string name;
        std::optional<Kind> kind;
    };
    // An id counts only in the form std::to_string gives a signed 32-bit number. The limits
    // -2147483648 and 2147483647 are therefore accepted and the next number beyond each is not,
    // nor are leading zeros, a plus sign or -0.
    const Case cases[] = {
        {file + "Share16777321", Kind::Mapping},
        {"sem." + file + "Share16777321Lock", Kind::Semaphore},
        {"sem." + file + "ReadySem16777321", Kind::Semaphore},
        {file + "Share4660", Kind::Mapping},
        {"sem." + file + "ReadySem-2147479196", Kind::Semaphore},
        {file + "Share-1", Kind::Mapping},
        {file + "Share0", Kind::Mapping},
        {file + "Share-2147483648", Kind::Mapping},
        {file + "Share2147483647", Kind::Mapping},
        // The server's other kind of object, never made by the library.
        {file + "Control0116777321", std::nullopt},
        {"sem." + file + "Control0116777321", std::nullopt},
        // A kind under the other kind's name.
        {file + "Share16777321Lock", std::nullopt},
        {file + "ReadySem16777321", std::nullopt},
        {"sem." + file + "Share16777321", std::nullopt},
        {"sem." + file + "ReadySem16777321Lock", std::nullopt},
        // Ids the library never writes.
        {file + "Share016777321", std::nullopt},
        {file + "Share-0", std::nullopt},
        {file + "Share-012", std::nullopt},
        {file + "Share+12", std::nullopt},
        {file + "Share12a", std::nullopt},
        {file + "Share", std::nullopt},
        {file + "Share-", std::nullopt},
        {"sem." + file + "ShareLock", std::nullopt},
        {file + "Share2147483648", std::nullopt},
        {file + "Share-2147483649", std::nullopt},
        {file + "Share123456789012", std::nullopt},
        {file + "Other123", std::nullopt},
        {"Local." + std::string("SVApi.EyeTrackingServer.Session") + "Share12", std::nullopt},
        {"sem.sem." + file + "ReadySem12", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::sessionObjectFileKind(c.name), c.kind) << c.name;
    }
}

// The names of one session id in the machine's /dev/shm: left by an owner
// that is gone and old, they go; a live owner's, or ones within their
// creation window, stay. (The whole table of names is in the shmnames suite,
// in a private /dev/shm.)
TEST(RemoveStaleSessionObjects, TakesAnIdsNamesOnlyWhenTheirOwnerIsGoneAndTheyAreOld) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid()) & 0xFFFFFFu;
    // High bytes (attempt counters) that no session of this test run uses.
    const auto id = [self](std::uint32_t attempt) {
        // With attempt 201 and process id 4660 the bits are 0xC9001234, which reads as -922742220.
        // Attempts from 128 up set the sign bit, so the three ids below are negative.
        return static_cast<std::int32_t>((attempt << 24) | self);
    };
    const std::string prefix = "/Local." + kPrefix;
    // The flag is true for a semaphore and false for a mapping. The helpers below use it to choose
    // between the sem_ and shm_ calls and between the two file paths.
    const auto names = [&prefix](std::int32_t session) {
        const std::string text = std::to_string(session);
        return std::vector<std::pair<std::string, bool>>{{prefix + "Share" + text, false},
                                                         {prefix + "Share" + text + "Lock", true},
                                                         {prefix + "ReadySem" + text, true}};
    };
    const auto path = [](const std::pair<std::string, bool>& name) {
        return name.second ? platform::semaphoreFilePath(name.first) : platform::mappingFilePath(name.first);
    };
    // Sets the access and modification times one hour back, so that a file made a moment ago looks
    // older than the creation window.
    const auto makeOld = [](const std::string& file) {
        timespec times[2]{};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        return ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // Makes the object with plain system calls and closes it at once. Closing keeps the name, so
    // what remains looks like the leftover of a process that has ended. O_EXCL makes a name that
    // is already there fail the test instead of being reused.
    const auto leave = [](const std::pair<std::string, bool>& name) {
        if (name.second) {
            sem_t* semaphore = ::sem_open(name.first.c_str(), O_CREAT | O_EXCL, 0600, 1);
            ASSERT_NE(semaphore, SEM_FAILED) << name.first;
            ::sem_close(semaphore);
        } else {
            const int fd = ::shm_open(name.first.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0) << name.first;
            ::close(fd);
        }
    };
    // The three ids hold the same process id, and that process is running. A running process with
    // the right number is thus not enough to keep the names of the first id.
    const std::int32_t gone = id(201);
    const std::int32_t young = id(202);
    const std::int32_t live = id(203);
    for (const auto& name : names(gone)) {
        leave(name);
        ASSERT_TRUE(makeOld(path(name)));
    }
    // These differ from the first group only in age, as their times are not set back.
    for (const auto& name : names(young)) {
        leave(name);
    }
    const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel);
    // Made through the library and held until the test ends, so these names have a live owner
    // during the removal.
    common::NamedSemaphore lock(channel + std::to_string(live) + common::sharedLockSuffix(), 1, 1);
    common::NamedSemaphore ready(common::sharedObjectName(common::kSharedObjectDataReady) + std::to_string(live), 1, 1);
    ASSERT_TRUE(lock.isValid() && ready.isValid());
    // No mapping was made for this id, so only the two semaphores are aged here and looked for at
    // the end. Being old must not cost them their names while they are held.
    for (const auto& name : names(live)) {
        if (name.second) {
            ASSERT_TRUE(makeOld(path(name)));
        }
    }
    // The old names of an ended owner go by this call, or earlier by the
    // connect of another process (other suites run meanwhile): each name is
    // checked below.
    common::removeStaleSessionObjects(gone);
    common::removeStaleSessionObjects(young);
    common::removeStaleSessionObjects(live);
    for (const auto& name : names(gone)) {
        EXPECT_FALSE(shmtest::fileExists(path(name))) << "an ended owner's old name stayed: " << name.first;
    }
    for (const auto& name : names(young)) {
        EXPECT_TRUE(shmtest::fileExists(path(name))) << "a name within its creation window went: " << name.first;
        // These came from plain system calls, so no destructor removes their names and the test
        // has to.
        if (name.second) {
            ::sem_unlink(name.first.c_str());
        } else {
            ::shm_unlink(name.first.c_str());
        }
    }
    for (const auto& name : names(live)) {
        if (name.second) {
            EXPECT_TRUE(shmtest::fileExists(path(name))) << "a live owner's name went: " << name.first;
        }
    }
}

}  // namespace
