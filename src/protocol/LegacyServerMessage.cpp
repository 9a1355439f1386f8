/*
 * Translates between the byte record of older peers and the V13 server message, with
 * LegacyServerMessage as the step between. Incoming bytes pass through decodeLegacyServerMessage
 * and then fromLegacyServerMessage; outgoing messages pass through toLegacyServerMessage and then
 * encodeLegacyServerMessage. The two code tables are not inverses, and neither screen id nor
 * resolutions survive both conversions, so a round trip can change a message.
 */
#include "protocol/LegacyServerMessage.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "common/TextFormat.h"
#include "protocol/FailureText.h"
#include "protocol/ServerMessageCodec.h"
#include "protocol/TupleCodec.h"

namespace common {

namespace {

using u8 = std::uint8_t;
using i32 = std::int32_t;

constexpr int firstNonLegacyVersion = 13;
constexpr std::size_t maxLegacyEncodedSize = 104;
constexpr double millimetresPerInch = 25.4;

// The order is the wire layout. The ten u8 entries take tuple positions 2 to 11, which puts the
// screen index at 12; a change here must be matched by the std::get numbers in the decoder and the
// argument order in the encoder.
#define SV_LEGACY_FIELD_TYPES \
    i32, std::uint64_t, u8, u8, u8, u8, u8, u8, u8, u8, u8, u8, i32, i32, i32, double, double, double, double

[[noreturn]] void failNotLegacyPeer() {
    SV_PROTOCOL_FAIL(59, "legacy server messages are for peers of version 12 or below");
}

// V13 codes 3 to 7 move up by one (3 becomes 4, 7 becomes 8), so legacy 3 is never produced. A
// number outside 0 to 23 quietly becomes 1, while one inside that range without a legacy match is
// reported as a failure.
i32 toLegacyCode(ServerMessageCodeV13 code) {
    const i32 c = static_cast<i32>(code);
    if (c < 0 || c > 23) {
        return 1;
    }
    if (c <= 2) {
        return c;
    }
    if (c <= 7) {
        return c + 1;
    }
    if (c == 9 || c == 10 || (c >= 12 && c <= 16)) {
        return c;
    }
    if (c == 11 || c == 20) {
        return 0;
    }
    if (c == 21) {
        return 1;
    }
    detail::failNoCounterpart();  // 8, 17, 18, 19, 22, 23
}

// Unlisted numbers such as 3, 11 or -5 become 1. Codes merged on the way out stay merged: V13 20
// is sent as 0 and comes back as 0.
ServerMessageCodeV13 fromLegacyCode(i32 c) {
    i32 v13 = 1;
    if (c >= 0 && c <= 2) {
        v13 = c;
    } else if (c >= 4 && c <= 8) {
        v13 = c - 1;
    } else if (c == 9 || c == 10 || (c >= 12 && c <= 16)) {
        v13 = c;
    }
    return static_cast<ServerMessageCodeV13>(v13);
}

}  // namespace

bool operator==(const LegacyServerMessage& a, const LegacyServerMessage& b) {
    return std::tie(a.code, a.value, a.values8, a.screenIndex, a.width, a.height, a.widthMm,
                    a.heightMm, a.horizontalResolution, a.verticalResolution) ==
           std::tie(b.code, b.value, b.values8, b.screenIndex, b.width, b.height, b.widthMm,
                    b.heightMm, b.horizontalResolution, b.verticalResolution);
}

std::optional<LegacyServerMessage> decodeLegacyServerMessage(
    const std::vector<std::uint8_t>& bytes, int version) {
    if (version >= firstNonLegacyVersion) {
        failNotLegacyPeer();
    }
    // Must come before the tuple decoder, for which 4 bytes are too short. The screen index then
    // stays at its default of -1.
    if (bytes.size() == 4) {
        return LegacyServerMessage(readRaw<i32>(bytes));
    }
    const auto f = tryDecodeTuple<SV_LEGACY_FIELD_TYPES>(bytes);
    if (!f) {
        return std::nullopt;
    }
    LegacyServerMessage m(std::get<0>(*f));
    m.value = std::get<1>(*f);
    m.values8 = {std::get<2>(*f), std::get<3>(*f), std::get<4>(*f), std::get<5>(*f),
                 std::get<6>(*f), std::get<7>(*f), std::get<8>(*f), std::get<9>(*f),
                 std::get<10>(*f), std::get<11>(*f)};
    m.screenIndex = std::get<12>(*f);
    m.width = std::get<13>(*f);
    m.height = std::get<14>(*f);
    m.widthMm = std::get<15>(*f);
    m.heightMm = std::get<16>(*f);
    m.horizontalResolution = std::get<17>(*f);
    m.verticalResolution = std::get<18>(*f);
    return m;
}

std::vector<std::uint8_t> encodeLegacyServerMessage(const LegacyServerMessage& m,
                                                    int peerVersion) {
    if (peerVersion >= firstNonLegacyVersion) {
        failNotLegacyPeer();
    }
    const auto& v = m.values8;
    std::vector<std::uint8_t> bytes = encodeTuple<SV_LEGACY_FIELD_TYPES>(
        m.code, m.value, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
        m.screenIndex, m.width, m.height, m.widthMm, m.heightMm, m.horizontalResolution,
        m.verticalResolution);
    // The listed types add up to 4 + 8 + 10 + 12 + 32 = 66 bytes, so this bound can matter only if
    // the field list grows.
    if (bytes.size() > maxLegacyEncodedSize) {
        SV_PROTOCOL_FAIL(49, "encoded legacy server message is above 104 bytes.");
    }
    return bytes;
}

bool isNotificationCode(const LegacyServerMessage& message) {
    return isNotificationCodeValue(message.code);
}

LegacyServerMessage toLegacyServerMessage(const ServerMessageV13& message) {
    LegacyServerMessage out(toLegacyCode(message.code));
    if (message.deviceConfig) {
        out.value = message.deviceConfig->value;
        out.values8 = message.deviceConfig->values8;
    }
    // Replaces the default of -1 even without a screen part; sizes and resolutions then stay 0 and
    // nothing is divided.
    out.screenIndex = 0;
    if (message.screenConfig) {
        const ScreenConfigPartV13& screen = *message.screenConfig;
        out.width = screen.width;
        out.height = screen.height;
        out.widthMm = screen.widthMm;
        out.heightMm = screen.heightMm;
        // No guard against 0 millimetres: the infinity or NaN is what the peer gets.
        out.horizontalResolution =
            static_cast<double>(screen.width) / screen.widthMm * millimetresPerInch;
        // For example, 1080 pixels over 285.75 mm (11.25 inches) give 96.
        out.verticalResolution =
            static_cast<double>(screen.height) / screen.heightMm * millimetresPerInch;
    }
    return out;
}

ServerMessageV13 fromLegacyServerMessage(const LegacyServerMessage& message) {
    ServerMessageV13 out(fromLegacyCode(message.code));
    // Engaged even when the peer sent the code alone, so presence of a part does not show that its
    // fields were received.
    DeviceConfigPartV13& device = out.deviceConfig.emplace();
    device.value = message.value;
    device.values8 = message.values8;
    ScreenConfigPartV13& screen = out.screenConfig.emplace();
    // Index 7 gives DISPLAY007; the default -1 of a code-only message gives DISPLAY-01.
    const std::string id = formatText(SV_TEXT("DISPLAY%03d").c_str(), message.screenIndex);
    // Copies one byte less than the array holds at most, so a long id is cut and the last byte
    // keeps the value emplace gave it.
    std::memcpy(screen.screenId.data(), id.data(), std::min(id.size(), screen.screenId.size() - 1));
    screen.width = message.width;
    screen.height = message.height;
    screen.widthMm = message.widthMm;
    screen.heightMm = message.heightMm;
    return out;
}

}  // namespace common
