// The server message as peers of version 12 and below know it: one fixed
// record of 66 bytes (flat tuple codec), every field always present:
//   0 code   4 value (u64)   12 ten 8-bit values   22 screen index (int32)
//   26 width   30 height (int32, pixels)   34 width mm   42 height mm
//   50 horizontal resolution   58 vertical resolution (doubles, dots per inch)
// The decoder also takes a 4-byte message, the code alone; the encoder never
// writes that form. Codes follow the legacy numbering (see the conversions).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/ServerMessageV13.h"

namespace common {

inline constexpr std::size_t legacyServerMessageSize = 66;

struct LegacyServerMessage {
    std::int32_t code = 0;
    std::uint64_t value = 0;
    std::array<std::uint8_t, 10> values8{};
    std::int32_t screenIndex = -1;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double widthMm = 0;
    double heightMm = 0;
    double horizontalResolution = 0;
    double verticalResolution = 0;

    LegacyServerMessage() = default;
    explicit LegacyServerMessage(std::int32_t messageCode) : code(messageCode) {}
};

bool operator==(const LegacyServerMessage& a, const LegacyServerMessage& b);

// version must be 12 or below (fatal otherwise). 4 bytes give the code with
// every other field at its default; otherwise at least 66 bytes are needed
// (bytes after the 66th are ignored) or the message is malformed and nothing
// is returned.
std::optional<LegacyServerMessage> decodeLegacyServerMessage(
    const std::vector<std::uint8_t>& bytes, int version);

// Always 66 bytes; peerVersion must be 12 or below (fatal otherwise).
std::vector<std::uint8_t> encodeLegacyServerMessage(const LegacyServerMessage& message,
                                                    int peerVersion);

bool isNotificationCode(const LegacyServerMessage& message);

// The V13 code in legacy numbering (a code without one is fatal), the device
// value and 8-bit values, screen index 0, and the screen's sizes with the
// resolutions computed from them (pixels / millimetres * 25.4, unguarded).
LegacyServerMessage toLegacyServerMessage(const ServerMessageV13& message);

// The legacy code in V13 numbering, with the device part and the screen part
// always engaged; the screen id is made from the screen index.
ServerMessageV13 fromLegacyServerMessage(const LegacyServerMessage& message);

}  // namespace common
