/*
 * Checks the text helpers: literals scrambled at compile time come back unchanged, formatting
 * copes with empty and very long results, and the version texts have their expected values or
 * lengths. The scrambling tests work on the stored bytes as well as on the restored text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ScrambledText.h"
#include "common/TextFormat.h"
#include "common/Version.h"

namespace {

TEST(ScrambledText, RoundTripsAndIsItsOwnInverse) {
    EXPECT_STREQ(SV_TEXT("SVApi C++ Client").c_str(), "SVApi C++ Client");
    EXPECT_EQ(SV_TEXT("x").str(), "x");

    constexpr auto scrambled = common::scrambleLiteral<5>("hello");
    EXPECT_NE(std::memcmp(scrambled.bytes, "hello", 5), 0);
    char buffer[6];
    // Only five bytes are copied, so buffer[5] is still unset; the string comparison below relies
    // on descrambleText<5> writing the terminator there.
    std::memcpy(buffer, scrambled.bytes, 5);
    EXPECT_STREQ(common::descrambleText<5>(buffer), "hello");
    // Applied again, the stored bytes come back.
    common::descrambleText(buffer, 5);
    EXPECT_EQ(std::memcmp(buffer, scrambled.bytes, 5), 0);
    EXPECT_EQ(buffer[5], '\0');
}

TEST(ScrambledText, ByteEqualToTheKeyIsStoredAsZeroAndStillComesBack) {
    // Plain byte 0 == (0 + K) mod 256 scrambles to a zero byte.
    constexpr char plain[] = {static_cast<char>(common::kScrambleOffset & 0xFF),
                              static_cast<char>((1 + common::kScrambleOffset) & 0xFF), 'z', '\0'};
    // Byte i is scrambled with (i + K) mod 256, so plain byte 1 also meets its own key and becomes
    // zero. Neither zero may be taken for the end of the text.
    constexpr auto scrambled = common::scrambleLiteral<3>(plain);
    EXPECT_EQ(scrambled.bytes[0], 0);
    EXPECT_EQ(scrambled.bytes[1], 0);
    common::StackText<3> text(scrambled);
    EXPECT_EQ(std::memcmp(text.c_str(), plain, 4), 0);
}

TEST(FormatText, FormatsAndHandlesEmptyAndLongResults) {
    EXPECT_EQ(common::formatText("%s", ""), "");
    EXPECT_EQ(common::formatText("%d-%s", 7, "x"), "7-x");
    const std::string big(100000, 'q');
    EXPECT_EQ(common::formatText("%s!", big.c_str()), big + "!");
}

TEST(Version, ConstantsAndTexts) {
    EXPECT_EQ(common::protocolVersion(), 26);
    EXPECT_EQ(common::versionText(), "1.2.2");
    EXPECT_EQ(common::buildSuffix(), "");
    EXPECT_EQ(common::fullVersionText().rfind("1.2.2 proto26 ", 0), 0u);
    EXPECT_EQ(common::titledVersionText().size(), 17u + 1u + 5u);
    EXPECT_EQ(common::productNameText().size(), 13u);
    EXPECT_EQ(common::copyrightText().size(), 27u);
    EXPECT_EQ(common::companyText().size(), 17u);
}

}  // namespace
