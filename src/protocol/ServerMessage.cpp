#include "protocol/ServerMessage.h"

#include "protocol/ServerMessageCodec.h"
#include "protocol/ServerMessageV18.h"

namespace common {

std::optional<ServerMessage> decodeServerMessage(const std::vector<std::uint8_t>& bytes,
                                                 int version) {
    return detail::decodeFromVersion<ServerMessage>(bytes, version);
}

std::vector<std::uint8_t> encodeServerMessage(const ServerMessage& message, int peerVersion) {
    // Older peers get their own generation, one step down at a time.
    return detail::encodeOrStepDown(message, peerVersion, [&] {
        return encodeServerMessageV18(toServerMessageV18(message), peerVersion);
    });
}

}  // namespace common
