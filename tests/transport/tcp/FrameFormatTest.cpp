/*
 * Checks the byte format of frames and handshake packets on plain in-memory buffers, with no
 * socket or thread involved. Test data is built as a byte vector, copied into a deque that plays
 * the receive buffer, and given to the parsing functions, which take finished items from its
 * front. The tests keep three outcomes apart: too few bytes so far, a complete item, and bytes
 * that can no longer become valid. What remains in the buffer is checked as well as the result,
 * because the next parse starts there.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "TcpTestSupport.h"
#include "transport/FramedConnection.h"

namespace {

using common::HandshakeResult;
using tcptest::Bytes;
using Buffer = std::deque<std::uint8_t>;

Buffer toBuffer(const Bytes& b) { return Buffer(b.begin(), b.end()); }

TEST(FramePrefix, SizesGetTheirOneOrFiveBytePrefix) {
    // 254 is the largest size that fits the one-byte form, since FF marks the long form. From 255
    // on, FF is followed by the size as four bytes, lowest first: 70000 is 0x00011170, so 70 11 01
    // 00.
    const struct {
        std::uint64_t size;
        Bytes prefix;
    } cases[] = {
        {0, {0x00}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00, 0x00, 0x00}},
        {256, {0xFF, 0x00, 0x01, 0x00, 0x00}},
        {70000, {0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::encodeFramePrefix(c.size), c.prefix) << c.size;
    }
}

TEST(FrameExtraction, TwoFramesInOneChunkComeOutInOrder) {
    Bytes bytes = tcptest::frame({1, 2});
    // 300 bytes need the long prefix, so the second extraction fails if the first one removes too
    // much or too little.
    const Bytes second = tcptest::frame(Bytes(300, 5));
    bytes.insert(bytes.end(), second.begin(), second.end());
    Buffer buffer = toBuffer(bytes);
    EXPECT_EQ(common::extractFrame(buffer), (Bytes{1, 2}));
    EXPECT_EQ(common::extractFrame(buffer), Bytes(300, 5));
    EXPECT_EQ(common::extractFrame(buffer), std::nullopt);
    EXPECT_TRUE(buffer.empty());
}

// 1000 is 0x03E8, so the whole frame is FF E8 03 00 00 plus 1000 bytes, 1005 in all. The parser
// must not read a length from a prefix that is only partly there.
TEST(FrameExtraction, AFiveBytePrefixSplitAcrossChunksWaitsForTheRest) {
    const Bytes whole = tcptest::frame(Bytes(1000, 3));
    Buffer buffer(whole.begin(), whole.begin() + 3);  // FF and two length bytes
    EXPECT_EQ(common::extractFrame(buffer), std::nullopt);
    EXPECT_EQ(buffer.size(), 3u) << "nothing consumed";
    // Now 1004 of the 1005 bytes are present: the length is known, but the payload lacks its last
    // byte.
    buffer.insert(buffer.end(), whole.begin() + 3, whole.end() - 1);
    EXPECT_EQ(common::extractFrame(buffer), std::nullopt);
    buffer.push_back(whole.back());
    EXPECT_EQ(common::extractFrame(buffer), Bytes(1000, 3));
}

// A frame without payload must be told apart from "nothing there": the first call gives an empty
// vector, the second gives nullopt.
TEST(FrameExtraction, AnEmptyFrameIsAFrame) {
    Buffer buffer{0x00};
    const auto frame = common::extractFrame(buffer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->empty());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(common::extractFrame(buffer), std::nullopt);
}

// The length is judged from the prefix alone, before any payload arrives. The bytes 01 00 10 00
// read as 0x00100001, one more than the permitted 1,048,576.
TEST(FrameExtraction, LengthsBeyondTheBoundAreBroken) {
    const struct {
        Bytes prefix;
        common::FrameCheck expected;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, common::FrameCheck::Broken},
        {{0xFF, 0x01, 0x00, 0x10, 0x00}, common::FrameCheck::Broken},      // 1 MiB + 1
        {{0xFF, 0x00, 0x00, 0x10, 0x00}, common::FrameCheck::Incomplete},  // exactly 1 MiB
        {{0xFF, 0x05, 0x00, 0x00, 0x00}, common::FrameCheck::Incomplete},  // a short length in the long form
    };
    for (const auto& c : cases) {
        const Buffer buffer = toBuffer(c.prefix);
        std::uint64_t total = 0;
        EXPECT_EQ(common::checkFrameAt(buffer, 0, &total), c.expected);
    }
    // A broken frame behind a whole one is found, and the whole one stays readable.
    Bytes bytes = tcptest::frame({7});
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Buffer buffer = toBuffer(bytes);
    std::size_t offset = 0;
    EXPECT_TRUE(common::bufferedFrameBroken(buffer, &offset));
    // The whole frame is 01 07, two bytes long, so the broken prefix starts at index 2.
    EXPECT_EQ(offset, 2u);
    EXPECT_EQ(common::extractFrame(buffer), (Bytes{7}));
    EXPECT_EQ(common::extractFrame(buffer), std::nullopt);
}

// The third argument of handshakePacket is the byte count of the values: one 16-bit value takes 2
// bytes, which leaves 10 of the 12 for the header.
TEST(Handshake, HelloIsTwelveBytesWithVersion12AndOneZeroValue) {
    const Bytes hello = common::makeHello();
    EXPECT_EQ(hello, tcptest::handshakePacket(tcptest::magic0(), 12, 2, {0}));
    EXPECT_EQ(hello.size(), 12u);
    Buffer buffer = toBuffer(hello);
    const auto result = common::parseHandshake(buffer);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->values, (std::vector<std::uint16_t>{0}));
    EXPECT_TRUE(buffer.empty());
}

// The version has an upper limit but no lower one, so zero and negative numbers pass too.
TEST(Handshake, VersionsUpTo26Pass) {
    for (std::int32_t version : {26, 12, 0, -1}) {
        Buffer buffer = toBuffer(tcptest::handshakePacket(tcptest::magic0(), version, 2, {0}));
        const auto result = common::parseHandshake(buffer);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->valid) << version;
    }
}

// A bad header gives a result with valid == false, not nullopt, which would mean "wait for more".
// The byte counts fail for being odd (3), negative (-2) or too large (66 and up).
TEST(Handshake, InvalidHeadersConsumeNothing) {
    const Bytes cases[] = {
        tcptest::handshakePacket(static_cast<std::uint8_t>(tcptest::magic0() ^ 1), 12, 2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 27, 2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 3, {0, 0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, -2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 66, {}),      // above the bound: no waiting
        tcptest::handshakePacket(tcptest::magic0(), 12, 0x7FFFFFFE, {}),
    };
    for (const Bytes& packet : cases) {
        Buffer buffer = toBuffer(packet);
        const auto result = common::parseHandshake(buffer);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->valid);
        EXPECT_TRUE(result->values.empty());
        EXPECT_EQ(buffer.size(), packet.size());
    }
}

// Here the header is acceptable and the values are wrong: two of them, a nonzero one, or none. The
// packet is removed before it is rejected, and the extra 0x42 shows that the removal stops exactly
// at its end.
TEST(Handshake, WrongValuesAreConsumedAndInvalid) {
    const Bytes cases[] = {
        tcptest::handshakePacket(tcptest::magic0(), 12, 4, {0, 0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 2, {1}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 0, {}),
    };
    for (const Bytes& packet : cases) {
        Buffer buffer = toBuffer(packet);
        buffer.push_back(0x42);
        const auto result = common::parseHandshake(buffer);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->valid);
        EXPECT_EQ(buffer, (Buffer{0x42}));
    }
}

TEST(Handshake, APacketInTwoChunksCompletesOnTheSecond) {
    const Bytes hello = common::makeHello();
    Buffer buffer(hello.begin(), hello.begin() + 7);
    EXPECT_EQ(common::parseHandshake(buffer), std::nullopt);
    buffer.insert(buffer.end(), hello.begin() + 7, hello.begin() + 11);
    EXPECT_EQ(common::parseHandshake(buffer), std::nullopt) << "header there, value not";
    // The header could already be read at 11 bytes, yet it must stay in the buffer, since the next
    // call parses the packet from its start again.
    EXPECT_EQ(buffer.size(), 11u);
    buffer.push_back(hello.back());
    const auto result = common::parseHandshake(buffer);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->valid);
}

}  // namespace
