/*
 * Follows the names of shared session objects through their three steps: sharedObjectName adds a
 * suffix to a prefix, kernelObjectName puts the result into the Local namespace, and
 * posixObjectName turns that into a name with a leading slash. Both sides of a session must arrive
 * at identical names, so the expected strings are written out in full.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/SharedMemoryNames.h"
#include "transport/KernelObjectName.h"

namespace {

const std::string kPrefix = "SVApi.EyeTrackingServer.SessionData.";

TEST(KernelObjectName, PrefixesTheNamespaceAndDropsEveryBackslash) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Backslashes of the input vanish wherever they stand, also in runs; the one behind Local is
    // the only one left. Slashes, dots and spaces stay.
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
    // 264 characters go in, 10 are dropped, and 6 + 254 = 260 remain.
    EXPECT_EQ(common::kernelObjectName(std::string(10, '\\') + std::string(254, 'x')).size(), 260u);
    // In this style the child process starts the test program anew instead of continuing from the
    // fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 6 + 255 = 261, one character over the limit.
    EXPECT_EXIT(common::kernelObjectName(std::string(255, 'x')), ::testing::ExitedWithCode(1), "");
}

TEST(SharedObjectName, KindsZeroToTwoAddTheirSuffixAndOthersGiveThePrefix) {
    ASSERT_EQ(kPrefix.size(), 36u);
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataReady), kPrefix + "ReadySem");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectControl), kPrefix + "Control01");
    EXPECT_EQ(common::sharedObjectName(common::kSharedObjectDataChannel), kPrefix + "Share");
    // Numbers outside 0 to 2, negative ones included, give the bare prefix and no error.
    for (int kind : {3, -1, 100}) {
        EXPECT_EQ(common::sharedObjectName(kind), kPrefix) << kind;
    }
    EXPECT_EQ(common::sharedLockSuffix(), "Lock");
}

TEST(PosixObjectName, IsTheServersNameForEverySessionObject) {
    // The backslash becomes a dot and a slash goes in front.
    EXPECT_EQ(platform::posixObjectName("Local\\x"), "/Local.x");
    const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel);
    const std::string ready = common::sharedObjectName(common::kSharedObjectDataReady);
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321");
    // The lock's name is the channel's full name with the suffix behind the number, so the number
    // must be appended first.
    EXPECT_EQ(platform::posixObjectName(
                  common::kernelObjectName(channel + "16777321" + common::sharedLockSuffix())),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share16777321Lock");
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(ready + "16777321")),
              "/Local.SVApi.EyeTrackingServer.SessionData.ReadySem16777321");
    // A negative number keeps its minus sign in the name.
    EXPECT_EQ(platform::posixObjectName(common::kernelObjectName(channel + "-42")),
              "/Local.SVApi.EyeTrackingServer.SessionData.Share-42");
}

}  // namespace
