/*
 * Exercises a shared-memory channel through its own calls, through the files its names leave under
 * /dev/shm, and through a peer program running as a second process. The channel keeps one message
 * in a region that starts with a four-byte length, guarded by a semaphore named after the channel
 * with "Lock" added. A typical test creates a channel under a name unique to the run, brings the
 * slot or the lock into a chosen state, and checks what reads and writes return. Two results must
 * be kept apart throughout: an optional holding empty Bytes is an empty message, while nullopt
 * means that no message could be had.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <semaphore.h>
#include <sys/mman.h>

#include "ShmTestSupport.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"

namespace {

using common::SharedMemoryChannel;
using Bytes = std::vector<std::uint8_t>;
using shmtest::fileExists;
using shmtest::uniqueName;

// Timeouts count in units of 100 nanoseconds, so 10000 of them make a millisecond. The timeout
// test relies on this when it sets kOneSecond / 5 = 2000000 units against 200 milliseconds of the
// steady clock.
constexpr std::int64_t kOneMillisecond = 10000;
constexpr std::int64_t kOneSecond = 10000000;
// The region behind a channel of this capacity is four bytes larger, 81013, because the length is
// stored in front of the message.
constexpr int kEyeImageCapacity = 81009;

// Goes through the POSIX name: "X" becomes "/Local.X" and then /dev/shm/Local.X.
std::string mappingPath(const std::string& name) {
    return shmtest::mappingFile(shmtest::expectedPosixName(name));
}
// The suffix joins the name before the conversion, so "X" gives /dev/shm/sem.Local.XLock. The
// "sem." prefix is where Linux keeps named semaphores, apart from the mappings in the same
// directory.
std::string lockPath(const std::string& name) {
    return shmtest::semaphoreFile(shmtest::expectedPosixName(name + "Lock"));
}

TEST(SharedMemoryChannel, AFreshChannelHoldsAnEmptyMessage) {
    SharedMemoryChannel channel = SharedMemoryChannel::create(uniqueName("ChanFresh"), 64);
    ASSERT_TRUE(channel.isValid());
    EXPECT_EQ(channel.capacity(), 64);
    // The expected value is an optional that holds an empty vector, not nullopt: nothing written
    // yet still counts as a message of length 0. The untimed read that follows also needs the lock
    // back from this one.
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{}));
    EXPECT_EQ(channel.read(), std::optional<Bytes>(Bytes{}));
}

TEST(SharedMemoryChannel, WriteReplacesTheMessageAndReadLeavesItInPlace) {
    SharedMemoryChannel channel = SharedMemoryChannel::create(uniqueName("ChanRw"), 64);
    ASSERT_TRUE(channel.isValid());
    ASSERT_TRUE(channel.write(Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{1, 2, 3, 4, 5}));
    // The new message is shorter than the old one on purpose. Were the length not rewritten with
    // it, the next read would return 9, 2, 3, 4, 5.
    ASSERT_TRUE(channel.write(Bytes{9}, kOneMillisecond));
    EXPECT_EQ(channel.read(), std::optional<Bytes>(Bytes{9}));
}

TEST(SharedMemoryChannel, WritesUpToTheCapacityAndRefusesOneByteMore) {
    SharedMemoryChannel channel = SharedMemoryChannel::create(uniqueName("ChanCap"), 64);
    ASSERT_TRUE(channel.isValid());
    // The refused writes use another seed (99 against 11), so even a partly copied message would
    // show up in the last comparison.
    const Bytes full = shmtest::pattern(64, 11);
    ASSERT_TRUE(channel.write(full));
    EXPECT_FALSE(channel.write(shmtest::pattern(65, 99)));
    EXPECT_FALSE(channel.write(shmtest::pattern(65, 99), kOneMillisecond));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(full));
}

TEST(SharedMemoryChannel, TheSlotIsALittleEndianLengthFollowedByTheMessage) {
    const std::string name = uniqueName("ChanLayout");
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, 1000);
    ASSERT_TRUE(channel.isValid());
    const Bytes message = shmtest::pattern(300, 1);
    ASSERT_TRUE(channel.write(message));

    // A second, independent mapping of the same name shows the raw bytes without going through the
    // channel's own read. Its size is the capacity plus the length field: 1000 + 4 = 1004.
    common::SharedMemoryMapping region;
    ASSERT_TRUE(region.open(name, 1004));
    const std::uint8_t* view = region.view();
    // 300 is 0x012C, so with the lowest byte first the field reads 2C 01 00 00. The message
    // follows directly, from offset 4 up to 304.
    EXPECT_EQ(Bytes(view, view + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Bytes(view + 4, view + 304), message);
}

TEST(SharedMemoryChannel, CreatingAnExistingNameIsAFailedCreation) {
    const std::string name = uniqueName("ChanTwice");
    // Held by pointer so that reset() can destroy the channel in the middle of the test, with the
    // file checks still to come.
    auto first = std::make_unique<SharedMemoryChannel>(SharedMemoryChannel::create(name, 64));
    ASSERT_TRUE(first->isValid());
    ASSERT_TRUE(first->write(Bytes{7, 7}));
    {
        // The inner scope destroys the failed channel before the files are checked. Its destructor
        // must not unlink names that belong to the first channel.
        SharedMemoryChannel second = SharedMemoryChannel::create(name, 64);
        EXPECT_FALSE(second.isValid());
        EXPECT_EQ(second.capacity(), 0);
        EXPECT_EQ(second.read(kOneMillisecond), std::nullopt);
        EXPECT_EQ(second.read(), std::nullopt);
        EXPECT_FALSE(second.write(Bytes{1}));
        EXPECT_FALSE(second.write(Bytes{1}, kOneMillisecond));
    }
    // The first channel and its names are untouched.
    EXPECT_TRUE(fileExists(mappingPath(name)));
    EXPECT_TRUE(fileExists(lockPath(name)));
    // Still 7, 7: the failed creation neither cleared the slot nor kept the lock, and the refused
    // writes did not reach the slot.
    EXPECT_EQ(first->read(kOneMillisecond), std::optional<Bytes>(Bytes{7, 7}));
    first.reset();
    EXPECT_FALSE(fileExists(mappingPath(name)));
    EXPECT_FALSE(fileExists(lockPath(name)));
}

TEST(SharedMemoryChannel, AChannelWithoutItsLockIsAFailedCreation) {
    // The mapping's name fits a POSIX file name, its lock's name does not.
    const std::string base = uniqueName("ChanNoLock");
    // Linux allows 255 characters in a file name. The mapping's file takes 6 + 244 = 250 with
    // "Local." in front, while the semaphore's takes 10 + 244 + 4 = 258 with "sem.Local." and
    // "Lock". The subtraction is unsigned, so base must not be longer than 244.
    const std::string name = base + std::string(244 - base.size(), 'q');
    {
        SharedMemoryChannel channel = SharedMemoryChannel::create(name, 64);
        EXPECT_FALSE(channel.isValid());
        EXPECT_EQ(channel.read(kOneMillisecond), std::nullopt);
        EXPECT_FALSE(channel.write(Bytes{1}));
    }
    // A creation that fails because of the lock must not leave the mapping's file behind, or the
    // name would stay taken.
    EXPECT_FALSE(fileExists(mappingPath(name)));
}

TEST(SharedMemoryChannel, NamesLoseTheirBackslashesAndVanishWithTheChannel) {
    // The empty tag leaves just the pid and the counter. That part has no backslash, so it can be
    // appended unchanged to the literal paths below.
    const std::string unique = uniqueName("");
    // After C++ escaping the name is Back\sl\\ash, with one single and one double backslash.
    // Dropping all three gives "Backslash".
    const std::string name = "Back\\sl\\\\ash" + unique;
    {
        SharedMemoryChannel channel = SharedMemoryChannel::create(name, 16);
        ASSERT_TRUE(channel.isValid());
        // The paths are written out here instead of being built with expectedPosixName, so the
        // check does not depend on the helper applying the same rule.
        EXPECT_TRUE(fileExists("/dev/shm/Local.Backslash" + unique));
        EXPECT_TRUE(fileExists("/dev/shm/sem.Local.Backslash" + unique + "Lock"));
        const auto status = shmtest::fileStatus("/dev/shm/Local.Backslash" + unique);
        ASSERT_TRUE(status.has_value());
        // The mask removes the file type bits and leaves the permissions: reading and writing for
        // the owner, nothing for others.
        EXPECT_EQ(status->st_mode & 0777, 0600u);
        // 16 bytes of capacity plus the four of the length.
        EXPECT_EQ(status->st_size, 20);
    }
    EXPECT_FALSE(fileExists("/dev/shm/Local.Backslash" + unique));
    EXPECT_FALSE(fileExists("/dev/shm/sem.Local.Backslash" + unique + "Lock"));
}

TEST(SharedMemoryChannel, ASessionsObjectsKeepTheMinusSignAndLeaveNoNameBehind) {
    // A negative session id, unique to this run.
    const std::string id = "-" + std::to_string(::getpid()) + "7";
    // The id goes at the end of the shared name, and the channel adds "Lock" after it. For pid 123
    // the id is "-1237", the mapping ends in "Share-1237" and its lock in "Share-1237Lock", while
    // the separate semaphore ends in "ReadySem-1237" with no suffix.
    const std::string channelName = common::sharedObjectName(common::kSharedObjectDataChannel) + id;
    const std::string readyName = common::sharedObjectName(common::kSharedObjectDataReady) + id;
    const std::string prefix = "/dev/shm/Local.SVApi.EyeTrackingServer.SessionData.";
    const std::string files[] = {prefix + "Share" + id,
                                 "/dev/shm/sem.Local.SVApi.EyeTrackingServer.SessionData.Share" +
                                     id + "Lock",
                                 "/dev/shm/sem.Local.SVApi.EyeTrackingServer.SessionData.ReadySem" +
                                     id};
    {
        SharedMemoryChannel channel = SharedMemoryChannel::create(channelName, kEyeImageCapacity);
        common::NamedSemaphore ready(readyName, 1, 1);
        ASSERT_TRUE(channel.isValid());
        ASSERT_TRUE(ready.isValid());
        for (const std::string& file : files) {
            EXPECT_TRUE(fileExists(file)) << file;
        }
        const auto status = shmtest::fileStatus(files[0]);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->st_size, 81013);
    }
    // Both objects have left their scope by now, so the mapping, its lock and the separate
    // semaphore must all have been unlinked.
    for (const std::string& file : files) {
        EXPECT_FALSE(fileExists(file)) << file;
    }
}

TEST(SharedMemoryChannel, TheOtherProcessWritesAndTheCreatorReads) {
    const std::string name = uniqueName("ChanPeer");
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, kEyeImageCapacity);
    ASSERT_TRUE(channel.isValid());
    const std::string capacity = std::to_string(kEyeImageCapacity);

    // The peer's last two arguments are the message length and the pattern seed, which is how the
    // creator can rebuild the same bytes. runPeer waits for the peer to exit, so the write is
    // finished before the read starts.
    EXPECT_EQ(shmtest::runPeer({"write", name, capacity, "147", "5"}), std::optional<int>(0));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(shmtest::pattern(147, 5)));

    EXPECT_EQ(shmtest::runPeer({"write", name, capacity, capacity, "9"}), std::optional<int>(0));
    EXPECT_EQ(channel.read(kOneMillisecond),
              std::optional<Bytes>(shmtest::pattern(kEyeImageCapacity, 9)));

    // One byte more is refused and the slot keeps its message.
    EXPECT_EQ(shmtest::runPeer({"write", name, capacity, std::to_string(kEyeImageCapacity + 1), "1"}),
              std::optional<int>(3));
    EXPECT_EQ(channel.read(kOneMillisecond),
              std::optional<Bytes>(shmtest::pattern(kEyeImageCapacity, 9)));

    // A name that nobody created gives exit status 2, which differs from the 3 of a message that
    // is too long.
    EXPECT_EQ(shmtest::runPeer({"write", uniqueName("ChanAbsent"), capacity, "1", "1"}),
              std::optional<int>(2));
}

TEST(SharedMemoryChannel, ALockHeldByTheOtherProcessTimesTheReadOut) {
    const std::string name = uniqueName("ChanHeld");
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, 64);
    ASSERT_TRUE(channel.isValid());
    ASSERT_TRUE(channel.write(Bytes{4, 2}));

    // Started as an object instead of through runPeer, because the peer has to stay alive and keep
    // the lock while this side tries to read. If an assertion ends the test early, the destructor
    // ends the peer.
    shmtest::PeerProcess peer({"hold", name, "64"});
    ASSERT_TRUE(peer.started());
    // Nothing may be timed before this line arrives. Until the peer reports the lock as taken, a
    // read here could still succeed.
    ASSERT_EQ(peer.readLine(20000), std::optional<std::string>("locked"));

    EXPECT_EQ(channel.read(kOneMillisecond), std::nullopt);
    // Taken before the call, so the measured time includes the whole wait and can't come out
    // shorter than the timeout itself.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.read(kOneSecond / 5), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(channel.write(Bytes{1}, kOneMillisecond));

    // The peer gives the lock back and ends on this line. Waiting for its exit puts the release
    // before the last read, which finds 4, 2 because the timed-out write changed nothing.
    peer.sendLine("go");
    EXPECT_EQ(peer.waitExit(), std::optional<int>(0));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{4, 2}));
}

TEST(SharedMemoryChannel, ALengthOutOfRangeFromTheOtherProcessYieldsNoMessage) {
    const std::string name = uniqueName("ChanLength");
    constexpr int kCapacity = 64;
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, kCapacity);
    ASSERT_TRUE(channel.isValid());
    // Fills the slot to its capacity, so that once the peer restores a length of 64 there are 64
    // known bytes to compare with.
    ASSERT_TRUE(channel.write(shmtest::pattern(kCapacity, 3)));
    const std::string capacity = std::to_string(kCapacity);

    // Covers both signs and both distances from the limit: -1 and INT_MIN are negative, 65 is one
    // past the capacity, and INT_MAX would overflow an int as soon as the four bytes of the length
    // were added.
    for (long long length : {-1LL, static_cast<long long>(INT_MIN), kCapacity + 1LL,
                             static_cast<long long>(INT_MAX), 81009LL}) {
        ASSERT_EQ(shmtest::runPeer({"length", name, capacity, std::to_string(length)}),
                  std::optional<int>(0))
            << length;
        EXPECT_EQ(channel.read(kOneMillisecond), std::nullopt) << length;
        EXPECT_EQ(channel.read(), std::nullopt) << length;
    }
    // Lengths within the region are read, and the lock was given back each time.
    ASSERT_EQ(shmtest::runPeer({"length", name, capacity, capacity}), std::optional<int>(0));
    // The peer rewrote just the length, and the refused reads did not clear the slot, so the
    // original bytes are found again.
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(shmtest::pattern(kCapacity, 3)));
    // Zero is within the range: it gives an empty message, not nullopt.
    ASSERT_EQ(shmtest::runPeer({"length", name, capacity, "0"}), std::optional<int>(0));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{}));
    ASSERT_TRUE(channel.write(Bytes{8}, kOneMillisecond));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{8}));
}

TEST(SharedMemoryChannel, MovesExchangeTheRecords) {
    const std::string name = uniqueName("ChanMove");
    {
        SharedMemoryChannel source = SharedMemoryChannel::create(name, 32);
        SharedMemoryChannel target;
        // The target starts out empty, so after the exchange the source holds that empty state and
        // reports itself invalid.
        target = std::move(source);
        EXPECT_TRUE(target.isValid());
        EXPECT_FALSE(source.isValid());
        SharedMemoryChannel constructed(std::move(target));
        EXPECT_TRUE(constructed.write(Bytes{1, 2}));
        EXPECT_EQ(constructed.read(kOneMillisecond), std::optional<Bytes>(Bytes{1, 2}));
        // Reading from a channel that was moved from is allowed and yields nothing.
        EXPECT_EQ(source.read(kOneMillisecond), std::nullopt);
    }
    // Three channel objects have been destroyed here, but one record passed through them, and its
    // names must be gone.
    EXPECT_FALSE(fileExists(mappingPath(name)));
    EXPECT_FALSE(fileExists(lockPath(name)));
}

TEST(SharedMemoryChannel, BrokenRulesOfTheCallerAreFatal) {
    // In this style the child process starts the test program anew and runs this test up to the
    // statement under test, instead of continuing from a fork. The pid in the name therefore
    // differs between parent and child. The empty pattern in the checks below accepts whatever is
    // printed; the exit code 1 is what counts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = uniqueName("ChanFatal");
    EXPECT_EXIT(
        {
            SharedMemoryChannel channel;
            channel.write(Bytes{});
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(SharedMemoryChannel::create(name, -1), ::testing::ExitedWithCode(1), "");
    // The padded name has 254 characters and "Local." adds 6, which makes 260 and exceeds the 255
    // that a file name may have.
    EXPECT_EXIT(
        {
            // Refused by the system (the name is too long for it), so that the
            // dying process leaves no name behind.
            SharedMemoryChannel creating =
                SharedMemoryChannel::create(name + std::string(254 - name.size(), 'z'), 16);
            creating.open(name, 16);
        },
        ::testing::ExitedWithCode(1), "");
}

// Another process cuts the region short: whatever reaches past its new end
// is no message, and neither a read nor a write raises a signal.
TEST(SharedMemoryChannel, ARegionCutShortIsNoMessageAndNeverASignal) {
    constexpr int kCapacity = 64;
    constexpr int kMessage = 20;
    struct Case {
        off_t cutTo;
        bool messageStays;
    };
    // The message ends at 4 + 20 = 24. The cuts leave no length (0), half a length (2), a length
    // without a message (4), all but the last byte (23), exactly the message (24) and the whole
    // region (68). Touching the mapping after the cut to 0 would raise SIGBUS. After the other
    // short cuts the lost bytes share a page with what is left and would silently read as zeros,
    // so a missing size check would show as wrong data instead.
    const Case cases[] = {{0, false}, {2, false}, {4, false}, {4 + kMessage - 1, false},
                          {4 + kMessage, true}, {4 + kCapacity, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutTo);
        const std::string name = uniqueName("ChanCut");
        SharedMemoryChannel channel = SharedMemoryChannel::create(name, kCapacity);
        ASSERT_TRUE(channel.isValid());
        ASSERT_TRUE(channel.write(shmtest::pattern(kMessage, 1)));
        // A descriptor of its own lets the test resize the region behind the channel's back while
        // the channel's mapping stays in place. Resizing needs write access, hence O_RDWR.
        const int fd = ::shm_open(shmtest::expectedPosixName(name).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.cutTo), 0);
        const std::optional<Bytes> expected =
            c.messageStays ? std::optional<Bytes>(shmtest::pattern(kMessage, 1)) : std::nullopt;
        EXPECT_EQ(channel.read(kOneMillisecond), expected);
        EXPECT_EQ(channel.read(), expected);
        Bytes into(kCapacity);
        const auto length = channel.readInto(kOneMillisecond, into.data(), into.size());
        EXPECT_EQ(length.has_value(), c.messageStays);
        // A write that no longer fits writes nothing (and gives the lock back).
        EXPECT_EQ(channel.write(shmtest::pattern(kMessage, 2)), c.messageStays);
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        EXPECT_EQ(status.st_size, c.cutTo) << "the region keeps the size it was cut to";
        // Grown again, the slot works as before.
        ASSERT_EQ(::ftruncate(fd, 4 + kCapacity), 0);
        ::close(fd);
        ASSERT_TRUE(channel.write(shmtest::pattern(kMessage, 3), kOneMillisecond));
        EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(shmtest::pattern(kMessage, 3)));
    }
}

TEST(SharedMemoryChannel, ReadIntoCopiesTheMessageAndRefusesOneLongerThanTheRoom) {
    const std::string name = uniqueName("ChanInto");
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, 64);
    ASSERT_TRUE(channel.isValid());
    ASSERT_TRUE(channel.write(shmtest::pattern(30, 4)));
    Bytes into(64, 0xEE);
    ASSERT_EQ(channel.readInto(kOneMillisecond, into.data(), into.size()), std::optional<std::size_t>(30));
    EXPECT_EQ(Bytes(into.begin(), into.begin() + 30), shmtest::pattern(30, 4));
    // One byte less than the 30 of the message: the read is refused as a whole instead of
    // returning a shortened message.
    EXPECT_EQ(channel.readInto(kOneMillisecond, into.data(), 29), std::nullopt);
    // The lock was given back on both paths.
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(shmtest::pattern(30, 4)));
}

// A read in two places: the head takes the first bytes, the body the rest,
// each straight into its own; a message that the two cannot hold, or one
// that reaches past a region cut short (before or after the head), is none;
// nothing is written past the head's room or past the message in the body.
TEST(SharedMemoryChannel, ReadIntoHeadAndBodyPutsEachByteInItsPlace) {
    // Head and body hold 256 + 300 = 556 bytes together, less than the capacity. A message of 557
    // bytes can therefore be written and still be too long for the two buffers.
    constexpr int kCapacity = 600;
    constexpr std::size_t kHead = 256;
    constexpr std::size_t kBody = 300;
    constexpr std::uint8_t kUntouched = 0xEE;
    struct Case {
        int message;
        off_t cutTo;  // the region's size; 4 + kCapacity is its whole
        bool read;
    };
    // A message of 356 bytes ends at 360 in the region. Sizes of 360, 359, 260 and 259 put the end
    // right behind it, one byte short in the body, at the border between head and body, and inside
    // the head. The last two cases do the same for a message that stays in the head: 100 bytes end
    // at 104.
    const Case cases[] = {
        {1, 4 + kCapacity, true},
        {static_cast<int>(kHead) - 1, 4 + kCapacity, true},
        {static_cast<int>(kHead), 4 + kCapacity, true},
        {static_cast<int>(kHead) + 1, 4 + kCapacity, true},
        {static_cast<int>(kHead + kBody), 4 + kCapacity, true},
        {static_cast<int>(kHead + kBody) + 1, 4 + kCapacity, false},  // more than head and body
        {static_cast<int>(kHead) + 100, 4 + static_cast<off_t>(kHead) + 100, true},
        {static_cast<int>(kHead) + 100, 4 + static_cast<off_t>(kHead) + 99, false},  // cut in the body
        {static_cast<int>(kHead) + 100, 4 + static_cast<off_t>(kHead), false},       // cut after the head
        {static_cast<int>(kHead) + 100, 4 + static_cast<off_t>(kHead) - 1, false},   // cut in the head
        {100, 4 + 100, true},
        {100, 4 + 99, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "message " << c.message << ", region " << c.cutTo);
        const std::string name = uniqueName("ChanSplit");
        SharedMemoryChannel channel = SharedMemoryChannel::create(name, kCapacity);
        ASSERT_TRUE(channel.isValid());
        const Bytes message = shmtest::pattern(c.message, 5);
        ASSERT_TRUE(channel.write(message));
        const int fd = ::shm_open(shmtest::expectedPosixName(name).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        // The cut comes after the write, since a region already cut would refuse the longer
        // messages.
        ASSERT_EQ(::ftruncate(fd, c.cutTo), 0);
        ::close(fd);

        // Eight bytes beyond the room passed to readInto act as a guard zone that must keep its
        // filling.
        Bytes head(kHead + 8, kUntouched);
        Bytes body(kBody + 8, kUntouched);
        const auto length = channel.readInto(kOneMillisecond, head.data(), kHead, body.data(), kBody);
        ASSERT_EQ(length.has_value(), c.read);
        if (c.read) {
            const std::size_t size = message.size();
            ASSERT_EQ(*length, size);
            const std::size_t inHead = std::min(size, kHead);
            EXPECT_EQ(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(inHead)),
                      Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(inHead)));
            // The body holds the rest and nothing more.
            Bytes expectedBody(message.begin() + static_cast<std::ptrdiff_t>(inHead), message.end());
            // Padding to the full 308 bytes extends the comparison over the unused part of the
            // body and its guard zone. With a message of 257 bytes the body is one byte of message
            // followed by 307 untouched ones.
            expectedBody.resize(body.size(), kUntouched);
            EXPECT_EQ(body, expectedBody);
        }
        EXPECT_EQ(std::count(head.begin() + kHead, head.end(), kUntouched), 8) << "past the head";
        EXPECT_EQ(std::count(body.begin() + kBody, body.end(), kUntouched), 8) << "past the body";
        // The lock was given back on every path.
        EXPECT_EQ(channel.read(kOneMillisecond).has_value(), c.cutTo >= 4 + c.message);
    }
}

// The other process takes the lock and ends without giving it back: the
// reading side gives it back once it has been taken for the abandon time, and
// not before, clearing the slot the holder may have left half written.
TEST(SharedMemoryChannel, ALockKeptByAProcessThatEndedIsGivenBack) {
    const std::string name = uniqueName("ChanAbandon");
    SharedMemoryChannel channel = SharedMemoryChannel::create(name, 64);
    ASSERT_TRUE(channel.isValid());
    ASSERT_TRUE(channel.write(Bytes{7}));
    {
        // The peer keeps the lock until it is told to go on, which never happens here. Leaving the
        // scope runs the destructor, which ends the process with the lock still taken.
        shmtest::PeerProcess holder({"hold", name, "64"});
        ASSERT_TRUE(holder.started());
        ASSERT_EQ(holder.readLine(20000), std::optional<std::string>("locked"));
        // Killed holding it: nobody gives it back.
    }
    // The clock starts before the channel first finds the lock taken, so the time measured here
    // can't be shorter than the channel's own waiting time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.recoverAbandonedLock());
    EXPECT_EQ(channel.read(kOneMillisecond), std::nullopt);
    bool recovered = false;
    // Asks again every 20 milliseconds. The limit of 10 seconds turns a lock that is never
    // recovered into a failed assertion instead of an endless loop.
    while (!recovered && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recovered = channel.recoverAbandonedLock();
    }
    ASSERT_TRUE(recovered);
    EXPECT_GE(std::chrono::steady_clock::now() - start, SharedMemoryChannel::kAbandonedLockAfter);
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{})) << "the slot was not cleared";
    EXPECT_FALSE(channel.recoverAbandonedLock()) << "a free lock is left as it is";
    ASSERT_TRUE(channel.write(Bytes{8}, kOneMillisecond));
    EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{8}));
}

// A count beside the lock's one (another process gave back a lock it held at
// the same time): the read that finds it drops what it read, takes the count
// back and clears the slot; the next write is read again. Each way of reading.
TEST(SharedMemoryChannel, ACountBesideTheLockDropsTheReadAndIsTakenBack) {
    using Read = std::optional<Bytes> (*)(SharedMemoryChannel&);
    // The lambdas capture nothing and so convert to plain function pointers. Each one brings its
    // way of reading into the same form, which lets one loop check them alike.
    const std::pair<const char*, Read> reads[] = {
        {"timed", [](SharedMemoryChannel& c) { return c.read(kOneMillisecond); }},
        {"untimed", [](SharedMemoryChannel& c) { return c.read(); }},
        {"into", [](SharedMemoryChannel& c) -> std::optional<Bytes> {
             Bytes into(64);
             const auto length = c.readInto(kOneMillisecond, into.data(), into.size());
             if (!length) {
                 return std::nullopt;
             }
             into.resize(*length);
             return into;
         }},
        {"into a head and a body", [](SharedMemoryChannel& c) -> std::optional<Bytes> {
             // The small head makes the three bytes 1, 2, 3 span both buffers. Joining them and
             // cutting to the length is correct because the body is used only once the head is
             // full: for the message 4 the 64 joined bytes shrink to the first one.
             Bytes head(2);
             Bytes body(62);
             const auto length = c.readInto(kOneMillisecond, head.data(), head.size(), body.data(), body.size());
             if (!length) {
                 return std::nullopt;
             }
             head.insert(head.end(), body.begin(), body.end());
             head.resize(*length);
             return head;
         }},
        {"test of the lock", [](SharedMemoryChannel& c) -> std::optional<Bytes> {
             // Testing the lock returns no message, so this entry yields nullopt in either state
             // of the semaphore. The loop makes an exception for it when it expects the 4 back.
             EXPECT_FALSE(c.recoverAbandonedLock());
             return std::nullopt;
         }},
    };
    for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        const std::string name = uniqueName("ChanBeside");
        SharedMemoryChannel channel = SharedMemoryChannel::create(name, 64);
        ASSERT_TRUE(channel.isValid());
        ASSERT_TRUE(channel.write(Bytes{1, 2, 3}));
        // Without O_CREAT this opens the channel's existing semaphore and never makes a new one,
        // so the post below raises the real count from 1 to 2.
        sem_t* lock = ::sem_open(shmtest::expectedPosixName(name + "Lock").c_str(), 0);
        ASSERT_NE(lock, SEM_FAILED);
        ASSERT_EQ(::sem_post(lock), 0);
        EXPECT_EQ(read(channel), std::nullopt);
        // Starts at a value that a successful call does not leave for a free lock, so a stale
        // variable can't pass as the expected 1.
        int count = -1;
        ASSERT_EQ(::sem_getvalue(lock, &count), 0);
        EXPECT_EQ(count, 1) << "the count beside the lock's was not taken back";
        ::sem_close(lock);
        EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{})) << "the slot was not cleared";
        ASSERT_TRUE(channel.write(Bytes{4}, kOneMillisecond));
        // Wrapping the literal in a std::string makes this a comparison of the text; two const
        // char pointers would be compared by address.
        EXPECT_EQ(read(channel), what == std::string("test of the lock") ? std::nullopt
                                                                          : std::optional<Bytes>(Bytes{4}));
        // The message is still there after the reading under test, so with a normal count neither
        // a read nor a test of the lock clears the slot.
        EXPECT_EQ(channel.read(kOneMillisecond), std::optional<Bytes>(Bytes{4}));
    }
}

}  // namespace
