/*
 * Pins the byte layout of server messages by encoding samples, comparing sizes and bytes, and
 * decoding them again. The leading int32 code decides which parts follow. The samples from
 * fullMessage engage more parts than any one code carries, and carriedOnly reduces them to what a
 * decoded message can hold. Received bytes that break a layout come back from the decoder as an
 * empty optional. Rules broken by the calling program, such as a missing part or too much text,
 * end the process instead and are checked through EXPECT_FATAL.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ServerMessageTestSupport.h"
#include "WireTestSupport.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/ServerMessage.h"
#include "svapi/SVApi.h"

namespace {

using common::ServerMessage;
using common::ServerMessageCode;
using wiretest::fullMessage;
using wiretest::hex;

// Second argument of the encoder and the decoder. Further down, 25 encodes to the same bytes,
// while decoding with 24 ends on the fatal path.
constexpr int current = 26;

// The cast lets tests build messages from plain numbers, such as -1 or 30; the caller then engages
// the parts it needs.
ServerMessage withCode(std::int32_t code) { return ServerMessage(static_cast<ServerMessageCode>(code)); }

// Copies n bytes starting at from. Nothing checks the range, so from + n must not exceed the size
// of b.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(b.begin() + from, b.begin() + from + n);
}

TEST(ServerMessage, EveryCodeRoundTripsWithExactlyTheSizeOfItsLayout) {
    // Code 13 takes 4 bytes for the code, 8 for the value, 8 for each of two text counts, 1 for
    // the flag, 10 and 5 for the two arrays: 44, plus 16 of text.
    const std::size_t t = 10 + 6;  // the two sample texts
    struct Case {
        std::int32_t code;
        std::size_t size;
    };
    std::vector<Case> cases;
    for (std::int32_t code = 0; code <= 10; ++code) cases.push_back({code, 4});
    // Code 11 adds the 56 bytes of the screen part to code 13's layout, hence 100 + t. Code 22
    // carries 4 x 12 doubles, 384 bytes behind the code.
    cases.insert(cases.end(), {{11, 100 + t}, {12, 4}, {13, 44 + t}, {14, 4}, {15, 4}, {16, 60},
                               {17, 20}, {18, 30}, {19, 6}, {20, 4}, {21, 4}, {22, 388}, {23, 4},
                               {24, 44}, {25, 44}, {26, 4}, {30, 4}, {-1, 4},
                               {std::numeric_limits<std::int32_t>::min(), 4}});
    for (const Case& c : cases) {
        const ServerMessage full = fullMessage(c.code);
        const auto bytes = common::encodeServerMessage(full, current);
        EXPECT_EQ(bytes.size(), c.size) << c.code;
        EXPECT_EQ(common::readRaw<std::int32_t>(bytes.data(), bytes.data() + 4), c.code);
        const auto decoded = common::decodeServerMessage(bytes, current);
        ASSERT_TRUE(decoded.has_value()) << c.code;
        // The parts this code does not carry never reach the bytes, so the decoded message can
        // only match the reduced one.
        EXPECT_EQ(*decoded, wiretest::carriedOnly(full)) << c.code;
        // Encoding the decoded message again must reproduce the bytes, and passing 25 here shows
        // that the layouts do not differ between 25 and 26.
        EXPECT_EQ(common::encodeServerMessage(*decoded, 25), bytes) << c.code;
    }
}

TEST(ServerMessage, LayoutsPutEachFieldAtItsOffset) {
    // Code 13 with texts "ab" and "c".
    const auto device = common::encodeServerMessage(
        [] {
            ServerMessage m = withCode(13);
            m.deviceConfig = wiretest::sampleDevice("ab", "c");
            return m;
        }(),
        current);
    // Numbers are little-endian and each text stands behind a 64-bit count, without a terminator.
    // Among the 16-bit values, 300 appears as 2C 01 and 256 as 00 01, which makes a wrong byte
    // order visible.
    EXPECT_EQ(wiretest::toHex(device),
              "0D 00 00 00 88 77 66 55 44 33 22 11 02 00 00 00 00 00 00 00 61 62 "
              "01 00 00 00 00 00 00 00 63 01 2C 01 FF 00 00 00 01 00 00 01 01 02 03 04 05");

    // Code 11: code 13's layout, then the screen part.
    ServerMessage accepted = withCode(11);
    accepted.deviceConfig = wiretest::sampleDevice("ab", "c");
    accepted.screenConfig = wiretest::sampleScreen();
    const auto reply = common::encodeServerMessage(accepted, current);
    ASSERT_EQ(reply.size(), 103u);
    // With 3 text bytes the device part takes 40 + 3 = 43 bytes, offsets 4 to 46, so the screen
    // part starts at 47.
    EXPECT_EQ(slice(reply, 4, 43), slice(device, 4, 43));
    EXPECT_EQ(std::string(reply.begin() + 47, reply.begin() + 79),
              std::string(accepted.screenConfig->screenId.data(), 32));
    // Behind the 32 id bytes come width and height as int32 and the two millimetre sizes as
    // doubles, 4 + 4 + 8 + 8 = 24 bytes. The height -1080 appears as C8 FB FF FF.
    EXPECT_EQ(wiretest::toHex(slice(reply, 79, 24)),
              "80 07 00 00 C8 FB FF FF 00 00 00 00 00 9C 80 40 00 00 00 00 00 B4 72 40");

    const auto shown = common::encodeServerMessage(fullMessage(17), current);
    EXPECT_EQ(wiretest::toHex(shown),
              "11 00 00 00 00 00 00 00 00 04 8E 40 00 00 00 00 00 E2 80 C0");
    const auto hidden = common::encodeServerMessage(fullMessage(19), current);
    EXPECT_EQ(hidden, hex("13 00 00 00 01 00"));
    const auto moves = common::encodeServerMessage(fullMessage(18), current);
    // Code 18 starts with the same 16-byte point as code 17. Its two flags follow at 20 and its
    // duration at 22, which is not a multiple of 8 because the layout has no padding.
    EXPECT_EQ(slice(moves, 4, 16), slice(shown, 4, 16));
    EXPECT_EQ(slice(moves, 20, 2), hex("01 00"));
    EXPECT_EQ(common::readRaw<std::int64_t>(moves.data() + 22, moves.data() + 30), -1234567890123ll);

    const auto gaze = common::encodeServerMessage(fullMessage(24), current);
    // All six values differ, so swapped fields would show, and the two 64-bit ones do not fit into
    // 32 bits, so a truncated field would show too.
    EXPECT_EQ(common::readRaw<double>(gaze.data() + 4, gaze.data() + 12), 1.5);
    EXPECT_EQ(common::readRaw<double>(gaze.data() + 12, gaze.data() + 20), -2.5);
    EXPECT_EQ(common::readRaw<std::int32_t>(gaze.data() + 20, gaze.data() + 24), 7);
    EXPECT_EQ(common::readRaw<std::int32_t>(gaze.data() + 24, gaze.data() + 28), -8);
    EXPECT_EQ(common::readRaw<std::int64_t>(gaze.data() + 28, gaze.data() + 36), 1ll << 40);
    EXPECT_EQ(common::readRaw<std::int64_t>(gaze.data() + 36, gaze.data() + 44), -(1ll << 41));

    const auto validation = common::encodeServerMessage(fullMessage(22), current);
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t j = 0; j < 12; ++j) {
            // One row of 12 doubles is 96 bytes. The last entry, k = 3 and j = 11, lies at 4 + 288
            // + 88 = 380 and holds 311.5, ending the message at 388.
            const std::uint8_t* at = validation.data() + 4 + 96 * k + 8 * j;
            EXPECT_EQ(common::readRaw<double>(at, at + 8), k * 100 + j + 0.5);
        }
    }
}

TEST(ServerMessage, CodesWithoutPartsIgnoreWhatFollowsAndUnknownCodesPassThrough) {
    // Code 20 is complete after 4 bytes, so both inputs must decode to the same bare message.
    for (const char* bytes : {"14 00 00 00", "14 00 00 00 01 02 03 04 05 06"}) {
        const auto m = common::decodeServerMessage(hex(bytes), current);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(*m, withCode(20));
    }
    const auto thirty = common::decodeServerMessage(hex("1E 00 00 00 FF"), current);
    ASSERT_TRUE(thirty.has_value());
    EXPECT_EQ(*thirty, withCode(30));
    EXPECT_TRUE(common::isNotificationCode(*thirty));
    // These probes put the border between 11 and 12. A negative code is no notification, although
    // the unknown code 30 is one.
    EXPECT_FALSE(common::isNotificationCode(withCode(-1)));
    EXPECT_FALSE(common::isNotificationCode(withCode(11)));
    EXPECT_TRUE(common::isNotificationCode(withCode(12)));
}

TEST(ServerMessage, ReceivedPartsKeepWhatTheServerSent) {
    // The screen id keeps every byte, also those after a NUL.
    const auto screen = common::decodeServerMessage(
        common::encodeServerMessage(fullMessage(16), current), current);
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->screenConfig->screenId, wiretest::sampleScreen().screenId);
    // The sample name has 12 characters, so index 20 lies behind it; copying the id as a C string
    // would lose this byte.
    EXPECT_EQ(screen->screenConfig->screenId[20], 'z');

    // No invalid value remains in a decoded validation unless the server sent it.
    const auto validation = common::decodeServerMessage(
        common::encodeServerMessage(fullMessage(22), current), current);
    ASSERT_TRUE(validation.has_value());
    for (const auto& entry : validation->validation->entries) {
        for (double value : entry) {
            // The sample sets all 48 entries, so an invalid value here would point to an entry the
            // decoder left at its default.
            EXPECT_NE(value, svapi::SVInvalidValue);
        }
    }
    // An engaged validation part starts with the invalid value everywhere.
    const common::ValidationPart fresh;
    EXPECT_EQ(fresh.entries[3][11], svapi::SVInvalidValue);
}

TEST(ServerMessage, EncoderWritesOnlyThePartsTheCodeCarries) {
    ServerMessage m = withCode(16);
    // Code 16 carries the screen part alone, so this engaged device part must leave no trace: 4 +
    // 56 = 60 bytes.
    m.deviceConfig = wiretest::sampleDevice();
    m.screenConfig = wiretest::sampleScreen();
    const auto bytes = common::encodeServerMessage(m, current);
    EXPECT_EQ(bytes.size(), 60u);
    EXPECT_EQ(bytes, common::encodeServerMessage(wiretest::carriedOnly(m), current));
}

TEST(ServerMessage, TextMaximaOfCodes11And13) {
    ServerMessage device = withCode(13);
    // The limit applies to both texts together. At 56 text bytes code 13 reaches 44 + 56 = 100.
    device.deviceConfig = wiretest::sampleDevice("", std::string(56, 'x'));
    EXPECT_EQ(common::encodeServerMessage(device, current).size(), 100u);
    ServerMessage accepted = device;
    accepted.code = ServerMessageCode::ConnectAccepted;
    // The copy keeps its device part with the 56 text bytes, and the screen part adds 56 more:
    // 156.
    accepted.screenConfig = wiretest::sampleScreen();
    EXPECT_EQ(common::encodeServerMessage(accepted, current).size(), 156u);
}

TEST(ServerMessage, MalformedMessagesAreRefused) {
    // Every cut of every layout with parts is malformed.
    for (std::int32_t code : {11, 13, 16, 17, 18, 19, 22, 24, 25}) {
        const auto bytes = common::encodeServerMessage(fullMessage(code), current);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
            EXPECT_FALSE(common::decodeServerMessage(cut, current).has_value())
                << "code " << code << " cut to " << n;
        }
    }
    // A code-11 message that ends after its device part; the same bytes as code 13 are whole.
    auto afterDevice = common::encodeServerMessage(fullMessage(13), current);
    // The code is a little-endian int32 whose upper bytes are zero here, so changing byte 0 alone
    // turns 13 into 11.
    afterDevice[0] = 11;
    EXPECT_FALSE(common::decodeServerMessage(afterDevice, current).has_value());
    afterDevice[0] = 13;
    EXPECT_TRUE(common::decodeServerMessage(afterDevice, current).has_value());

    // Flag bytes other than 0 or 1.
    struct FlagCase {
        std::int32_t code;
        std::size_t offset;
    };
    const std::size_t t = 10 + 6;
    // In codes 11 and 13 the flag follows the code, the value, two counts and the texts: 4 + 8 + 8
    // + 8 + 16 = 44. Code 18 has its flags behind the 16-byte point, code 19 directly behind the
    // code.
    for (const FlagCase& c : {FlagCase{13, 28 + t}, FlagCase{11, 28 + t}, FlagCase{18, 20},
                              FlagCase{18, 21}, FlagCase{19, 4}, FlagCase{19, 5}}) {
        // The values include some with the lowest bit clear and one with it set, so looking at
        // that bit alone would not be enough to refuse them.
        for (std::uint8_t bad : {2, 0x80, 0xFF}) {
            auto bytes = common::encodeServerMessage(fullMessage(c.code), current);
            bytes[c.offset] = bad;
            EXPECT_FALSE(common::decodeServerMessage(bytes, current).has_value())
                << "code " << c.code << " offset " << c.offset;
        }
    }

    // Text counts larger than the bytes that follow.
    for (std::size_t countAt : {std::size_t{12}, std::size_t{12 + 8 + 10}}) {
        // 200 exceeds the whole 116-byte message. The largest count would wrap around if added to
        // an offset, and 1 << 63 turns negative when taken as signed.
        for (std::uint64_t count : {std::uint64_t{200}, std::numeric_limits<std::uint64_t>::max(),
                                    std::uint64_t{1} << 63}) {
            auto bytes = common::encodeServerMessage(fullMessage(11), current);
            std::uint8_t* at = bytes.data() + countAt;
            common::writeRaw<std::uint64_t>(at, at + 8, count);
            EXPECT_FALSE(common::decodeServerMessage(bytes, current).has_value()) << count;
        }
    }
}

using ServerMessageDeath = ::testing::Test;

TEST_F(ServerMessageDeath, OwnRulesBrokenEndOnTheFatalPath) {
    // These bytes decode normally with 26, so the fatal report can come only from the 24.
    EXPECT_FATAL("fatal<.*old peer.*>", common::decodeServerMessage(hex("14 00 00 00"), 24));

    struct Missing {
        std::int32_t code;
        const char* regex;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // removes one part that its code needs.
        void (*drop)(ServerMessage&);
    };
    const Missing cases[] = {
        {11, "fatal<.*no device\\..*>", [](ServerMessage& m) { m.deviceConfig.reset(); }},
        {11, "fatal<.*no screen\\..*>", [](ServerMessage& m) { m.screenConfig.reset(); }},
        {13, "fatal<.*no device\\..*>", [](ServerMessage& m) { m.deviceConfig.reset(); }},
        {16, "fatal<.*no screen\\..*>", [](ServerMessage& m) { m.screenConfig.reset(); }},
        {17, "fatal<.*no target point.*>", [](ServerMessage& m) { m.targetPosition.reset(); }},
        {18, "fatal<.*no flags of target.*>", [](ServerMessage& m) { m.targetFlags.reset(); }},
        {18, "fatal<.*no target duration.*>", [](ServerMessage& m) { m.targetDuration.reset(); }},
        {19, "fatal<.*no flags of target.*>", [](ServerMessage& m) { m.targetFlags.reset(); }},
        {22, "fatal<.*no validation.*>", [](ServerMessage& m) { m.validation.reset(); }},
        {25, "fatal<.*no gaze data.*>", [](ServerMessage& m) { m.gazeEvent.reset(); }},
    };
    for (const Missing& c : cases) {
        // Starting from a full message leaves the dropped part as the only one missing, so the
        // regex can name exactly which rule fired.
        ServerMessage m = fullMessage(c.code);
        c.drop(m);
        // The statement runs in a child process, so the loop carries on after each fatal exit.
        EXPECT_FATAL(c.regex, common::encodeServerMessage(m, current)) << c.code;
    }

    // One more text byte than the maximum of 13 and of 11.
    ServerMessage device = withCode(13);
    // 1 + 56 = 57 text bytes, although neither text alone exceeds 56.
    device.deviceConfig = wiretest::sampleDevice("a", std::string(56, 'x'));
    EXPECT_FATAL("fatal<.*too big.*>", common::encodeServerMessage(device, current));
    // The full message keeps its screen part, so the text size is the only rule broken.
    ServerMessage accepted = fullMessage(11);
    accepted.deviceConfig = wiretest::sampleDevice(std::string(57, 'x'), "");
    EXPECT_FATAL("fatal<.*too big.*>", common::encodeServerMessage(accepted, current));
}

}  // namespace
