// A message from the eye-tracking server on the command connection: a 32-bit
// code followed by the parts that code carries. Codes 0 to 11 are replies to
// the client's requests, codes 12 and above notifications the server sends on
// its own. This is the current generation (peers of version 25 and above);
// the encoder steps down to the older generations for older peers.
//
// Wire form (append and cursor codec): the code, then per code
//   11  device part, screen part           100 + t1 + t2 bytes, at most 156
//   13  device part                         44 + t1 + t2 bytes, at most 100
//   16  screen part                         60
//   17  target position                     20
//   18  target position, flags, duration    30
//   19  target flags                         6
//   22  validation part                    388
//   24, 25  gaze-event part                 44
//   any other code: the code alone (4 bytes); unknown codes are carried as they are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/ServerMessageParts.h"

namespace common {

using ServerMessageCode = ServerMessageCodes<CurrentGeneration>::Code;

// The tracking device's configuration as the server reports it.
struct DeviceConfigPart {
    std::uint64_t value = 0;
    std::string firstText;                 // the client keeps at most 63 characters
    std::string secondText;                // the client keeps at most 31 characters
    bool flag = false;
    std::array<std::uint16_t, 5> values16{};  // a list ended by the first 0
    std::array<std::uint8_t, 5> values8{};    // a list ended by the first 0

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.value, p.firstText, p.secondText, p.flag, p.values16, p.values8);
    }
};

using ScreenConfigPart = BasicScreenConfigPart<CurrentGeneration>;
using TargetPositionPart = BasicTargetPositionPart<CurrentGeneration>;
using TargetFlagsPart = BasicTargetFlagsPart<CurrentGeneration>;
using TargetDurationPart = BasicTargetDurationPart<CurrentGeneration>;
using ValidationPart = BasicValidationPart<CurrentGeneration>;
using GazeEventPart = BasicGazeEventPart<CurrentGeneration>;

struct ServerMessage : BasicServerMessage<CurrentGeneration, DeviceConfigPart> {
    using BasicServerMessage::BasicServerMessage;
};

// Decodes a frame received from the server. version must be 25 or above (the
// client passes protocolVersion()); a lower one is a fault of the caller and
// fatal. A malformed message gives nothing: it ends inside a field its code
// requires, a flag byte is neither 0 nor 1, or a text count exceeds the bytes
// left. Bytes after the code's last field are ignored.
std::optional<ServerMessage> decodeServerMessage(const std::vector<std::uint8_t>& bytes,
                                                 int version);

// isNotificationCode (ServerMessageParts.h) sorts a decoded message: codes
// above lastReplyCode are notifications, the others replies.

// The server's half: encodes the message in the layout of the peer's version.
// A part the code requires but that is empty, or texts longer than the code's
// maximum allows, are faults of the message's producer and fatal.
std::vector<std::uint8_t> encodeServerMessage(const ServerMessage& message, int peerVersion);

}  // namespace common
