/*
 * Checks the fixed 66-byte server message for peers of protocol version 12 or below and its
 * conversion to and from the version 13 message. Codes are translated by tables that aren't exact
 * inverses, and the device and screen parts are flattened into plain fields. One test sends a
 * current message through the whole chain, from the current encoder with version 12 to the legacy
 * decoder. Codes without a legacy form and versions above 12 are fatal, as they are errors of the
 * calling program, while bytes of a wrong length give an empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ServerMessageTestSupport.h"
#include "WireTestSupport.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/LegacyServerMessage.h"
#include "protocol/ServerMessage.h"

namespace {

using common::LegacyServerMessage;
using common::ServerMessageCodeV13;
using common::ServerMessageV13;
using wiretest::hex;

// The code is a plain integer cast to the enum, so the tests can also pass numbers the tables
// don't know, such as 40 or -1. The width and its millimetres vary because the resolution is
// computed from them.
ServerMessageV13 v13With(std::int32_t code, std::int32_t width, double widthMm) {
    ServerMessageV13 m(static_cast<ServerMessageCodeV13>(code));
    common::DeviceConfigPartV13 device;
    device.value = 77;
    device.values8 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    m.deviceConfig = device;
    common::ScreenConfigPartV13 screen;
    screen.width = width;
    screen.height = 1080;
    screen.widthMm = widthMm;
    screen.heightMm = 285.75;
    m.screenConfig = screen;
    return m;
}

// The fields differ from each other, and the bytes of value do too, so a wrong offset or byte
// order can't go unseen.
LegacyServerMessage sampleLegacy(std::int32_t code) {
    LegacyServerMessage m(code);
    m.value = 0x0102030405060708ull;
    m.values8 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    m.screenIndex = 3;
    m.width = 1280;
    m.height = 1024;
    m.widthMm = 338.5;
    m.heightMm = 270.5;
    m.horizontalResolution = 96.5;
    m.verticalResolution = 95.5;
    return m;
}

TEST(LegacyServerMessage, EncodesTheFixedRecordAtItsOffsets) {
    // The sum is 4 for the code, 8 for value, 10 for the small values, 3 * 4 for index, width and
    // height, and 4 * 8 for the doubles: 66 bytes, with the first double at 34.
    const auto bytes = common::encodeLegacyServerMessage(sampleLegacy(13), 12);
    ASSERT_EQ(bytes.size(), 66u);
    // In the expected text 1280 is 0x0500 and stands as 00 05 00 00, and 1024 is 0x0400 and stands
    // as 00 04 00 00.
    EXPECT_EQ(wiretest::toHex(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 34)),
              "0D 00 00 00 08 07 06 05 04 03 02 01 0A 14 1E 28 32 3C 46 50 5A 64 "
              "03 00 00 00 00 05 00 00 00 04 00 00");
    const std::uint8_t* p = bytes.data();
    EXPECT_EQ(common::readRaw<double>(p + 34, p + 42), 338.5);
    EXPECT_EQ(common::readRaw<double>(p + 42, p + 50), 270.5);
    EXPECT_EQ(common::readRaw<double>(p + 50, p + 58), 96.5);
    EXPECT_EQ(common::readRaw<double>(p + 58, p + 66), 95.5);
    // Every encoded record is 66 bytes, whatever it holds.
    EXPECT_EQ(common::encodeLegacyServerMessage(LegacyServerMessage(0), 0).size(), 66u);
}

TEST(LegacyServerMessage, DecodesByLength) {
    const auto full = common::encodeLegacyServerMessage(sampleLegacy(14), 12);
    struct Case {
        std::size_t size;
        bool accepted;
    };
    // A record needs its full 66 bytes, and a longer message is accepted with the rest ignored.
    // Length 4 isn't in this list because it is valid with another meaning, tested below; its
    // neighbours 3 and 5 are refused.
    for (const Case& c : {Case{0, false}, Case{3, false}, Case{5, false}, Case{65, false},
                          Case{66, true}, Case{70, true}}) {
        std::vector<std::uint8_t> bytes = full;
        bytes.resize(c.size, 0xEE);
        const auto m = common::decodeLegacyServerMessage(bytes, 12);
        EXPECT_EQ(m.has_value(), c.accepted) << c.size;
        if (m) {
            EXPECT_EQ(*m, sampleLegacy(14)) << c.size;  // from the first 66 bytes
        }
    }
    // Four bytes are the code alone, with every default.
    const auto bare = common::decodeLegacyServerMessage(hex("0C 00 00 00"), 10);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, LegacyServerMessage(12));
    // The default index is -1, unlike the 0 that a conversion from version 13 writes.
    EXPECT_EQ(bare->screenIndex, -1);
    EXPECT_TRUE(common::isNotificationCode(*bare));
    EXPECT_FALSE(common::isNotificationCode(LegacyServerMessage(11)));
}

TEST(LegacyServerMessage, CodeConversionsFollowTheirTables) {
    struct To {
        std::int32_t v13;
        std::int32_t legacy;
    };
    // Codes 3 to 7 move up by one, while 0 to 2, 9, 10, 12, 13 and 16 keep their number. Codes 11
    // and 20 become 0, and numbers without an entry, such as 40 or -1, become 1. Code 8 is left
    // out because it is fatal, as the last test shows.
    for (const To& c : {To{0, 0}, To{1, 1}, To{2, 2}, To{3, 4}, To{4, 5}, To{5, 6}, To{6, 7},
                        To{7, 8}, To{9, 9}, To{10, 10}, To{11, 0}, To{12, 12}, To{13, 13},
                        To{16, 16}, To{20, 0}, To{21, 1}, To{24, 1}, To{40, 1}, To{-1, 1}}) {
        const LegacyServerMessage m =
            common::toLegacyServerMessage(ServerMessageV13(static_cast<ServerMessageCodeV13>(c.v13)));
        EXPECT_EQ(m.code, c.legacy) << c.v13;
    }
    struct From {
        std::int32_t legacy;
        std::int32_t v13;
    };
    // The way back moves codes down by one, as 4 to 3 and 8 to 7. Legacy 3, which the way out
    // doesn't produce in these cases, becomes 1 like other unknown numbers, so a peer's bad code
    // isn't fatal here.
    for (const From& c : {From{0, 0}, From{1, 1}, From{2, 2}, From{3, 1}, From{4, 3}, From{5, 4},
                          From{8, 7}, From{9, 9}, From{10, 10}, From{11, 1}, From{12, 12},
                          From{16, 16}, From{17, 1}, From{-5, 1}}) {
        const ServerMessageV13 m = common::fromLegacyServerMessage(LegacyServerMessage(c.legacy));
        EXPECT_EQ(static_cast<std::int32_t>(m.code), c.v13) << c.legacy;
    }
}

TEST(LegacyServerMessage, ConversionsCarryDeviceAndScreenFields) {
    // 1920 pixels over 508 mm and 1080 over 285.75 mm are exactly 96 dots per inch.
    const LegacyServerMessage legacy = common::toLegacyServerMessage(v13With(11, 1920, 508.0));
    EXPECT_EQ(legacy.code, 0);
    EXPECT_EQ(legacy.value, 77u);
    EXPECT_EQ(legacy.values8[9], 10);
    EXPECT_EQ(legacy.screenIndex, 0);
    EXPECT_EQ(legacy.width, 1920);
    EXPECT_EQ(legacy.widthMm, 508.0);
    // The resolution is pixels / millimetres * 25.4, so 1920 / 508 * 25.4 = 96.
    EXPECT_EQ(legacy.horizontalResolution, 96.0);
    EXPECT_EQ(legacy.verticalResolution, 96.0);

    const ServerMessageV13 back = common::fromLegacyServerMessage(legacy);
    // Code 11 went out as 0 and comes back as 0: the original code is lost on a round trip.
    EXPECT_EQ(static_cast<std::int32_t>(back.code), 0);
    ASSERT_TRUE(back.deviceConfig.has_value());
    ASSERT_TRUE(back.screenConfig.has_value());
    EXPECT_EQ(back.deviceConfig->values8, legacy.values8);
    EXPECT_EQ(back.screenConfig->width, 1920);
    EXPECT_EQ(back.screenConfig->heightMm, 285.75);
    // Index 0 is written with three digits. The width is a minimum, as the long negative index
    // further down shows.
    EXPECT_STREQ(back.screenConfig->screenId.data(), "DISPLAY000");

    // Without the parts: zeros, and still screen index 0.
    const LegacyServerMessage bare = common::toLegacyServerMessage(ServerMessageV13(ServerMessageCodeV13{14}));
    // The expected message is built in a lambda called on the spot, because the index has to be
    // changed from its default of -1 to 0 after construction.
    EXPECT_EQ(bare, [] {
        LegacyServerMessage m(14);
        m.screenIndex = 0;
        return m;
    }());

    // A millimetre size of 0 is not guarded: the peer gets an infinity or NaN.
    const LegacyServerMessage zero = common::toLegacyServerMessage(v13With(13, 1920, 0.0));
    // 1920 / 0.0 is infinite and 0 / 0.0 is NaN. NaN is unequal to itself, so an EXPECT_EQ
    // couldn't test for it.
    EXPECT_TRUE(std::isinf(zero.horizontalResolution));
    const LegacyServerMessage nan = common::toLegacyServerMessage(v13With(13, 0, 0.0));
    EXPECT_TRUE(std::isnan(nan.horizontalResolution));

    // The screen id of a decoded index: the text is cut to fit with its NUL.
    LegacyServerMessage negative(12);
    // The lowest 32-bit integer is written as a difference because 2147483648 doesn't fit an int.
    // It gives the longest number an index can have, 11 characters with the sign.
    negative.screenIndex = -2147483647 - 1;
    const ServerMessageV13 fromNegative = common::fromLegacyServerMessage(negative);
    EXPECT_STREQ(fromNegative.screenConfig->screenId.data(), "DISPLAY-2147483648");
}

TEST(LegacyServerMessage, CurrentMessagesReachLegacyPeersThroughEveryStep) {
    // Version 12 makes the current encoder step the message down to the legacy record, so the
    // bytes are read with the legacy decoder.
    const auto bytes = common::encodeServerMessage(wiretest::fullMessage(11), 12);
    const auto decoded = common::decodeLegacyServerMessage(bytes, 12);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->code, 0);
    EXPECT_EQ(decoded->value, 0x1122334455667788ull);
    const std::array<std::uint8_t, 10> narrowed{0, 255, 0, 1, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(decoded->values8, narrowed);
    EXPECT_EQ(decoded->screenIndex, 0);
    EXPECT_EQ(decoded->width, 1920);
    // The negative height arrives unchanged: no step on the way checks or corrects its range.
    EXPECT_EQ(decoded->height, -1080);
    // The comparison is exact, so the expected value is computed in the order of division first,
    // then multiplication; another order could round differently.
    EXPECT_EQ(decoded->horizontalResolution, 1920 / 531.5 * 25.4);
}

using LegacyServerMessageDeath = ::testing::Test;

TEST_F(LegacyServerMessageDeath, ProducerAndCallerRulesAreFatal) {
    // These known codes have no legacy counterpart and must not be sent to an old peer. Unlike the
    // unknown numbers above, they aren't turned into 1 but stop the program.
    for (std::int32_t code : {8, 17, 18, 19, 22, 23}) {
        EXPECT_FATAL("fatal<.*lost code.*>",
                     common::toLegacyServerMessage(ServerMessageV13(static_cast<ServerMessageCodeV13>(code))))
            << code;
    }
    // Through the whole step-down: a target notification has no legacy form.
    EXPECT_FATAL("fatal<.*lost code.*>", common::encodeServerMessage(wiretest::fullMessage(17), 12));
    EXPECT_FATAL("fatal<.*version 12 or below.*>",
                 common::encodeLegacyServerMessage(LegacyServerMessage(0), 13));
    // The four bytes would be a good bare code, so it is the version alone that is refused.
    // Version 13 is the first one above the limit.
    EXPECT_FATAL("fatal<.*version 12 or below.*>",
                 common::decodeLegacyServerMessage(hex("00 00 00 00"), 13));
}

}  // namespace
