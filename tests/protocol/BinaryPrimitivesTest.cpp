/*
 * Pins down how single values are laid out in bytes and what happens when the bytes or the room
 * don't suffice. Reads and writes are checked against literal little-endian byte strings, so an
 * error made the same way in both directions still shows. The reads come in forms that report a
 * bad range to the caller, as an empty optional or an error code, and in forms that end on the
 * fatal path. The death tests at the end cover the fatal forms and match on the message text, so a
 * reworded message has to be changed here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "protocol/BinaryPrimitives.h"

namespace {

using wiretest::hex;

// These overloads give raw pointers, which the range functions are called with. Argument-dependent
// lookup also finds std::begin and std::end; for a const vector the non-template functions here
// win, but for a non-const one the std templates match better and return iterators. The vectors
// passed in this file are therefore const.
const std::uint8_t* begin(const std::vector<std::uint8_t>& v) { return v.data(); }
const std::uint8_t* end(const std::vector<std::uint8_t>& v) { return v.data() + v.size(); }

TEST(BinaryPrimitives, ReadsLittleEndianValuesAndIgnoresBytesBehindThem) {
    const auto bytes = hex("19 00 00 00 1A");
    EXPECT_EQ(common::readRaw<std::int32_t>(begin(bytes), end(bytes)), 25);
    EXPECT_EQ(common::readRaw<std::int32_t>(bytes), 25);
    // The low byte comes first: 0x5A + 0x1A * 256 = 90 + 6656 = 6746.
    EXPECT_EQ(common::readRaw<std::uint16_t>(hex("5A 1A")), 6746);
    EXPECT_EQ(common::readRaw<std::int32_t>(hex("FF FF FF FF")), -1);
    EXPECT_EQ(common::readRaw<std::uint32_t>(hex("FF FF FF FF")), 0xFFFFFFFFu);
    // The last byte is the highest one; 0x88 has its top bit set, so the signed value is negative.
    EXPECT_EQ(common::readRaw<std::int64_t>(hex("01 02 03 04 05 06 07 88")),
              static_cast<std::int64_t>(0x8807060504030201ull));
    EXPECT_EQ(common::readRaw<char>(hex("41")), 'A');
    EXPECT_EQ(common::readRaw<std::uint8_t>(hex("FE 00")), 0xFE);
}

TEST(BinaryPrimitives, TheInvalidValueHasItsFixedBytes) {
    const double invalid = std::numeric_limits<double>::lowest();
    // The lowest double is 0xFFEFFFFFFFFFFFFF, which puts EF and FF last in little-endian order.
    // The value is compared exactly, so a single changed bit would make it an ordinary number.
    EXPECT_EQ(common::readRaw<double>(hex("FF FF FF FF FF FF EF FF")), invalid);
    std::vector<std::uint8_t> out(8);
    common::writeRaw<double>(out.data(), out.data() + 8, invalid);
    EXPECT_EQ(out, hex("FF FF FF FF FF FF EF FF"));
    EXPECT_EQ(common::readRaw<double>(hex("00 00 00 00 00 00 F0 3F")), 1.0);
}

TEST(BinaryPrimitives, CheckedReadsRefuseEmptyAndShortRangesAndBadBools) {
    const auto one = hex("07");
    const std::vector<std::uint8_t> none;
    EXPECT_FALSE(common::tryReadRaw<std::uint16_t>(one).has_value());
    EXPECT_FALSE(common::tryReadRaw<std::uint16_t>(none).has_value());
    EXPECT_EQ(common::tryReadRaw<std::uint8_t>(one), std::optional<std::uint8_t>(7));

    // The 99 is a marker: it must survive both failed reads below, one with a byte too few and one
    // with no byte at all.
    std::uint16_t out = 99;
    EXPECT_EQ(common::readRawInto(begin(one), end(one), out), common::WireError::ShortRange);
    EXPECT_EQ(common::readRawInto(begin(none), end(none), out), common::WireError::EmptyRange);
    EXPECT_EQ(out, 99) << "a failed read leaves the target alone";
    // A reversed range is treated as empty, never read.
    EXPECT_EQ(common::readRawInto(end(one), begin(one), out), common::WireError::EmptyRange);

    struct BoolCase {
        std::string bytes;
        std::optional<bool> expected;
    };
    // Only 00 and 01 are bools; other bytes and an empty range give no value. In "01 05" the first
    // byte decides and the second is ignored.
    for (const BoolCase& c : {BoolCase{"00", false}, BoolCase{"01", true}, BoolCase{"02", {}},
                              BoolCase{"FF", {}}, BoolCase{"", {}}, BoolCase{"01 05", true}}) {
        const auto bytes = hex(c.bytes);
        EXPECT_EQ(common::tryReadBool(begin(bytes), end(bytes)), c.expected) << c.bytes;
    }
}

TEST(BinaryPrimitives, ReadRawStringKeepsEveryByte) {
    const auto bytes = hex("41 00 42");
    const std::string text = common::readRawString(begin(bytes), end(bytes));
    // The explicit length is needed, since a string built from the bare literal would end at the
    // NUL and hold just "A".
    EXPECT_EQ(text, std::string("A\0B", 3));
    const std::vector<std::uint8_t> none;
    EXPECT_EQ(common::readRawString(begin(none), end(none)), "");
}

TEST(BinaryPrimitives, WritesExactlyTheWidthAndReturnsThePositionAfterIt) {
    // The 0xEE filling differs from the expected bytes, so a byte the write leaves out shows in
    // the comparison.
    std::vector<std::uint8_t> out(4, 0xEE);
    EXPECT_EQ(common::writeRaw<std::uint32_t>(out.data(), out.data() + 4, 0x01020304u),
              out.data() + 4);
    EXPECT_EQ(out, hex("04 03 02 01"));
    EXPECT_EQ(common::writeRaw<std::int32_t>(out.data(), out.data() + 4, 26), out.data() + 4);
    EXPECT_EQ(out, hex("1A 00 00 00"));

    std::vector<std::uint8_t> two(2);
    common::writeRaw<std::uint16_t>(two.data(), two.data() + 2, 6746);
    EXPECT_EQ(two, hex("5A 1A"));

    std::vector<std::uint8_t> flags(2, 0xEE);
    // The returned position is where the next write starts, so fields can be chained: the first
    // bool ends at 1, the second at 2, which is also the end of the room.
    EXPECT_EQ(common::writeBool(flags.data(), flags.data() + 2, true), flags.data() + 1);
    EXPECT_EQ(common::writeBool(flags.data() + 1, flags.data() + 2, false), flags.data() + 2);
    EXPECT_EQ(flags, hex("01 00"));

    std::vector<std::uint8_t> text(3);
    EXPECT_EQ(common::writeRawString(text.data(), text.data() + 3, std::string("A\0B", 3)),
              text.data() + 3);
    EXPECT_EQ(text, hex("41 00 42"));
    // An empty text writes nothing, also at the very end.
    EXPECT_EQ(common::writeRawString(text.data() + 3, text.data() + 3, ""), text.data() + 3);
}

TEST(BinaryPrimitives, NumericCastKeepsLowBitsAndExtendsBySourceSign) {
    // 4294967301 is 2^32 + 5, so the low 32 bits are 5. In the same way 300 becomes 300 - 256 = 44
    // in eight bits.
    EXPECT_EQ((numeric_cast<int, unsigned long long>(4294967301ull)), 5);
    EXPECT_EQ((numeric_cast<std::int64_t, std::int32_t>(-1)), -1);
    // Widening follows the sign of the source type, not of the target: the signed -1 above stays
    // -1, while this unsigned value is filled up with zeros.
    EXPECT_EQ((numeric_cast<std::uint64_t, std::uint32_t>(0xFFFFFFFFu)), 0xFFFFFFFFull);
    EXPECT_EQ((numeric_cast<std::uint8_t, std::uint16_t>(300)), 44);
    EXPECT_EQ((numeric_cast<std::int32_t, std::uint8_t>(255)), 255);
    EXPECT_EQ((numeric_cast<std::uint32_t, std::int32_t>(-2)), 0xFFFFFFFEu);
}

using BinaryPrimitivesDeath = ::testing::Test;

TEST_F(BinaryPrimitivesDeath, OwnBytesBreakingAReadRuleEndOnTheFatalPath) {
    const auto one = hex("07");
    const std::vector<std::uint8_t> none;
    // The emptiness test comes first, then the width.
    EXPECT_FATAL("fatal<.*range is empty\\..*>", common::readRaw<std::uint16_t>(none));
    EXPECT_FATAL("fatal<.*shorter than the value's width.*>", common::readRaw<std::uint16_t>(one));
    const auto two = hex("02");
    // A byte of 2 has the right width but isn't a bool, so the value test is reached. The empty
    // range on the next line stops earlier, with the message about emptiness.
    EXPECT_FATAL("fatal<.*bool byte is not 0 or 1.*>", common::readBool(begin(two), end(two)));
    EXPECT_FATAL("fatal<.*range is empty.*>", common::readBool(begin(none), end(none)));
}

TEST_F(BinaryPrimitivesDeath, WritesWithoutRoomEndOnTheFatalPath) {
    std::vector<std::uint8_t> out(3);
    // Four bytes don't fit into three. The two writes below miss their room by one byte as well,
    // each with a message of its own.
    EXPECT_FATAL("fatal<.*shorter than the value's width.*>", common::writeRaw<std::uint32_t>(out.data(), out.data() + 3, 1u));
    EXPECT_FATAL("fatal<.*bool at end.*>", common::writeBool(out.data() + 3, out.data() + 3, true));
    EXPECT_FATAL("fatal<.*text is longer than the room.*>", common::writeRawString(out.data(), out.data() + 3, "abcd"));
}

}  // namespace
