/*
 * Checks the sequential reading and building of messages: values are appended to a byte vector and
 * a cursor walks over them again. The cursor holds a pointer to the vector, a position and a
 * failed flag, and a good read moves the position past the value. A failed read leaves the
 * position alone and sets the flag, which makes the later reads fail too, so a decoder can read a
 * run of fields and look at the flag once at the end. Texts carry a 64-bit count in front, which
 * has to be checked against the bytes that remain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "protocol/ByteCursor.h"

namespace {

using wiretest::hex;

// The fixed underlying type sets the width on the wire: Code::A takes four bytes, 07 00 00 00.
enum class Code : std::int32_t { A = 7 };

TEST(ByteCursor, AppendsRawValuesAfterTheBytesAlreadyThere) {
    std::vector<std::uint8_t> bytes = hex("AA");
    common::appendValue<std::int32_t>(bytes, 26);
    common::appendValue<std::uint16_t>(bytes, 6746);
    common::appendValue<bool>(bytes, true);
    common::appendValue<Code>(bytes, Code::A);
    common::appendValue<char>(bytes, 'x');
    common::appendValue<double>(bytes, 1.0);
    EXPECT_EQ(bytes, hex("AA 1A 00 00 00 5A 1A 01 07 00 00 00 78 00 00 00 00 00 00 F0 3F"));

    // The cursor starts at 1 to pass over the AA that was there before the appends. The fields
    // then take 4 + 2 + 1 + 4 + 1 + 8 = 20 bytes, which brings the position to 21, the size of the
    // vector.
    common::ByteCursor cursor{&bytes, 1};
    std::int32_t i = 0;
    std::uint16_t u = 0;
    bool b = false;
    Code c{};
    char ch = 0;
    double d = 0;
    EXPECT_EQ(cursor.read(i), 26);
    EXPECT_EQ(cursor.read(u), 6746);
    EXPECT_TRUE(cursor.read(b));
    EXPECT_EQ(cursor.read(c), Code::A);
    EXPECT_EQ(cursor.read(ch), 'x');
    EXPECT_EQ(cursor.read(d), 1.0);
    EXPECT_FALSE(cursor.failed);
    EXPECT_EQ(cursor.pos, bytes.size());
}

TEST(ByteCursor, WriteValueAtWritesWithinItsRoom) {
    std::vector<std::uint8_t> bytes(9, 0xEE);
    std::uint8_t* end = bytes.data() + bytes.size();
    // Eight of the nine bytes go to the integer; the char written next takes the last one and
    // returns the end itself.
    EXPECT_EQ(common::writeValueAt<std::uint64_t>(bytes.data(), end, 0x0102ull), bytes.data() + 8);
    EXPECT_EQ(common::writeValueAt<char>(bytes.data() + 8, end, 'z'), end);
    EXPECT_EQ(bytes, hex("02 01 00 00 00 00 00 00 7A"));
}

TEST(ByteCursor, SizedStringsCarryTheirCountAndEndAtTheFirstNul) {
    std::vector<std::uint8_t> bytes;
    common::appendSizedString(bytes, "");
    EXPECT_EQ(bytes, hex("00 00 00 00 00 00 00 00"));
    common::appendSizedString(bytes, std::string("ab\0cd", 5));
    common::appendValue<std::int32_t>(bytes, 99);
    // The empty text is a bare count of 8 bytes, the second text a count of 8 and 5 bytes with the
    // NUL among them, and the integer adds 4, so 25 in all. The second field is bytes 8 to 20.
    EXPECT_EQ(bytes.size(), 8u + 8 + 5 + 4);
    EXPECT_EQ(wiretest::toHex(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 21)),
              "05 00 00 00 00 00 00 00 61 62 00 63 64");

    common::ByteCursor cursor{&bytes, 0};
    EXPECT_EQ(common::readSizedString(cursor), "");
    EXPECT_EQ(common::readSizedString(cursor), "ab");  // cut at the NUL...
    std::int32_t next = 0;
    EXPECT_EQ(cursor.read(next), 99);  // ...but the whole field was passed
    EXPECT_FALSE(cursor.failed);
}

TEST(ByteCursor, AZeroCountAsTheLastFieldIsAnEmptyText) {
    const auto bytes = hex("00 00 00 00 00 00 00 00");
    common::ByteCursor cursor{&bytes, 0};
    // After the count the cursor stands at the very end. Zero bytes of text must be accepted
    // there, though a read of a value at the same place fails.
    EXPECT_EQ(common::readSizedString(cursor), "");
    EXPECT_FALSE(cursor.failed);
    EXPECT_EQ(cursor.pos, 8u);
}

TEST(ByteCursor, CountsBeyondTheRemainingBytesFailBeforeAnyReservation) {
    struct Case {
        std::uint64_t count;
        std::size_t textBytes;
    };
    // A reservation of any of these counts would throw or exhaust memory; a
    // failed cursor proves nothing was reserved.
    for (const Case& c : {Case{std::numeric_limits<std::uint64_t>::max(), 0},
                          Case{std::numeric_limits<std::uint64_t>::max(), 10},
                          Case{1ull << 62, 3}, Case{4, 3}, Case{1, 0}}) {
        std::vector<std::uint8_t> bytes;
        common::appendValue<std::uint64_t>(bytes, c.count);
        // The count claims more than the bytes put behind it. The closest misses are 4 with 3
        // bytes and 1 with none; the huge counts would also wrap around if they were added to a
        // position.
        bytes.resize(bytes.size() + c.textBytes, 'x');
        common::ByteCursor cursor{&bytes, 0};
        EXPECT_EQ(common::readSizedString(cursor), "") << c.count;
        EXPECT_TRUE(cursor.failed) << c.count;
    }
    // A count that fits exactly is fine.
    std::vector<std::uint8_t> bytes;
    common::appendValue<std::uint64_t>(bytes, 3);
    bytes.resize(11, 'x');
    common::ByteCursor cursor{&bytes, 0};
    EXPECT_EQ(common::readSizedString(cursor), "xxx");
    EXPECT_FALSE(cursor.failed);
}

TEST(ByteCursor, FailedReadsStayPutAndEveryLaterReadFails) {
    const auto bytes = hex("01 02 03");
    common::ByteCursor cursor{&bytes, 0};
    std::int32_t value = 5;
    // The failed read returns 0 but doesn't store it: the target keeps its 5. A caller has to look
    // at the flag, as the returned 0 could also be a real value.
    EXPECT_EQ(cursor.read(value), 0);  // 3 bytes for a 4-byte value
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(cursor.failed);
    EXPECT_EQ(cursor.pos, 0u);
    std::uint8_t small = 0;
    cursor.read(small);  // would fit, but the message is already malformed
    EXPECT_EQ(small, 0);
    EXPECT_EQ(cursor.pos, 0u);

    common::ByteCursor atEnd{&bytes, 3};
    atEnd.read(small);
    EXPECT_TRUE(atEnd.failed);
    // A position behind the end must count as nothing remaining. A plain unsigned 3 - 10 would
    // wrap to a huge number and let the read run outside the vector.
    common::ByteCursor pastEnd{&bytes, 10};
    pastEnd.read(small);
    EXPECT_TRUE(pastEnd.failed);
    EXPECT_EQ(pastEnd.remaining(), 0u);
}

TEST(ByteCursor, BoolBytesOtherThanZeroOrOneAreMalformed) {
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop wouldn't
    // end.
    for (int byte = 0; byte <= 255; ++byte) {
        const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(byte)};
        common::ByteCursor cursor{&bytes, 0};
        bool flag = false;
        cursor.read(flag);
        EXPECT_EQ(cursor.failed, byte > 1) << byte;
    }
}

}  // namespace
