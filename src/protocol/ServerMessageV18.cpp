#include "protocol/ServerMessageV18.h"

#include "protocol/ServerMessageCodec.h"
#include "protocol/ServerMessageV13.h"

namespace common {

namespace {

// The flag always fits; the texts when they fit this layout's room, and
// otherwise they stay empty, as the conversion leaves them when it does not
// carry them.
DeviceConfigPartV18 toDeviceConfigV18(const DeviceConfigPart& from) {
    DeviceConfigPartV18 to;
    to.value = from.value;
    for (std::size_t i = 0; i < from.values16.size(); ++i) {
        to.values8[i] = from.values16[i] <= 255 ? static_cast<std::uint8_t>(from.values16[i]) : 0;
        to.values8[from.values16.size() + i] = from.values8[i];
    }
    if (from.firstText.size() + from.secondText.size() <= GenerationV18::deviceTextRoom) {
        to.firstText = from.firstText;
        to.secondText = from.secondText;
    }
    to.flag = from.flag;
    return to;
}

}  // namespace

std::optional<ServerMessageV18> decodeServerMessageV18(const std::vector<std::uint8_t>& bytes,
                                                       int version) {
    return detail::decodeFromVersion<ServerMessageV18>(bytes, version);
}

std::vector<std::uint8_t> encodeServerMessageV18(const ServerMessageV18& message,
                                                 int peerVersion) {
    return detail::encodeOrStepDown(message, peerVersion, [&] {
        return encodeServerMessageV13(toServerMessageV13(message), peerVersion);
    });
}

ServerMessageV18 toServerMessageV18(const ServerMessage& message) {
    return detail::convertMessage<ServerMessageV18>(message, toDeviceConfigV18);
}

}  // namespace common
