/*
 * Checks the conversion between IPv4 addresses held as 32-bit numbers and their dotted text, in
 * both directions. The number has the first part of the text in its highest byte. Parsing is
 * checked against a table of accepted and refused spellings, then against the formatter by a round
 * trip over a sample of the whole range. The broadcast address is the one value that can be
 * written but not read back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "transport/Ipv4Address.h"

namespace {

using common::addressFromString;
using common::addressToString;

TEST(AddressText, FixedAddresses) {
    EXPECT_EQ(common::anyAddress(), 0u);
    EXPECT_EQ(common::broadcastAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(common::loopbackAddress(), 0x7F000001u);
}

TEST(AddressText, ToDottedText) {
    EXPECT_EQ(addressToString(0x7F000001u), "127.0.0.1");
    EXPECT_EQ(addressToString(0), "0.0.0.0");
    EXPECT_EQ(addressToString(0xFFFFFFFFu), "255.255.255.255");
    // The bytes 0A, 01, 02 and 0C are written from the highest down, in decimal and without
    // padding: 10.1.2.12.
    EXPECT_EQ(addressToString(0x0A01020Cu), "10.1.2.12");
    EXPECT_EQ(addressToString(0xC0A86401u), "192.168.100.1");
}

struct TextCase {
    const char* text;
    // Empty when the text must be refused, which keeps a refusal apart from the valid address 0.
    std::optional<std::uint32_t> expected;
};

TEST(AddressText, FromTextFollowsTheDottedTextRules) {
    // In "10.16.258" the last part covers two bytes: 258 is 0x0102, which gives 0x0A100102. The
    // refused 65536, 16777216 and 4294967296 are each one more than two, three and four bytes can
    // hold. "08" fails because a leading zero means octal, which has no digit 8.
    const TextCase cases[] = {
        {"127.0.0.1", 0x7F000001u},
        {"0.0.0.0", 0u},
        {"255.255.255.254", 0xFFFFFFFEu},
        {"192.168.100.1", 0xC0A86401u},
        // fewer parts: the last one fills the remaining bytes
        {"127.1", 0x7F000001u},
        {"10.16.258", 0x0A100102u},
        {"2130706433", 0x7F000001u},
        {"1.16777215", 0x01FFFFFFu},
        // octal and hexadecimal parts
        {"0177.0.0.01", 0x7F000001u},
        {"0x7f.0X0.0x0.0x1", 0x7F000001u},
        {"0x7F000001", 0x7F000001u},
        {"00.0", 0u},
        // refused
        {"255.255.255.255", std::nullopt},  // equals the refusal value
        {"0xFFFFFFFF", std::nullopt},
        {"", std::nullopt},
        {"localhost", std::nullopt},
        {"10.1.2.300", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"08.1.1.1", std::nullopt},
        {"0x", std::nullopt},
        {"0x.1", std::nullopt},
        {"4294967296", std::nullopt},
        {"1.16777216", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(addressFromString(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(AddressText, TextWithAnEmbeddedNulIsRefused) {
    EXPECT_EQ(addressFromString(std::string("127.0.0.1\0junk", 14)), std::nullopt);
}

TEST(AddressText, RoundTripGivesTheAddressBackForEveryAddressButBroadcast) {
    // A stride through the whole range plus the edges of every byte.
    int checked = 0;
    // The counter has 64 bits because the last step passes 0xFFFFFFFF: a 32-bit one would wrap and
    // never end the loop. The step gives 65,552 addresses and, being no multiple of 256, also
    // varies the lowest byte.
    for (std::uint64_t a = 0; a < 0xFFFFFFFFull; a += 65521) {
        const auto address = static_cast<std::uint32_t>(a);
        const std::string text = addressToString(address);
        // 15 is the length of the longest form, four parts of three digits and three dots.
        ASSERT_LE(text.size(), 15u);
        ASSERT_EQ(addressFromString(text), address) << text;
        ++checked;
    }
    for (std::uint32_t address : {0x00000000u, 0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u,
                                  0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x01010101u}) {
        EXPECT_EQ(addressFromString(addressToString(address)), address);
    }
    EXPECT_GT(checked, 60000);
    EXPECT_EQ(addressFromString(addressToString(0xFFFFFFFFu)), std::nullopt);
}

}  // namespace
