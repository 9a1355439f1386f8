#include "protocol/ServerMessageV13.h"

#include "protocol/LegacyServerMessage.h"
#include "protocol/ServerMessageCodec.h"

namespace common {

namespace {

// What both device parts hold: the value and the ten 8-bit values. The texts
// and the flag of version 18 have no place here and come back empty and false.
template <typename To, typename From>
To copyDeviceValues(const From& from) {
    To to;
    to.value = from.value;
    to.values8 = from.values8;
    return to;
}

}  // namespace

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

ServerMessageV13 toServerMessageV13(const ServerMessageV18& message) {
    return detail::convertMessage<ServerMessageV13>(
        message, copyDeviceValues<DeviceConfigPartV13, DeviceConfigPartV18>);
}

ServerMessageV18 fromServerMessageV13(const ServerMessageV13& message) {
    return detail::convertMessage<ServerMessageV18>(
        message, copyDeviceValues<DeviceConfigPartV18, DeviceConfigPartV13>);
}

}  // namespace common
