// The server message as peers of versions 18 to 24 know it. The same codes and
// parts as the current generation, except the device part, which carries ten
// 8-bit values in place of five 16-bit and five 8-bit ones:
//   code 13: code, value (8), first text, second text (sized), flag, ten 8-bit values
//            39 + t1 + t2 bytes, at most 92
//   code 11: code 13's layout, then the screen part; 95 + t1 + t2, at most 148
// Every other layout and maximum equals the current generation's
// (GenerationV18 holds this generation's numbers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/ServerMessage.h"
#include "protocol/ServerMessageParts.h"

namespace common {

enum class ServerMessageCodeV18 : std::int32_t {
    ConnectAccepted = 11,
    DeviceConfigCleared = 12,
    DeviceConfig = 13,
    DeviceEvent = 14,
    ConnectionLost = 15,
    ServerScreenChanged = 16,
    TargetShown = 17,
    TargetMoves = 18,
    TargetHidden = 19,
    CalibrationSucceeded = 20,
    CalibrationFailed = 21,
    ValidationResult = 22,
    ValidationFailed = 23,
    GazeEventFirst = 24,
    GazeEventSecond = 25,
};

struct DeviceConfigPartV18 {
    std::uint64_t value = 0;
    std::string firstText;
    std::string secondText;
    bool flag = false;
    std::array<std::uint8_t, 10> values8{};

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.value, p.firstText, p.secondText, p.flag, p.values8);
    }
};

using ScreenConfigPartV18 = BasicScreenConfigPart<GenerationV18>;
using TargetPositionPartV18 = BasicTargetPositionPart<GenerationV18>;
using TargetFlagsPartV18 = BasicTargetFlagsPart<GenerationV18>;
using TargetDurationPartV18 = BasicTargetDurationPart<GenerationV18>;
using ValidationPartV18 = BasicValidationPart<GenerationV18>;
using GazeEventPartV18 = BasicGazeEventPart<GenerationV18>;

struct ServerMessageV18 {
    using Generation = GenerationV18;

    ServerMessageCodeV18 code{};
    std::optional<DeviceConfigPartV18> deviceConfig;      // codes 11, 13
    std::optional<ScreenConfigPartV18> screenConfig;      // codes 11, 16
    std::optional<TargetPositionPartV18> targetPosition;  // codes 17, 18
    std::optional<TargetFlagsPartV18> targetFlags;        // codes 18, 19
    std::optional<TargetDurationPartV18> targetDuration;  // code 18
    std::optional<ValidationPartV18> validation;          // code 22
    std::optional<GazeEventPartV18> gazeEvent;            // codes 24, 25

    ServerMessageV18() = default;
    explicit ServerMessageV18(ServerMessageCodeV18 messageCode) : code(messageCode) {}

    template <typename Self>
    static auto wireParts(Self& m) {
        return std::tie(m.deviceConfig, m.screenConfig, m.targetPosition, m.targetFlags,
                        m.targetDuration, m.validation, m.gazeEvent);
    }
};

// Reads the bytes in this generation's layout; version must be 18 or above
// (fatal otherwise; there is no fallback to an older layout). A malformed
// message gives nothing, as in the current generation.
std::optional<ServerMessageV18> decodeServerMessageV18(const std::vector<std::uint8_t>& bytes,
                                                       int version);

// Peers of version 18 and above get this layout; older peers the next older
// generation, through toServerMessageV13.
std::vector<std::uint8_t> encodeServerMessageV18(const ServerMessageV18& message,
                                                 int peerVersion);

// From the current generation: codes 0 to 25 unchanged, every other code 1.
// Each 16-bit device value of 255 or less becomes an 8-bit value (a larger one
// becomes 0), followed by the five 8-bit values; the flag is carried over, and
// so are the texts when they fit this layout's 53 bytes together (longer ones
// are left empty, so every message the current encoder accepts reaches these
// peers). The other parts are copied.
ServerMessageV18 toServerMessageV18(const ServerMessage& message);

}  // namespace common
