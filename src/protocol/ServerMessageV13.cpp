#include "protocol/ServerMessageV13.h"

#include "protocol/LegacyServerMessage.h"
#include "protocol/ServerMessageCodec.h"

namespace common {

std::optional<ServerMessageV13> decodeServerMessageV13(const std::vector<std::uint8_t>& bytes,
                                                       int version) {
    return detail::decodeFromVersion<ServerMessageV13>(bytes, version);
}

std::vector<std::uint8_t> encodeServerMessageV13(const ServerMessageV13& message,
                                                 int peerVersion) {
    return detail::encodeOrStepDown(message, peerVersion, [&] {
        return encodeLegacyServerMessage(toLegacyServerMessage(message), peerVersion);
    });
}

// Texts and flag have no place in this layout.
ServerMessageV13 toServerMessageV13(const ServerMessageV18& message) {
    return detail::convertMessage<ServerMessageV13>(message, [](const DeviceConfigPartV18& from) {
        DeviceConfigPartV13 to;
        to.value = from.value;
        to.values8 = from.values8;
        return to;
    });
}

// Empty texts and a false flag.
ServerMessageV18 fromServerMessageV13(const ServerMessageV13& message) {
    return detail::convertMessage<ServerMessageV18>(message, [](const DeviceConfigPartV13& from) {
        DeviceConfigPartV18 to;
        to.value = from.value;
        to.values8 = from.values8;
        return to;
    });
}

}  // namespace common
