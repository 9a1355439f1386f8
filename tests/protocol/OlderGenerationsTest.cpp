/*
 * Checks how server messages are rewritten for older clients and read back. A current message is
 * converted to the V18 type and from there to the V13 type, so whatever the first step drops or
 * changes also reaches the second. encodeServerMessage picks the layout from the peer version: the
 * cases here show 25 and 26 getting the current one, 18 to 24 V18, 13 to 17 V13, and 12 the legacy
 * one. Bad bytes make the decoders return an empty optional, while misuse by the calling program
 * ends on the fatal path, so those checks run as death tests. Sizes and offsets are literal
 * numbers and must be edited along with a layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ServerMessageTestSupport.h"
#include "WireTestSupport.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/LegacyServerMessage.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessageV13.h"
#include "protocol/ServerMessageV18.h"

namespace {

using common::ServerMessage;
using common::ServerMessageCode;
using common::ServerMessageCodeV13;
using common::ServerMessageCodeV18;
using common::ServerMessageV13;
using common::ServerMessageV18;
using wiretest::fullMessage;
using wiretest::hex;

// The texts are 2 and 1 bytes long, and the fixed offsets used further down (31, 42) depend on
// that. Code 11 is the reply that carries a screen part after the device part, so it gets both;
// other codes get the device part alone.
ServerMessage deviceMessage(std::int32_t code) {
    ServerMessage m(static_cast<ServerMessageCode>(code));
    m.deviceConfig = wiretest::sampleDevice("ab", "c");
    if (code == 11) m.screenConfig = wiretest::sampleScreen();
    return m;
}

// The code is the first four bytes in each layout, which lets one helper serve all peers. It
// doesn't check the length, so the vector must hold at least four bytes.
std::int32_t codeOf(const std::vector<std::uint8_t>& bytes) {
    return common::readRaw<std::int32_t>(bytes.data(), bytes.data() + 4);
}

TEST(OlderGenerations, SixteenBitDeviceValuesNarrowToEightBits) {
    // 16-bit 300, 255, 0, 1, 256 and 8-bit 1..5.
    const ServerMessageV18 v18 = common::toServerMessageV18(deviceMessage(13));
    ASSERT_TRUE(v18.deviceConfig.has_value());
    // The five 16-bit values come first, then the five 8-bit ones. A value that doesn't fit in
    // eight bits becomes 0: 300 turns into 0, not 44 (its low byte) and not 255 (the nearest
    // limit), and 256 turns into 0 as well, while 255 still fits.
    const std::array<std::uint8_t, 10> expected{0, 255, 0, 1, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(v18.deviceConfig->values8, expected);
    // Texts and flag are carried into the older layout, which has room for them.
    EXPECT_EQ(v18.deviceConfig->firstText, "ab");
    EXPECT_EQ(v18.deviceConfig->secondText, "c");
    EXPECT_TRUE(v18.deviceConfig->flag);
    EXPECT_EQ(v18.deviceConfig->value, 0x1122334455667788ull);

    // V13 is reached through V18, so the values are already narrow here and must pass through
    // unchanged.
    const ServerMessageV13 v13 = common::toServerMessageV13(v18);
    EXPECT_EQ(v13.deviceConfig->values8, expected);
    EXPECT_EQ(v13.deviceConfig->value, 0x1122334455667788ull);
}

TEST(OlderGenerations, EachPeerVersionGetsItsOwnLayout) {
    // Code 13, the 64-bit value with its low byte first, a 64-bit count of 2 and "ab", a count of
    // 1 and "c", the flag, then the ten 8-bit values: 4 + 8 + 8 + 2 + 8 + 1 + 1 + 10 = 42 bytes.
    const std::string device18 =
        "0D 00 00 00 88 77 66 55 44 33 22 11 02 00 00 00 00 00 00 00 61 62 "
        "01 00 00 00 00 00 00 00 63 01 00 FF 00 01 00 01 02 03 04 05";
    // The same message without counts, texts and flag: 4 + 8 + 10 = 22 bytes.
    const std::string device13 = "0D 00 00 00 88 77 66 55 44 33 22 11 00 FF 00 01 00 01 02 03 04 05";
    // The code put in and the code on the wire are separate fields because a code that the peer's
    // generation lacks is replaced. An empty hexPrefix means that only size and code are compared;
    // when it is set, it must equal the whole message, not just its start.
    struct Case {
        int peer;
        std::int32_t code;
        std::size_t size;
        std::int32_t wireCode;
        std::string hexPrefix;
    };
    // Versions on both sides of each layout change are listed: 25 and 24, 18 and 17, 13 and 12.
    // The screen part adds 56 bytes to code 11, so 47, 42 and 22 become 103, 98 and 78. Legacy
    // messages are 66 bytes whatever the code. Unknown codes such as 40 and -3 go out as code 1.
    const Case cases[] = {
        {26, 13, 47, 13, ""},       {25, 13, 47, 13, ""},
        {24, 13, 42, 13, device18}, {20, 13, 42, 13, device18},
        {18, 13, 42, 13, device18}, {17, 13, 22, 13, device13},
        {15, 13, 22, 13, device13}, {13, 13, 22, 13, device13},
        {12, 13, 66, 13, ""},
        {26, 11, 103, 11, ""},      {24, 11, 98, 11, ""},
        {20, 11, 98, 11, ""},       {15, 11, 78, 11, ""},
        {12, 11, 66, 0, ""},  // connect accepted is legacy code 0
        {26, 24, 44, 24, ""},       {20, 24, 44, 24, ""}, {18, 24, 44, 24, ""},
        {20, 1, 4, 1, ""},          {20, 40, 4, 1, ""},   {20, -3, 4, 1, ""},
        {15, 40, 4, 1, ""},         {12, 40, 66, 1, ""},
        {15, 22, 388, 22, ""},      {15, 18, 30, 18, ""},
    };
    for (const Case& c : cases) {
        ServerMessage m = fullMessage(c.code);
        // Replaces the device part of the full message, because the expected sizes and bytes are
        // worked out for texts of 2 and 1 bytes.
        m.deviceConfig = wiretest::sampleDevice("ab", "c");
        const auto bytes = common::encodeServerMessage(m, c.peer);
        EXPECT_EQ(bytes.size(), c.size) << "code " << c.code << " peer " << c.peer;
        EXPECT_EQ(codeOf(bytes), c.wireCode) << "code " << c.code << " peer " << c.peer;
        if (!c.hexPrefix.empty()) {
            EXPECT_EQ(wiretest::toHex(bytes), c.hexPrefix) << "peer " << c.peer;
        }
    }
    // Code 11 for version 18: the device part, then the screen part at 39 + t1 + t2.
    const auto reply = common::encodeServerMessage(deviceMessage(11), 20);
    // A screen notification is its code followed by the screen part, so skipping 4 bytes gives a
    // reference for that part. It is encoded for version 26, which also shows that the screen
    // bytes are the same in the current, V18 and V13 layouts.
    const auto screen = common::encodeServerMessage(fullMessage(16), 26);
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 42, reply.end()),
              std::vector<std::uint8_t>(screen.begin() + 4, screen.end()));
    // And for version 13 at 22.
    const auto reply13 = common::encodeServerMessage(deviceMessage(11), 15);
    EXPECT_EQ(std::vector<std::uint8_t>(reply13.begin() + 22, reply13.end()),
              std::vector<std::uint8_t>(screen.begin() + 4, screen.end()));
}

// The V18 device message has 39 fixed bytes, so 53 text bytes give 92; with the 56 bytes of the
// screen part the reply comes to 148. The death test below goes one byte further and is refused.
TEST(OlderGenerations, V18MaximaLeaveFiftyThreeTextBytes) {
    ServerMessageV18 reply(ServerMessageCodeV18::ConnectAccepted);
    common::DeviceConfigPartV18 device;
    device.firstText = std::string(30, 'a');
    device.secondText = std::string(23, 'b');
    reply.deviceConfig = device;
    reply.screenConfig = common::convertPart<common::GenerationV18>(wiretest::sampleScreen());
    EXPECT_EQ(common::encodeServerMessageV18(reply, 20).size(), 148u);
    ServerMessageV18 notification(ServerMessageCodeV18::DeviceConfig);
    notification.deviceConfig = device;
    EXPECT_EQ(common::encodeServerMessageV18(notification, 24).size(), 92u);
}

// All three conversions start from the same number in a row, each reading it as a code of its own
// source type; the results aren't chained.
TEST(OlderGenerations, CodeConversionsFollowTheirTables) {
    struct Case {
        std::int32_t from;
        std::int32_t toV18;    // from the current generation
        std::int32_t toV13;    // from V18; -100: no counterpart
        std::int32_t fromV13;  // from V13 back to V18
    };
    // A code unknown to the target becomes 1, negative numbers and the smallest integer included.
    // Codes 24 and 25 differ by direction: V18 to V13 ends on the fatal path, so -100 makes the
    // loop skip that call, while V13 to V18 gives 1.
    const Case cases[] = {
        {0, 0, 0, 0},     {1, 1, 1, 1},     {2, 2, 2, 2},     {11, 11, 11, 11},
        {13, 13, 13, 13}, {22, 22, 22, 22}, {23, 23, 23, 23}, {24, 24, -100, 1},
        {25, 25, -100, 1}, {26, 1, 1, 1},   {40, 1, 1, 1},    {-1, 1, 1, 1},
        {std::numeric_limits<std::int32_t>::min(), 1, 1, 1},
    };
    for (const Case& c : cases) {
        const ServerMessageV18 v18 =
            common::toServerMessageV18(ServerMessage(static_cast<ServerMessageCode>(c.from)));
        EXPECT_EQ(static_cast<std::int32_t>(v18.code), c.toV18) << c.from;
        if (c.toV13 != -100) {
            const ServerMessageV13 v13 =
                common::toServerMessageV13(ServerMessageV18(static_cast<ServerMessageCodeV18>(c.from)));
            EXPECT_EQ(static_cast<std::int32_t>(v13.code), c.toV13) << c.from;
        }
        const ServerMessageV18 back =
            common::fromServerMessageV13(ServerMessageV13(static_cast<ServerMessageCodeV13>(c.from)));
        EXPECT_EQ(static_cast<std::int32_t>(back.code), c.fromV13) << c.from;
    }
    // The table only samples the range; this loop shows that there is no gap between 2 and 23.
    for (std::int32_t code = 2; code <= 23; ++code) {
        const auto v18 = common::toServerMessageV18(ServerMessage(static_cast<ServerMessageCode>(code)));
        EXPECT_EQ(static_cast<std::int32_t>(v18.code), code);
    }
}

// Follows one message with its parts set from current to V18 to V13 and back to V18. Negative and
// 64-bit values are used so that a lost sign or a cut to 32 bits would show.
TEST(OlderGenerations, PartsSurviveTheConversionsMemberByMember) {
    const ServerMessage full = fullMessage(11);
    const ServerMessageV18 v18 = common::toServerMessageV18(full);
    EXPECT_EQ(v18.screenConfig->screenId, full.screenConfig->screenId);
    EXPECT_EQ(v18.screenConfig->height, -1080);
    EXPECT_EQ(v18.targetPosition->y, -540.25);
    EXPECT_TRUE(v18.targetFlags->firstFlag);
    EXPECT_EQ(v18.targetDuration->duration, -1234567890123ll);
    EXPECT_EQ(v18.validation->entries, full.validation->entries);
    EXPECT_EQ(v18.gazeEvent->stamp2, -(1ll << 41));

    // The gaze part is still set in this copy. Whether the V13 conversion accepts a message
    // depends on its code, and with a code other than 24 or 25 the gaze part is simply not carried
    // over.
    ServerMessageV18 noGaze = v18;
    noGaze.code = ServerMessageCodeV18::ConnectAccepted;
    const ServerMessageV13 v13 = common::toServerMessageV13(noGaze);
    EXPECT_EQ(v13.validation->entries, full.validation->entries);
    EXPECT_EQ(v13.targetDuration->duration, -1234567890123ll);

    const ServerMessageV18 back = common::fromServerMessageV13(v13);
    // V13 has no place for the texts and the flag, so on the way back they take empty and false
    // values. The device part itself must still be present, with its ten values intact.
    ASSERT_TRUE(back.deviceConfig.has_value());
    EXPECT_EQ(back.deviceConfig->firstText, "");
    EXPECT_EQ(back.deviceConfig->secondText, "");
    EXPECT_FALSE(back.deviceConfig->flag);
    EXPECT_EQ(back.deviceConfig->values8, v13.deviceConfig->values8);
    EXPECT_FALSE(back.gazeEvent.has_value());
    EXPECT_EQ(back.screenConfig->screenId, full.screenConfig->screenId);

    // An absent part stays absent.
    const ServerMessageV18 bare = common::toServerMessageV18(ServerMessage(ServerMessageCode{11}));
    EXPECT_FALSE(bare.deviceConfig.has_value());
    EXPECT_FALSE(bare.screenConfig.has_value());
}

TEST(OlderGenerations, DecodersRoundTripEveryCode) {
    for (std::int32_t code = -1; code <= 26; ++code) {
        ServerMessage m = fullMessage(code);
        // The message is cut down to what its code carries before it is encoded. Parts that never
        // reach the wire would be missing after decoding, and the comparison of whole messages
        // would fail.
        const ServerMessageV18 v18 = common::toServerMessageV18(wiretest::carriedOnly(m));
        const auto bytes18 = common::encodeServerMessageV18(v18, 24);
        const auto decoded18 = common::decodeServerMessageV18(bytes18, 24);
        ASSERT_TRUE(decoded18.has_value()) << code;
        EXPECT_EQ(*decoded18, v18) << code;
        // Any version from 18 up reads this layout.
        EXPECT_EQ(common::decodeServerMessageV18(bytes18, 26), decoded18) << code;

        // These two codes have no V13 counterpart, and converting them would end the test process.
        if (code == 24 || code == 25) continue;
        const ServerMessageV13 v13 = common::toServerMessageV13(v18);
        const auto bytes13 = common::encodeServerMessageV13(v13, 15);
        const auto decoded13 = common::decodeServerMessageV13(bytes13, 15);
        ASSERT_TRUE(decoded13.has_value()) << code;
        EXPECT_EQ(*decoded13, v13) << code;
    }
    // The border lies between 11 and 12. Negative codes are not notifications, and 30 shows that
    // codes above the known ones still count as such.
    EXPECT_TRUE(common::isNotificationCode(ServerMessageV18(ServerMessageCodeV18{12})));
    EXPECT_FALSE(common::isNotificationCode(ServerMessageV18(ServerMessageCodeV18{11})));
    EXPECT_TRUE(common::isNotificationCode(ServerMessageV13(ServerMessageCodeV13{30})));
    EXPECT_FALSE(common::isNotificationCode(ServerMessageV13(ServerMessageCodeV13{-1})));
}

// The V13 decoder keeps 24 as it stands and ignores the five bytes after it, so the result equals
// a message built from the code alone. Conversion to V18 is a separate step, and there the code
// becomes 1.
TEST(OlderGenerations, V13GazeCodesAreTheCodeAlone) {
    const auto m = common::decodeServerMessageV13(hex("18 00 00 00 01 02 03 04 05"), 15);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, ServerMessageV13(ServerMessageCodeV13{24}));
    EXPECT_EQ(common::encodeServerMessageV13(ServerMessageV13(ServerMessageCodeV13{25}), 15),
              hex("19 00 00 00"));
}

TEST(OlderGenerations, MalformedOlderMessagesAreRefused) {
    // These codes carry data after the code, so each shorter prefix, from empty up to one byte
    // missing, must be refused. Codes without data would pass at four bytes.
    for (std::int32_t code : {11, 13, 16, 17, 18, 19, 22, 24, 25}) {
        const ServerMessageV18 v18 = common::toServerMessageV18(fullMessage(code));
        const auto bytes = common::encodeServerMessageV18(v18, 20);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
            EXPECT_FALSE(common::decodeServerMessageV18(cut, 20).has_value()) << code << " " << n;
        }
        if (code == 24 || code == 25) continue;
        const auto bytes13 = common::encodeServerMessageV13(common::toServerMessageV13(v18), 15);
        for (std::size_t n = 0; n < bytes13.size(); ++n) {
            const std::vector<std::uint8_t> cut(bytes13.begin(), bytes13.begin() + n);
            EXPECT_FALSE(common::decodeServerMessageV13(cut, 15).has_value()) << code << " " << n;
        }
    }
    // V18 flag byte and text counts.
    auto device = common::encodeServerMessage(deviceMessage(13), 20);
    device[31] = 2;  // the flag after texts of 2 and 1 bytes
    EXPECT_FALSE(common::decodeServerMessageV18(device, 20).has_value());
    // Bytes 12 to 19 hold the count of the first text. The message is 98 bytes long, so 100 runs
    // past its end; the largest 64-bit count would wrap round if it were simply added to an
    // offset, as 20 plus that count gives 19.
    for (std::uint64_t count : {std::uint64_t{100}, std::numeric_limits<std::uint64_t>::max()}) {
        auto bytes = common::encodeServerMessage(deviceMessage(11), 20);
        common::writeRaw<std::uint64_t>(bytes.data() + 12, bytes.data() + 20, count);
        EXPECT_FALSE(common::decodeServerMessageV18(bytes, 20).has_value()) << count;
    }
    // Target flags in both generations.
    for (int version : {15, 20}) {
        auto hidden = common::encodeServerMessage(fullMessage(19), version);
        // Byte 5 is the second one after the four-byte code. As with the device flag above, a
        // value that is neither 0 nor 1 is refused.
        hidden[5] = 0xFF;
        EXPECT_FALSE(common::decodeServerMessageV18(hidden, 20).has_value());
        EXPECT_FALSE(common::decodeServerMessageV13(hidden, 15).has_value());
    }
}

using OlderGenerationsDeath = ::testing::Test;

// A device message the current encoder accepts (up to 56 text bytes) reaches
// every older peer: the version-18 layout has room for 53 text bytes, so texts
// above that are left out there, as the conversion into that layout would
// leave them; the older layouts carry no texts at all.
TEST_F(OlderGenerationsDeath, DeviceTextsTheCurrentEncoderAcceptsReachEveryOlderPeer) {
    struct Case {
        std::size_t first;
        std::size_t second;
    };
    // The sums are 52, 53, 53, 54, 54, 56 and 56, so the first three fit into V18 and the other
    // four don't. Uneven splits show that the sum counts, not the length of either text.
    const Case cases[] = {{26, 26}, {0, 53}, {30, 23}, {30, 24}, {54, 0}, {0, 56}, {28, 28}};
    constexpr std::size_t v18TextRoom = 53;
    for (const Case& c : cases) {
        for (std::int32_t code : {11, 13}) {
            ServerMessage m = deviceMessage(code);
            m.deviceConfig->firstText = std::string(c.first, 'f');
            m.deviceConfig->secondText = std::string(c.second, 's');
            const std::size_t texts = c.first + c.second;
            // Confirms the premise for version 25: the current layout needs 44 bytes plus texts
            // for code 13 and 100 plus texts for code 11, and 56 text bytes give the limits 100
            // and 156.
            ASSERT_LE(common::encodeServerMessage(m, 25).size(), code == 11 ? 156u : 100u);
            for (int peer : {24, 20, 18, 17, 13, 12}) {
                const std::string label = "code " + std::to_string(code) + " texts " +
                                          std::to_string(c.first) + "+" +
                                          std::to_string(c.second) + " peer " +
                                          std::to_string(peer);
                // The first call runs in a child process, which reaches exit code 0 only if
                // encoding returns. If it took the fatal path, this assertion would fail with its
                // label instead of the whole test program ending. The call is then repeated here
                // to get the bytes.
                ASSERT_EXIT(
                    {
                        wiretest::installPrintingHandler();
                        (void)common::encodeServerMessage(m, peer);
                        std::exit(0);
                    },
                    ::testing::ExitedWithCode(0), "")
                    << label;
                const auto bytes = common::encodeServerMessage(m, peer);
                if (peer >= 18) {
                    const bool carried = texts <= v18TextRoom;
                    // The texts are dropped together, not shortened: 30 + 24 leaves both empty,
                    // and the message is 39 bytes because the two counts stay, holding zero. Value
                    // and flag are still sent.
                    EXPECT_EQ(bytes.size(), (code == 11 ? 95u : 39u) + (carried ? texts : 0))
                        << label;
                    const auto read = common::decodeServerMessageV18(bytes, peer);
                    ASSERT_TRUE(read.has_value()) << label;
                    EXPECT_EQ(read->deviceConfig->firstText, carried ? m.deviceConfig->firstText : "")
                        << label;
                    EXPECT_EQ(read->deviceConfig->secondText,
                              carried ? m.deviceConfig->secondText : "")
                        << label;
                    EXPECT_TRUE(read->deviceConfig->flag) << label;
                    EXPECT_EQ(read->deviceConfig->value, m.deviceConfig->value) << label;
                    EXPECT_EQ(read->screenConfig.has_value(), code == 11) << label;
                } else if (peer >= 13) {
                    EXPECT_EQ(bytes.size(), code == 11 ? 78u : 22u) << label;
                    const auto read = common::decodeServerMessageV13(bytes, peer);
                    ASSERT_TRUE(read.has_value()) << label;
                    EXPECT_EQ(read->deviceConfig->value, m.deviceConfig->value) << label;
                    EXPECT_EQ(read->screenConfig.has_value(), code == 11) << label;
                } else {
                    const auto read = common::decodeLegacyServerMessage(bytes, peer);
                    ASSERT_TRUE(read.has_value()) << label;
                    // The legacy form has one record for both codes: the connect reply becomes
                    // code 0 and includes the screen width, while a device message keeps 13 and
                    // leaves the width at 0.
                    EXPECT_EQ(read->code, code == 11 ? 0 : 13) << label;
                    EXPECT_EQ(read->value, m.deviceConfig->value) << label;
                    EXPECT_EQ(read->width, code == 11 ? 1920 : 0) << label;
                }
            }
        }
    }
}

TEST_F(OlderGenerationsDeath, ProducerRulesEndOnTheFatalPath) {
    // One text byte more than the V18 maxima.
    ServerMessageV18 reply(ServerMessageCodeV18::ConnectAccepted);
    common::DeviceConfigPartV18 device;
    device.firstText = std::string(31, 'a');
    device.secondText = std::string(23, 'b');
    reply.deviceConfig = device;
    // Default values will do, since the screen part has a fixed size: 39 + 54 + 56 = 149, one more
    // than the 148 allowed.
    reply.screenConfig = common::ScreenConfigPartV18{};
    EXPECT_FATAL("fatal<.*too big.*>", common::encodeServerMessageV18(reply, 20));
    ServerMessageV18 notification(ServerMessageCodeV18::DeviceConfig);
    device.firstText = std::string(30, 'a');
    device.secondText = std::string(24, 'b');
    notification.deviceConfig = device;
    EXPECT_FATAL("fatal<.*too big.*>", common::encodeServerMessageV18(notification, 20));

    // Gaze events cannot go to a peer below 18.
    EXPECT_FATAL("fatal<.*lost code.*>", common::encodeServerMessage(fullMessage(24), 17));
    EXPECT_FATAL("fatal<.*lost code.*>",
                 common::toServerMessageV13(ServerMessageV18(ServerMessageCodeV18{25})));

    // Missing parts, in each generation's encoder.
    ServerMessageV18 noScreen(ServerMessageCodeV18::ServerScreenChanged);
    EXPECT_FATAL("fatal<.*no screen\\..*>", common::encodeServerMessageV18(noScreen, 20));
    ServerMessageV13 noDevice(ServerMessageCodeV13::DeviceConfig);
    EXPECT_FATAL("fatal<.*no device\\..*>", common::encodeServerMessageV13(noDevice, 15));
    ServerMessageV18 noGaze(ServerMessageCodeV18::GazeEventSecond);
    EXPECT_FATAL("fatal<.*no gaze data.*>", common::encodeServerMessageV18(noGaze, 20));

    // Decoders asked for a version below their layout.
    EXPECT_FATAL("fatal<.*old peer.*>", common::decodeServerMessageV18(hex("14 00 00 00"), 17));
    EXPECT_FATAL("fatal<.*old peer.*>", common::decodeServerMessageV13(hex("14 00 00 00"), 12));
}

}  // namespace
