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

using ServerMessageCodeV18 = ServerMessageCodes<GenerationV18>::Code;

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

struct ServerMessageV18 : BasicServerMessage<GenerationV18, DeviceConfigPartV18> {
    using BasicServerMessage::BasicServerMessage;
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
