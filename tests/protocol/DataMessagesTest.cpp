/*
 * Checks the two binary messages that carry gaze samples and eye images by encoding known records,
 * comparing bytes at fixed offsets, and decoding them again. Gaze tests go from record to bytes,
 * back to a record and then to the public sample, so wire order and public order are checked
 * together. Damaged copies of a good message must decode to an empty optional, and for eye images
 * the destination must also stay as it was. A destination of the wrong size is treated
 * differently: it is fatal instead of returning empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "WireTestSupport.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/DataMessages.h"
#include "svapi/SVApi.h"

namespace {

using common::GazePair;
using common::GazeSampleRecord;
using common::GazeTriple;
using wiretest::hex;

// The lowest finite double, not a NaN, so it equals itself and EXPECT_EQ works on it. Its eight
// bytes in little-endian order are the hex text below.
const double invalid = std::numeric_limits<double>::lowest();
const char* invalidHex = "FF FF FF FF FF FF EF FF";

// Offsets of the sixteen doubles of a gaze message and of its presence bytes.
constexpr std::size_t doubleOffsets[16] = {14, 22, 31, 39, 48, 56, 65, 73, 81, 89, 98, 106, 115, 123, 131, 139};
// Each presence byte sits directly before its group. The first follows type, stamp and integer (1
// + 8 + 4 = 13); the next is 13 + 1 + 16 = 30. The single doubles at 89 and 139 have no presence
// byte, so 97 comes straight after the first of them.
constexpr std::size_t presenceOffsets[6] = {13, 30, 47, 64, 97, 114};

// Numbers the doubles 1 to 16 in wire order, so double i must read back as i + 1 and a swapped
// pair or shifted field shows up by its value. The negative stamp also exercises the sign.
GazeSampleRecord distinctRecord() {
    return GazeSampleRecord(-5, 77, GazePair{1, 2}, GazePair{3, 4}, GazePair{5, 6},
                            GazeTriple{7, 8, 9}, 10, GazePair{11, 12}, GazeTriple{13, 14, 15}, 16);
}

// The sixteen doubles of the public record, in its order.
std::array<double, 16> doublesOf(const svapi::SVGazeSample& s) {
    // The order must match the wire order, singles between the groups included, because the tests
    // compare by index.
    return {s.pair1[0],   s.pair1[1],   s.pair2[0],   s.pair2[1], s.pair3[0],   s.pair3[1],
            s.triple1[0], s.triple1[1], s.triple1[2], s.single1,  s.pair4[0],   s.pair4[1],
            s.triple2[0], s.triple2[1], s.triple2[2], s.single2};
}

TEST(DataMessages, TheAllAbsentGazeMessageHasItsFixedBytes) {
    const GazeSampleRecord absent(0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  invalid, std::nullopt, std::nullopt, invalid);
    // The singles cannot be absent, so they are given the invalid value itself; the groups are
    // left empty and the encoder has to fill their doubles in.
    const auto bytes = common::encodeGazeSample(absent);
    std::string expected = "00 00 00 00 00 00 00 00 00 00 00 00 00";
    const int groups[] = {2, 2, 2, 3, -1, 2, 3, -1};  // -1: a single value, no presence byte
    for (int g : groups) {
        // A group of 2 adds its presence byte and two doubles, 17 bytes; a -1 adds one double, 8
        // bytes. With the 13 leading bytes the sum is 13 + 6 + 16 * 8 = 147.
        if (g > 0) expected += " 00";
        for (int i = 0; i < (g > 0 ? g : 1); ++i) expected += std::string(" ") + invalidHex;
    }
    EXPECT_EQ(wiretest::toHex(bytes), expected);
    ASSERT_EQ(bytes.size(), 147u);

    const auto decoded = common::decodeGazeSample(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, absent);
    const svapi::SVGazeSample s = common::toSVGazeSample(*decoded);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(doublesOf(s)[i], svapi::SVInvalidValue) << i;
    }
    EXPECT_EQ(s.stamp, 0);
    EXPECT_EQ(s.integer, 0);
}

TEST(DataMessages, GazeFieldsSitAtTheirOffsetsAndMapInWireOrder) {
    const GazeSampleRecord record = distinctRecord();
    const auto bytes = common::encodeGazeSample(record);
    ASSERT_EQ(bytes.size(), 147u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(common::readRaw<std::int64_t>(bytes.data() + 1, bytes.data() + 9), -5);
    EXPECT_EQ(common::readRaw<std::int32_t>(bytes.data() + 9, bytes.data() + 13), 77);
    for (std::size_t p : presenceOffsets) EXPECT_EQ(bytes[p], 1) << p;
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* at = bytes.data() + doubleOffsets[i];
        EXPECT_EQ(common::readRaw<double>(at, at + 8), i + 1.0) << i;
    }
    const auto decoded = common::decodeGazeSample(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, record);
    const svapi::SVGazeSample s = common::toSVGazeSample(*decoded);
    EXPECT_EQ(s.stamp, -5);
    EXPECT_EQ(s.integer, 77);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(doublesOf(s)[i], i + 1.0) << i;
    EXPECT_EQ(s.triple1[0], 7.0);
    EXPECT_EQ(s.triple1[2], 9.0);

    // The encode-only form without the type byte.
    const auto fields = common::encodeGazeSampleFields(record);
    // Dropping the first byte of the full message must leave exactly the fields, 146 bytes, so the
    // two encoders cannot drift apart.
    EXPECT_EQ(fields, std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()));
}

TEST(DataMessages, PresenceNotTheValueDecidesAbsence) {
    auto bytes = common::encodeGazeSample(distinctRecord());
    // The message keeps its length when a group is absent: the decoder still has to step over the
    // 16 bytes at 31 to 46, or pair3 would not read 5 below.
    bytes[30] = 0;  // pair 2 absent, its real doubles still behind it
    const auto absentPair = common::decodeGazeSample(bytes);
    ASSERT_TRUE(absentPair.has_value());
    EXPECT_FALSE(absentPair->pair2.has_value());
    const svapi::SVGazeSample s = common::toSVGazeSample(*absentPair);
    EXPECT_EQ(s.pair2[0], svapi::SVInvalidValue);
    EXPECT_EQ(s.pair2[1], svapi::SVInvalidValue);
    EXPECT_EQ(s.pair1[1], 2.0);
    EXPECT_EQ(s.pair3[0], 5.0);

    // The opposite case: a present pair holding the invalid value stays present in the record.
    GazeSampleRecord presentInvalid = distinctRecord();
    presentInvalid.pair1 = GazePair{invalid, invalid};
    const auto decoded = common::decodeGazeSample(common::encodeGazeSample(presentInvalid));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->pair1.has_value());
    EXPECT_EQ((*decoded->pair1)[0], invalid);
}

TEST(DataMessages, MalformedGazeMessagesAreRefused) {
    const auto good = common::encodeGazeSample(distinctRecord());
    // 146 and 148 lie one byte either side of the valid 147, and 81009 is the length of an eye
    // image. resize cuts the good message or pads it with zeros, so the type byte stays right
    // except in the empty case.
    for (std::size_t size : {std::size_t{0}, std::size_t{9}, std::size_t{146}, std::size_t{148},
                             std::size_t{81009}}) {
        std::vector<std::uint8_t> bytes = good;
        bytes.resize(size, 0);
        EXPECT_FALSE(common::decodeGazeSample(bytes).has_value()) << size;
    }
    // Type 1 belongs to eye images; the length is still right here, so the type byte alone must
    // cause the refusal.
    for (std::uint8_t type : {1, 2, 0xFF}) {
        auto bytes = good;
        bytes[0] = type;
        EXPECT_FALSE(common::decodeGazeSample(bytes).has_value()) << int(type);
    }
    // Presence is strictly 0 or 1; other values are refused, not read as true. Each of the six
    // bytes is spoiled on its own.
    for (std::size_t p : presenceOffsets) {
        for (std::uint8_t bad : {2, 0xFF}) {
            auto bytes = good;
            bytes[p] = bad;
            EXPECT_FALSE(common::decodeGazeSample(bytes).has_value()) << p;
        }
    }
}

TEST(DataMessages, EyeImagesCopyExactlyTheirPayload) {
    svapi::SVEyeImage image;
    // Multiplying by an odd number makes the low byte repeat only every 256 positions, so a copy
    // shifted by a few bytes fails the comparison.
    for (std::size_t i = 0; i < sizeof image.data; ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
    const auto bytes = common::encodeEyeImage(-123456789012345ll, image);
    // One type byte, eight stamp bytes and 81000 image bytes.
    ASSERT_EQ(bytes.size(), 81009u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(common::readRaw<std::int64_t>(bytes.data() + 1, bytes.data() + 9), -123456789012345ll);

    // A destination with guard bytes on both sides.
    std::vector<std::uint8_t> destination(81000 + 32, 0xAB);
    const auto stamp = common::decodeEyeImage(bytes.data(), bytes.data() + bytes.size(),
                                              destination.data() + 16, 81000);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(*stamp, -123456789012345ll);
    EXPECT_EQ(std::memcmp(destination.data() + 16, image.data, 81000), 0);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(destination[i], 0xAB);
        EXPECT_EQ(destination[16 + 81000 + i], 0xAB);
    }

    svapi::SVEyeImage out;
    std::memset(out.data, 0, sizeof out.data);
    EXPECT_EQ(common::decodeEyeImage(bytes, out), std::optional<std::int64_t>(-123456789012345ll));
    EXPECT_EQ(std::memcmp(out.data, image.data, sizeof out.data), 0);
}

TEST(DataMessages, MalformedEyeImagesAreRefusedAndCopyNothing) {
    svapi::SVEyeImage image;
    std::memset(image.data, 0x5A, sizeof image.data);
    const auto good = common::encodeEyeImage(1, image);
    std::vector<std::vector<std::uint8_t>> bad;
    // 147 is the length of a gaze message; 81008 and 81010 miss the valid length by one.
    for (std::size_t size : {std::size_t{0}, std::size_t{9}, std::size_t{147}, std::size_t{81008},
                             std::size_t{81010}}) {
        auto bytes = good;
        bytes.resize(size, 0);
        bad.push_back(bytes);
    }
    for (std::uint8_t type : {0, 2, 0xFF}) {
        auto bytes = good;
        bytes[0] = type;
        bad.push_back(bytes);
    }
    for (const auto& bytes : bad) {
        svapi::SVEyeImage out;
        std::memset(out.data, 0, sizeof out.data);
        EXPECT_FALSE(common::decodeEyeImage(bytes, out).has_value()) << bytes.size();
        // The image is filled with 0x5A and the output with 0, so a copied byte at either end
        // would show.
        EXPECT_EQ(out.data[0], 0);
        EXPECT_EQ(out.data[80999], 0);
    }
}

// An eye image read in two places: the head's image bytes go to the start of
// the destination, and the rest, already there, is left as it is. A message
// size other than an eye image's, a head shorter than the header or longer
// than the message, or the wrong type byte copies nothing.
TEST(DataMessages, AnEyeImageHeadFillsTheStartOfTheImage) {
    svapi::SVEyeImage image;
    for (std::size_t i = 0; i < sizeof image.data; ++i) image.data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto bytes = common::encodeEyeImage(77, image);
    // One real extra byte, so that the 81010-byte head below stays inside its buffer.
    auto longer = bytes;
    longer.push_back(0);
    auto asType = [&bytes](std::uint8_t type) {
        auto copy = bytes;
        copy[0] = type;
        return copy;
    };
    struct Case {
        std::vector<std::uint8_t> message;
        std::size_t head;          // bytes of the message in the head
        std::size_t messageSize;   // as the slot announced it
        bool decoded;
    };
    // A head of 9 holds the header and no image byte, 10 holds one, 256 holds 247, and 81009 is
    // the whole message. In the refused cases only one thing is wrong at a time where possible.
    const Case cases[] = {
        {bytes, 9, 81009, true},
        {bytes, 10, 81009, true},
        {bytes, 256, 81009, true},
        {bytes, 81009, 81009, true},
        {bytes, 8, 81009, false},
        {bytes, 256, 81008, false},
        {bytes, 256, 81010, false},
        {bytes, 256, 256, false},
        {longer, 81010, 81009, false},  // a head longer than the message
        {asType(0), 256, 81009, false},
        {asType(2), 256, 81009, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "head " << c.head << " of " << c.messageSize << ", type "
                                          << static_cast<int>(c.message[0]));
        // The image bytes behind the head are in place already; guards on both sides.
        std::vector<std::uint8_t> destination(16 + 81000 + 16, 0xAB);
        // Both limits prevent unsigned wraparound: a head of 8 counts as 0 image bytes, and a head
        // of 81010 is capped from 81001 to 81000, which leaves nothing to copy in the next line.
        const std::size_t inHead = std::min<std::size_t>(c.head > 9 ? c.head - 9 : 0, 81000);
        std::memcpy(destination.data() + 16 + inHead, image.data + inHead, 81000 - inHead);
        // Taken after the tail is in place, so a refused head is compared with the exact state
        // before the call.
        const std::vector<std::uint8_t> before = destination;
        const auto stamp = common::decodeEyeImageHead(c.message.data(), c.message.data() + c.head,
                                                      c.messageSize, destination.data() + 16, 81000);
        EXPECT_EQ(stamp.has_value(), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(*stamp, 77);
            // Equality over the whole image needs both halves: the head's bytes written at the
            // start and the tail left untouched.
            EXPECT_EQ(std::memcmp(destination.data() + 16, image.data, 81000), 0);
            EXPECT_TRUE(std::equal(destination.begin(), destination.begin() + 16, before.begin()));
            EXPECT_TRUE(std::equal(destination.end() - 16, destination.end(), before.end() - 16));
        } else {
            EXPECT_EQ(destination, before) << "nothing is copied";
        }
    }
}

TEST(DataMessages, HeaderIsTypeAndStamp) {
    // The stamp is little-endian two's complement, so -2 becomes FE followed by seven FF.
    const auto header = common::encodeDataMessageHeader(1, -2);
    EXPECT_EQ(header, hex("01 FE FF FF FF FF FF FF FF"));
    auto withMore = header;
    withMore.push_back(9);
    // Ten bytes are accepted, since the header decoder ignores what follows the ninth; eight are
    // too few and give an empty result.
    const auto decoded = common::decodeDataMessageHeader(withMore.data(), withMore.data() + 10);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->type, 1);
    EXPECT_EQ(decoded->stamp, -2);
    EXPECT_FALSE(common::decodeDataMessageHeader(header.data(), header.data() + 8).has_value());
}

using DataMessagesDeath = ::testing::Test;

// The message itself is well formed and the buffer is larger than needed, so only the size passed,
// 80999, can trigger the failure. The expected text must name both the required and the given
// size.
TEST_F(DataMessagesDeath, AnEyeImageDestinationOfAnotherSizeIsFatal) {
    svapi::SVEyeImage image;
    std::memset(image.data, 0, sizeof image.data);
    const auto bytes = common::encodeEyeImage(1, image);
    std::vector<std::uint8_t> destination(81001);
    EXPECT_FATAL("fatal<.*eye image block in bytes.*given size.*81000.*80999.*>",
                 common::decodeEyeImage(bytes.data(), bytes.data() + bytes.size(),
                                        destination.data(), 80999));
}

}  // namespace
