// A connect attempt in which an allocation fails, at each allocation the
// connecting thread makes in turn: the attempt fails and leaves the session
// as before, and the next connect works. The allocation functions of this
// program fail the n-th allocation of a thread that armed them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "EndingFixture.h"
#include "platform/SharedMemoryNames.h"
#include "support/SessionFixture.h"
#include "transport/KernelObjectName.h"

namespace {
// Allocations left on this thread before the armed one fails; 0 disarmed.
thread_local long allocationsBeforeFailure = 0;
}  // namespace

// The replacements pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace svtest {
namespace {

using svapi::SVApi;

// A session mapping name of this test's parent process, which outlives the
// test: every connect's look for names left by ended processes finds it and
// leaves it, so the allocations of that look are among those that fail in
// turn. (Of the parent, so that test programs running at once each have
// their own.)
class LivingProcessName {
public:
    LivingProcessName() {
        const std::int32_t id =
            static_cast<std::int32_t>((0x55u << 24) | (static_cast<std::uint32_t>(::getppid()) & 0xFFFFFFu));
        path_ = platform::mappingFilePath(platform::posixObjectName(common::kernelObjectName(
            common::sharedObjectName(common::kSharedObjectDataChannel) + std::to_string(id))));
        const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        made_ = fd >= 0;
        if (made_) {
            ::close(fd);
        }
    }
    ~LivingProcessName() {
        if (made_) {
            ::unlink(path_.c_str());
        }
    }
    LivingProcessName(const LivingProcessName&) = delete;
    LivingProcessName& operator=(const LivingProcessName&) = delete;
    bool made() const { return made_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool made_ = false;
};

TEST_P(SessionTest, AConnectWhoseAllocationFailsTakesEverythingBack) {
    const LivingProcessName living;
    ASSERT_TRUE(living.made()) << living.path() << ": " << std::strerror(errno);
    connectOrFail();
    session->disconnect();
    const int dataThreads = countOccurrences(threadNames(), "sv-data-stream");
    const int names = countSessionNamesOf(getpid());

    int failed = 0;
    bool reachedTheEnd = false;
    for (long step = 1; step <= 3000 && !reachedTheEnd; ++step) {
        allocationsBeforeFailure = step;
        const SVApi::ReturnConnect result = connect();
        reachedTheEnd = allocationsBeforeFailure > 0;  // the armed one never came
        allocationsBeforeFailure = 0;
        if (result == SVApi::ConnectSuccess) {
            session->disconnect();
            continue;
        }
        ++failed;
        EXPECT_EQ(result, SVApi::ConnectFailure) << "allocation " << step;
        EXPECT_FALSE(session->isConnected()) << "allocation " << step;
        svapi::SVGazeSample sample{};
        EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataClosed)
            << "allocation " << step;
        // A joined thread leaves the system's list a moment after the join.
        EXPECT_TRUE(eventually([&] {
            return countOccurrences(threadNames(), "sv-data-stream") == dataThreads;
        }))
            << "allocation " << step;
        EXPECT_EQ(countSessionNamesOf(getpid()), names) << "allocation " << step;
        EXPECT_TRUE(server->waitForClientGone()) << "allocation " << step;
        // The next attempt finds nothing in its way.
        ASSERT_EQ(connect(), SVApi::ConnectSuccess) << "after allocation " << step;
        session->disconnect();
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_GE(failed, 1);
    // Nothing is left in the way of the next attempt.
    connectOrFail();
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(77)));
    svapi::SVGazeSample sample{};
    EXPECT_TRUE(pollUntilStamp(77, sample));
    session->disconnect();
    EXPECT_EQ(countSessionNamesOf(getpid()), names);
    EXPECT_EQ(::access(living.path().c_str(), F_OK), 0) << "the living process's name went";
}

}  // namespace
}  // namespace svtest
