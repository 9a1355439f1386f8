/*
 * Checks how SharedMemoryMapping creates, opens, moves and releases a named region, through its
 * own accessors and through the file behind the name. Each test draws its own name from
 * uniqueName, so what one leaves behind cannot satisfy or break another. Creator and opener are
 * two mappings in the same process here. Inner scopes and reset() run their destructors at a
 * chosen moment, so that the checks that follow see what is left of the name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ShmTestSupport.h"
#include "transport/SharedMemoryMapping.h"

namespace {

using common::SharedMemoryMapping;
using shmtest::fileExists;
using shmtest::uniqueName;

// The name "MapOpen12n3" becomes "/Local.MapOpen12n3", so its file is /dev/shm/Local.MapOpen12n3.
std::string mappingPath(const std::string& name) {
    return shmtest::mappingFile(shmtest::expectedPosixName(name));
}

TEST(SharedMemoryMapping, CreateMapsAZeroedRegionThatOnlyTheOwnerMayUse) {
    const std::string name = uniqueName("MapCreate");
    {
        // 81013 is no multiple of a 4096-byte page (19 pages and 3189 bytes), so a size rounded up
        // to whole pages would fail the checks below.
        SharedMemoryMapping mapping = SharedMemoryMapping::create(name, 81013);
        ASSERT_NE(mapping.view(), nullptr);
        EXPECT_EQ(mapping.size(), 81013);
        EXPECT_TRUE(mapping.isCreator());
        EXPECT_EQ(mapping.objectName(), "Local\\" + name);
        EXPECT_TRUE(std::all_of(mapping.view(), mapping.view() + mapping.size(),
                                [](std::uint8_t b) { return b == 0; }));
        const auto status = shmtest::fileStatus(mappingPath(name));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->st_mode & 0777, 0600u);
        EXPECT_EQ(status->st_size, 81013);
    }
    EXPECT_FALSE(fileExists(mappingPath(name)));
}

TEST(SharedMemoryMapping, CreatingAnExistingNameGivesNoViewAndLeavesTheOtherAlone) {
    const std::string name = uniqueName("MapTwice");
    auto first = std::make_unique<SharedMemoryMapping>(SharedMemoryMapping::create(name, 64));
    ASSERT_NE(first->view(), nullptr);
    // A marker for the later open to find: it would be gone had the second create replaced or
    // zeroed the region.
    first->view()[10] = 0x5A;
    {
        SharedMemoryMapping second = SharedMemoryMapping::create(name, 64);
        EXPECT_EQ(second.view(), nullptr);
        EXPECT_EQ(second.size(), 0);
    }
    // The failed second mapping has been destroyed by now, and must not have taken the first one's
    // name with it.
    EXPECT_TRUE(fileExists(mappingPath(name)));
    SharedMemoryMapping opened;
    ASSERT_TRUE(opened.open(name, 64));
    EXPECT_EQ(opened.view()[10], 0x5A);
    // The name goes with its creator even while another mapping of the region is still open.
    first.reset();
    EXPECT_FALSE(fileExists(mappingPath(name)));
}

TEST(SharedMemoryMapping, OpenSharesTheRegionAndRefusesMissingNamesAndOversizedViews) {
    const std::string name = uniqueName("MapOpen");
    SharedMemoryMapping missing;
    EXPECT_FALSE(missing.open(name, 16));
    EXPECT_EQ(missing.view(), nullptr);

    SharedMemoryMapping created = SharedMemoryMapping::create(name, 4096);
    ASSERT_NE(created.view(), nullptr);
    {
        // A view beyond the object's end would fault on access: refused.
        SharedMemoryMapping oversized;
        EXPECT_FALSE(oversized.open(name, 4097));
        EXPECT_EQ(oversized.view(), nullptr);
        EXPECT_EQ(oversized.size(), 0);

        SharedMemoryMapping opened;
        ASSERT_TRUE(opened.open(name, 4096));
        EXPECT_FALSE(opened.isCreator());
        EXPECT_EQ(opened.size(), 4096);
        // Two addresses for one region: the writes below can only cross over through shared
        // memory, not through a common pointer.
        ASSERT_NE(opened.view(), created.view());
        created.view()[4095] = 0xA5;
        EXPECT_EQ(opened.view()[4095], 0xA5);
        opened.view()[0] = 0x3C;
        EXPECT_EQ(created.view()[0], 0x3C);
    }
    EXPECT_TRUE(fileExists(mappingPath(name))) << "only the creator removes the name";
}

TEST(SharedMemoryMapping, ACreationTheSystemRefusesLeavesNothing) {
    // Fits the namespace's 260 characters but not a POSIX file name.
    const std::string base = uniqueName("MapLong");
    // 254 characters plus the six of "Local\" make 260, but the file name "Local." plus 254 is
    // also 260, above the 255 bytes Linux allows.
    const std::string name = base + std::string(254 - base.size(), 'z');
    SharedMemoryMapping mapping = SharedMemoryMapping::create(name, 64);
    EXPECT_EQ(mapping.view(), nullptr);
    EXPECT_EQ(mapping.size(), 0);
}

TEST(SharedMemoryMapping, MovesExchangeViewSizeAndRecord) {
    const std::string name = uniqueName("MapMove");
    {
        SharedMemoryMapping source = SharedMemoryMapping::create(name, 128);
        std::uint8_t* const view = source.view();
        ASSERT_NE(view, nullptr);
        SharedMemoryMapping target;
        target = std::move(source);
        EXPECT_EQ(target.view(), view);
        EXPECT_EQ(target.size(), 128);
        EXPECT_EQ(source.view(), nullptr);
        EXPECT_EQ(source.size(), 0);
        SharedMemoryMapping constructed(std::move(target));
        EXPECT_EQ(constructed.view(), view);
        EXPECT_EQ(target.view(), nullptr);
        constructed.view()[127] = 1;
        // Neither move, nor the emptied source and target, may remove the name; that duty travels
        // to the last holder, whose destruction removes it below.
        EXPECT_TRUE(fileExists(mappingPath(name)));
    }
    EXPECT_FALSE(fileExists(mappingPath(name)));
}

TEST(SharedMemoryMapping, BrokenRulesOfTheCallerAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = uniqueName("MapFatal");
    EXPECT_EXIT(SharedMemoryMapping::create(name, 0), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(SharedMemoryMapping::create(name, -5), ::testing::ExitedWithCode(1), "");
    // A missing name alone makes open return false, so exiting here shows that the size rule comes
    // first.
    EXPECT_EXIT(
        {
            SharedMemoryMapping opening;
            opening.open(name, 0);
        },
        ::testing::ExitedWithCode(1), "");
    // Calling open on an object that came from create is fatal even when it holds no view.
    EXPECT_EXIT(
        {
            // A creation the system refused (the name is too long for it), so
            // that the dying process leaves no name behind.
            SharedMemoryMapping creating =
                SharedMemoryMapping::create(name + std::string(254 - name.size(), 'z'), 16);
            creating.open(name, 16);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
