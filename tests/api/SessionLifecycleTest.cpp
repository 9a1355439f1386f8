/*
 * Checks what a session without a server reports and hands out, and what the process looks like
 * once sessions are gone. The tests connect to nothing, so the results come from a session's
 * initial state. The thread test compares counts read from /proc, and the last test inspects the
 * fatal handler in a child process and passes the answer on as an exit code.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <chrono>

#include "api/SVApiImpl.h"
#include "common/Assert.h"
#include "svapi/SVApi.h"

namespace {

int countThreads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

TEST(SessionLifecycle, ClientNameRules) {
    struct Case {
        std::string given;
        std::string expected;
    };
    const std::string forty(40, 'n');
    // Both sides of the limit: 32 characters come through whole, 40 are cut to the first 32.
    const Case cases[] = {
        {"", "SVApi C++ Client"},
        {"a", "a"},
        {std::string(32, 'k'), std::string(32, 'k')},
        {forty, forty.substr(0, 32)},
    };
    for (const Case& c : cases) {
        svapi::SVApi::Impl session(c.given);
        EXPECT_EQ(session.clientNameText(), c.expected) << c.given;
    }
}

TEST(SessionLifecycle, ReportsVersionAndStartsIdle) {
    svapi::SVApi session("lifecycle");
    const auto v = session.getApiVersion();
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.patch, 2);
    EXPECT_FALSE(session.isConnected());

    svapi::SVApi::DeviceConfig config;
    // The fill makes a byte that getDeviceConfig leaves unwritten show up in the memcmp.
    std::memset(&config, 0xAB, sizeof config);
    session.getDeviceConfig(config);
    const svapi::SVApi::DeviceConfig zero{};
    EXPECT_EQ(std::memcmp(&config, &zero, sizeof config), 0);
}

TEST(SessionLifecycle, PollsBeforeTheFirstItemHandOutTheInitialValues) {
    svapi::SVApi session("");
    svapi::SVGazeSample sample{};
    EXPECT_EQ(session.getNextGazeSample(sample, 0), svapi::SVApi::NextDataNone);
    EXPECT_EQ(sample.stamp, 0);
    EXPECT_EQ(sample.integer, -1);
    const double* values = sample.pair1;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(values[i], svapi::SVInvalidValue) << i;
    }
    // Starts as another value than the expected one: the call writes event even when it returns
    // NextDataNone.
    svapi::SVApi::DeviceEvent event = svapi::SVApi::DeviceNotice;
    EXPECT_EQ(session.getNextDeviceEvent(event, 1), svapi::SVApi::NextDataNone);
    EXPECT_EQ(event, svapi::SVApi::ScreenChanged);
}

TEST(SessionLifecycle, InvalidValueIsTheLowestFiniteDouble) {
    EXPECT_EQ(svapi::SVInvalidValue, std::numeric_limits<double>::lowest());
    EXPECT_LT(svapi::SVInvalidValue, 0.0);
    std::uint64_t bits;
    std::memcpy(&bits, &svapi::SVInvalidValue, sizeof bits);
    // Sign bit set, exponent 0x7FE (the largest finite one) and all 52 fraction bits set.
    EXPECT_EQ(bits, 0xFFEFFFFFFFFFFFFFull);
}

TEST(SessionLifecycle, ManySessionsLeaveNoThreadBehind) {
    // Threads of earlier tests may still be being reaped when this starts, and
    // a joined thread can stay listed for a moment: wait for the count to come
    // back to at most where it began.
    const int before = countThreads();
    for (int i = 0; i < 1000; ++i) {
        svapi::SVApi session(i % 2 ? "" : "loop");
    }
    int after = countThreads();
    // Waits about 2 s at most: 200 rounds of 10 ms.
    for (int i = 0; i < 200 && after > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = countThreads();
    }
    EXPECT_LE(after, before);
}

TEST(SessionLifecycle, DisconnectWithoutConnectionReturnsAtOnce) {
    svapi::SVApi session("");
    session.disconnect();
    session.disconnect();
    EXPECT_FALSE(session.isConnected());
}

TEST(SessionLifecycleDeathTest, DestructionLeavesTheFatalHandlerEmpty) {
    // The child is a fresh run of the test binary, not a bare fork of a process that may have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The session ends with its inner block, before the registry is read. Exit code 1 means a
    // registry with an empty handler; 3 means that one of the two does not hold.
    EXPECT_EXIT(
        {
            { svapi::SVApi session(""); }
            auto registry = common::fatalHandlerRegistry({});
            std::exit(registry && !registry->handler ? 1 : 3);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
