// The server message as peers of versions 13 to 17 know it. The same codes and
// parts as version 18, without the gaze-event part (codes 24 and 25 are the
// code alone) and with a device part of the value and ten 8-bit values only:
//   code 13: code, value (8), ten 8-bit values        22 bytes, at most 28
//   code 11: code 13's layout, then the screen part   78 bytes, at most 84
// Every other layout and maximum equals version 18's (GenerationV13 holds
// this generation's numbers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "protocol/ServerMessageParts.h"
#include "protocol/ServerMessageV18.h"

namespace common {

using ServerMessageCodeV13 = ServerMessageCodes<GenerationV13>::Code;

struct DeviceConfigPartV13 {
    std::uint64_t value = 0;
    std::array<std::uint8_t, 10> values8{};

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.value, p.values8);
    }
};

using ScreenConfigPartV13 = BasicScreenConfigPart<GenerationV13>;

struct ServerMessageV13 : BasicServerMessage<GenerationV13, DeviceConfigPartV13> {
    using BasicServerMessage::BasicServerMessage;
};

// Reads the bytes in this generation's layout; version must be 13 or above
// (fatal otherwise; there is no fallback). A malformed message gives nothing.
std::optional<ServerMessageV13> decodeServerMessageV13(const std::vector<std::uint8_t>& bytes,
                                                       int version);

// Peers of version 13 and above get this layout; older peers the legacy record.
std::vector<std::uint8_t> encodeServerMessageV13(const ServerMessageV13& message,
                                                 int peerVersion);

// From version 18: codes 0 to 23 unchanged, 24 and 25 fatal (no counterpart),
// every other code 1. The device part keeps the value and the ten 8-bit values;
// texts, flag and the gaze-event part are dropped.
ServerMessageV13 toServerMessageV13(const ServerMessageV18& message);

// Back to version 18: codes 0 to 23 unchanged, every other code 1. The device
// part gets empty texts and a false flag; no gaze-event part.
ServerMessageV18 fromServerMessageV13(const ServerMessageV13& message);

}  // namespace common
