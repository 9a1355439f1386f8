/*
 * Checks the requests a client sends: the builders that fill a RequestMessage, the encoder that
 * turns it into bytes, and the decoder the server runs on them. The first four bytes hold the
 * kind, which decides which optional fields must be set and what follows on the wire. The decoder
 * also takes a protocol version, because calibrate and validate were shorter before 23; connect
 * goes by the layout version inside the message instead. Builders and encoder treat incomplete
 * requests as fatal, while the decoder answers malformed bytes with an empty optional.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "common/Version.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/RequestMessage.h"

namespace {

using common::RequestKind;
using common::RequestMessage;
using wiretest::hex;

// makeRequest fills in only the calibration value, and the encoder refuses a calibration without
// the two procedure fields, so they are added here. An empty path counts as set; only an absent
// one is refused.
RequestMessage calibration(std::int32_t value, std::int32_t procedure, std::string path) {
    RequestMessage r = common::makeRequest(RequestKind::Calibrate, value);
    r.procedureValue = procedure;
    r.procedurePath = std::move(path);
    return r;
}

// A validation has no value of its own, and passing one to makeRequest would be fatal. The
// procedure number takes the place right after the kind.
RequestMessage validation(std::int32_t procedure, std::string path) {
    RequestMessage r = common::makeRequest(RequestKind::Validate, std::nullopt);
    r.procedureValue = procedure;
    r.procedurePath = std::move(path);
    return r;
}

TEST(RequestMessage, BuildersSetTheFieldsOfTheirKindOnly) {
    const RequestMessage abort = common::makeRequest(RequestKind::AbortCalibValidation, 9);
    RequestMessage bare;
    bare.kind = RequestKind::AbortCalibValidation;
    // Kind 5 drops a value it is given, unlike kinds 2 and 4, for which the same call is fatal.
    EXPECT_EQ(abort, bare) << "kind 5 ignores its value";
    EXPECT_EQ(common::encodeRequest(abort), hex("05 00 00 00"));
    EXPECT_EQ(common::encodeRequest(common::makeRequest(RequestKind::UnrequestTracking, std::nullopt)),
              hex("02 00 00 00"));
    EXPECT_EQ(common::makeRequest(RequestKind::RequestTracking, 3).trackingValue, 3);
    EXPECT_EQ(common::makeRequest(RequestKind::Calibrate, 4).calibrationValue, 4);
    EXPECT_EQ(common::makeRequest(RequestKind::StreamEyeImages, 1).streamValue, 1);

    const RequestMessage shm = common::makeConnectRequestSharedMem(1234, "abc");
    // The layout version and the client's protocol version are two separate numbers: the first
    // stays 25 while the second follows protocolVersion().
    EXPECT_EQ(shm.layoutVersion, 25);
    EXPECT_EQ(shm.connectionType, 0);
    EXPECT_EQ(shm.clientProtocolVersion, common::protocolVersion());
    EXPECT_FALSE(shm.udpPort.has_value());
}

TEST(RequestMessage, EncodesTheLayoutsByteForByte) {
    struct Case {
        const char* name;
        RequestMessage request;
        std::string expected;
    };
    // Texts at the end of a request have no count or terminator; they run to the end of the
    // message. The UDP port takes two bytes, 50000 being C350 hex and sent as 50 C3, where shared
    // memory has a four-byte session id. 1A is protocolVersion() written out as 26, so both
    // connect rows need editing when that version changes.
    const Case cases[] = {
        {"connect over shared memory", common::makeConnectRequestSharedMem(1234, "abc"),
         "00 00 00 00 19 00 00 00 00 00 00 00 1A 00 00 00 D2 04 00 00 61 62 63"},
        {"connect over UDP", common::makeConnectRequestUdp(50000, ""),
         "00 00 00 00 19 00 00 00 01 00 00 00 1A 00 00 00 50 C3"},
        {"tracking", common::makeRequest(RequestKind::RequestTracking, -1), "01 00 00 00 FF FF FF FF"},
        {"calibration", calibration(5, 112, ""), "03 00 00 00 05 00 00 00 70 00 00 00"},
        {"calibration with path", calibration(5, 112, "p"), "03 00 00 00 05 00 00 00 70 00 00 00 70"},
        {"validation", validation(112, "ab"), "04 00 00 00 70 00 00 00 61 62"},
        {"stream", common::makeRequest(RequestKind::StreamEyeImages, 1), "07 00 00 00 01 00 00 00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wiretest::toHex(common::encodeRequest(c.request)), c.expected) << c.name;
    }
}

// Kind, width and height take 12 bytes and the four doubles 32, so the id starts at 44 and its 12
// characters end at 56. There is no padding: the doubles start at 12, which is not a multiple of
// eight, and are therefore read with readRaw. Six different numbers make a swap of two fields
// visible.
TEST(RequestMessage, SetActiveScreenPutsTheDoublesAtTheirOffsets) {
    const auto bytes = common::encodeRequest(
        common::makeSetActiveScreenRequest("DISPLAY-0001", 1920, 1080, 531.0, 299.0, 1.5, -2.5));
    ASSERT_EQ(bytes.size(), 56u);
    const std::uint8_t* p = bytes.data();
    EXPECT_EQ(common::readRaw<std::int32_t>(p, p + 4), 6);
    EXPECT_EQ(common::readRaw<std::int32_t>(p + 4, p + 8), 1920);
    EXPECT_EQ(common::readRaw<std::int32_t>(p + 8, p + 12), 1080);
    EXPECT_EQ(common::readRaw<double>(p + 12, p + 20), 531.0);
    EXPECT_EQ(common::readRaw<double>(p + 20, p + 28), 299.0);
    EXPECT_EQ(common::readRaw<double>(p + 28, p + 36), 1.5);
    EXPECT_EQ(common::readRaw<double>(p + 36, p + 44), -2.5);
    EXPECT_EQ(common::readRawString(p + 44, p + 56), "DISPLAY-0001");
}

// Whole requests are compared, so the decoder must leave unset what the kind doesn't carry, and
// must return an empty name or path as an empty text, not as absent.
TEST(RequestMessage, EveryKindRoundTripsThroughTheServersDecoder) {
    const RequestMessage requests[] = {
        common::makeConnectRequestSharedMem(-7, "SVApi C++ Client"),
        common::makeConnectRequestSharedMem(1234, std::string("a\0b", 3)),
        common::makeConnectRequestUdp(50000, ""),
        common::makeRequest(RequestKind::RequestTracking, 42),
        common::makeRequest(RequestKind::UnrequestTracking, std::nullopt),
        calibration(5, 112, ""),
        calibration(-3, 7, "C:\\path\\file.txt"),
        validation(112, ""),
        validation(9, "path"),
        common::makeRequest(RequestKind::AbortCalibValidation, std::nullopt),
        common::makeSetActiveScreenRequest("id", 1, 2, 3.25, 4.5, -0.0, 1e300),
        common::makeRequest(RequestKind::StreamEyeImages, 0),
    };
    for (const RequestMessage& request : requests) {
        const auto bytes = common::encodeRequest(request);
        const auto decoded = common::decodeRequest(bytes, common::protocolVersion());
        ASSERT_TRUE(decoded.has_value()) << wiretest::toHex(bytes);
        EXPECT_EQ(*decoded, request) << wiretest::toHex(bytes);
    }
}

TEST(RequestMessage, DecoderReadsTheLayoutsOfOlderClients) {
    // Calibrate before version 23: kind and value only.
    const auto shortCalibration = hex("03 00 00 00 05 00 00 00");
    const auto old = common::decodeRequest(shortCalibration, 22);
    ASSERT_TRUE(old.has_value());
    // The decoder fills in procedure 112 and an empty path for clients that can't send them, so
    // the server sees the same request as from a newer client.
    EXPECT_EQ(*old, calibration(5, 112, ""));
    // The same eight bytes are too short from version 23 on, where the procedure number is
    // required. This fixes the exact version at which the layout changes.
    EXPECT_FALSE(common::decodeRequest(shortCalibration, 23).has_value());

    // Validate before version 23: the kind alone.
    const auto v = common::decodeRequest(hex("04 00 00 00"), 20);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, validation(112, ""));

    // Connect layout below 12: session id at 12, name from 16, whatever the type.
    const auto oldest = common::decodeRequest(
        hex("00 00 00 00 0B 00 00 00 01 00 00 00 D2 04 00 00 61 62"), 26);
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->layoutVersion, 11);
    EXPECT_EQ(oldest->connectionType, 1);
    EXPECT_EQ(oldest->clientProtocolVersion, 11);
    EXPECT_EQ(oldest->sessionId, 1234);
    EXPECT_EQ(oldest->clientName, "ab");
    EXPECT_FALSE(oldest->udpPort.has_value());

    // Another connection type: nothing beyond the first three fields.
    const auto other = common::decodeRequest(hex("00 00 00 00 19 00 00 00 02 00 00 00 AA"), 26);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->connectionType, 2);
    EXPECT_FALSE(other->clientName.has_value());
    EXPECT_FALSE(other->clientProtocolVersion.has_value());
}

// An unknown kind is a valid result, so the caller can still see which number arrived. The bytes
// after it are dropped, and the other fields keep their defaults.
TEST(RequestMessage, UnknownKindsAreKeptWithNothingElseRead) {
    for (const char* bytes : {"08 00 00 00 01 02 03 04", "FF FF FF FF"}) {
        const auto decoded = common::decodeRequest(hex(bytes), 26);
        ASSERT_TRUE(decoded.has_value()) << bytes;
        RequestMessage expected;
        expected.kind = static_cast<RequestKind>(common::readRaw<std::int32_t>(hex(bytes)));
        EXPECT_EQ(*decoded, expected) << bytes;
    }
}

TEST(RequestMessage, MalformedRequestsAreRefusedWithoutReachingTheFatalPath) {
    struct Case {
        const char* bytes;
        std::int32_t version;
    };
    // Most rows stop one byte before a required field is complete: 11 of 12 bytes for the connect
    // head, 15 of 16 for the oldest connect, 19 of 20 for shared memory, 17 of 18 for UDP. The
    // version matters for kinds 3 and 4: four bytes are a full validation at 22 but not at 23. The
    // last row ends at 20 of 44 bytes, after the first double.
    const Case cases[] = {
        {"", 26},
        {"01 00 00", 26},
        {"00 00 00 00 19 00 00 00 00 00 00", 26},                    // connect head
        {"00 00 00 00 0B 00 00 00 00 00 00 00 01 00 00", 26},        // oldest connect
        {"00 00 00 00 19 00 00 00 00 00 00 00 1A 00 00 00 01 02 03", 26},  // shared memory
        {"00 00 00 00 19 00 00 00 01 00 00 00 1A 00 00 00 50", 26},  // UDP port cut
        {"00 00 00 00 19 00 00 00 01 00 00 00 1A 00", 26},
        {"01 00 00 00", 26},
        {"01 00 00 00 02 00 00", 26},
        {"07 00 00 00 01", 26},
        {"03 00 00 00 05 00 00 00 70 00 00", 26},
        {"03 00 00 00 05 00 00", 22},
        {"04 00 00 00 70 00 00", 26},
        {"04 00 00 00", 23},
        {"06 00 00 00 80 07 00 00 38 04 00 00 00 00 00 00 00 00 00 00", 26},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(common::decodeRequest(hex(c.bytes), c.version).has_value())
            << c.bytes << " at version " << c.version;
    }
    // Set-active-screen with every fixed field and no id: 44 bytes are enough.
    std::vector<std::uint8_t> screen = hex("06 00 00 00");
    // The decoder doesn't look at the numbers, so all zeros pass, and an empty id is accepted here
    // although the encoder refuses to send one.
    screen.resize(44, 0);
    const auto decoded = common::decodeRequest(screen, 26);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->screenId, "");
}

using RequestMessageDeath = ::testing::Test;

TEST_F(RequestMessageDeath, BuildersRefuseWrongKindsAndValues) {
    EXPECT_FATAL("fatal<.*kind\\?.*>", common::makeRequest(RequestKind::Connect, 1));
    EXPECT_FATAL("fatal<.*kind\\?.*>", common::makeRequest(static_cast<RequestKind>(8), std::nullopt));
    EXPECT_FATAL("fatal<.*kind\\?.*>", common::makeRequest(static_cast<RequestKind>(-1), 1));
    // Kind 6 has its own builder; reported without the framing of fail.
    EXPECT_FATAL("fatal<own maker>", common::makeRequest(RequestKind::SetActiveScreen, 1));
    // Kinds 2 and 4 must come without a value, and the three kinds in the loop below must have
    // one; a mismatch is reported when the request is built, before any encoding.
    EXPECT_FATAL("fatal<.*request has no data.*>", common::makeRequest(RequestKind::UnrequestTracking, 1));
    EXPECT_FATAL("fatal<.*request has no data.*>", common::makeRequest(RequestKind::Validate, 1));
    for (RequestKind kind : {RequestKind::RequestTracking, RequestKind::Calibrate,
                             RequestKind::StreamEyeImages}) {
        EXPECT_FATAL("fatal<.*request needs data.*>", common::makeRequest(kind, std::nullopt));
    }
}

// Most cases take a complete request and spoil a single field, so the reported text can be tied to
// that field. The decoder is more tolerant: it reads layout 11, connection type 2 and kind 8, none
// of which the encoder will write.
TEST_F(RequestMessageDeath, EncoderRefusesIncompleteRequests) {
    RequestMessage layout = common::makeConnectRequestSharedMem(1, "x");
    layout.layoutVersion = 26;
    EXPECT_FATAL("fatal<.*another layout.*>", common::encodeRequest(layout));
    RequestMessage type = common::makeConnectRequestSharedMem(1, "x");
    type.connectionType = 2;
    EXPECT_FATAL("fatal<.*lacks a connection type.*>", common::encodeRequest(type));
    // A missing port gives the same report as an unknown connection type, since type 1 is only
    // usable together with its port.
    RequestMessage noPort = common::makeConnectRequestUdp(1, "x");
    noPort.udpPort.reset();
    EXPECT_FATAL("fatal<.*lacks a connection type.*>", common::encodeRequest(noPort));
    RequestMessage noName = common::makeConnectRequestUdp(1, "x");
    noName.clientName.reset();
    EXPECT_FATAL("fatal<.*lacks layout version.*>", common::encodeRequest(noName));
    RequestMessage noVersion = common::makeConnectRequestUdp(1, "x");
    noVersion.clientProtocolVersion.reset();
    EXPECT_FATAL("fatal<.*w/o version.*>", common::encodeRequest(noVersion));

    RequestMessage tracking;
    tracking.kind = RequestKind::RequestTracking;
    EXPECT_FATAL("fatal<.*no tracking value.*>", common::encodeRequest(tracking));
    RequestMessage stream;
    stream.kind = RequestKind::StreamEyeImages;
    EXPECT_FATAL("fatal<.*no stream value.*>", common::encodeRequest(stream));
    // The builder alone leaves a calibration without its procedure fields.
    EXPECT_FATAL("fatal<.*calibration/procedure.*>",
                 common::encodeRequest(common::makeRequest(RequestKind::Calibrate, 1)));
    // The procedure number is still set here, so the report names the path, unlike the case above
    // where both are absent.
    RequestMessage noPath = calibration(1, 2, "");
    noPath.procedurePath.reset();
    EXPECT_FATAL("fatal<.*procedure path.*>", common::encodeRequest(noPath));
    RequestMessage validateNoPath = validation(1, "");
    validateNoPath.procedurePath.reset();
    EXPECT_FATAL("fatal<.*procedure path.*>", common::encodeRequest(validateNoPath));

    // An empty id counts as missing, just like an absent geometry value, and both give the same
    // report.
    EXPECT_FATAL("fatal<.*set-active-screen request incomplete.*>",
                 common::encodeRequest(common::makeSetActiveScreenRequest("", 1, 2, 3, 4, 5, 6)));
    RequestMessage noGeometry = common::makeSetActiveScreenRequest("id", 1, 2, 3, 4, 5, 6);
    noGeometry.geometrySecond.reset();
    EXPECT_FATAL("fatal<.*set-active-screen request incomplete.*>", common::encodeRequest(noGeometry));

    // A request of unknown kind can come out of the decoder, but it can't be passed on by encoding
    // it again.
    RequestMessage unknown;
    unknown.kind = static_cast<RequestKind>(8);
    EXPECT_FATAL("fatal<bad kind\\.>", common::encodeRequest(unknown));
}

}  // namespace
