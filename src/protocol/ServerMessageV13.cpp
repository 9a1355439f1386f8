#include "protocol/ServerMessageV13.h"

#include <tuple>

#include "protocol/LegacyServerMessage.h"
#include "protocol/ServerMessageCodec.h"

namespace common {

namespace {

constexpr int firstV13Version = 13;

ServerMessageCodeV13 toCodeV13(ServerMessageCodeV18 code) {
    const std::int32_t value = static_cast<std::int32_t>(code);
    if (value == 24 || value == 25) {
        detail::failNoCounterpart();  // gaze events have no place before version 18
    }
    return static_cast<ServerMessageCodeV13>(value >= 0 && value <= 23 ? value : 1);
}

ServerMessageCodeV18 fromCodeV13(ServerMessageCodeV13 code) {
    const std::int32_t value = static_cast<std::int32_t>(code);
    return static_cast<ServerMessageCodeV18>(value >= 0 && value <= 23 ? value : 1);
}

}  // namespace

bool operator==(const DeviceConfigPartV13& a, const DeviceConfigPartV13& b) {
    return a.value == b.value && a.values8 == b.values8;
}

bool operator==(const ServerMessageV13& a, const ServerMessageV13& b) {
    return a.code == b.code && a.deviceConfig == b.deviceConfig &&
           a.screenConfig == b.screenConfig && a.targetPosition == b.targetPosition &&
           a.targetFlags == b.targetFlags && a.targetDuration == b.targetDuration &&
           a.validation == b.validation;
}

std::size_t encodedPartSize(const DeviceConfigPartV13&) { return 8 + 10; }

void appendPart(std::vector<std::uint8_t>& bytes, const DeviceConfigPartV13& part) {
    appendValue<std::uint64_t>(bytes, part.value);
    for (std::uint8_t value : part.values8) {
        appendValue<std::uint8_t>(bytes, value);
    }
}

void readPart(ByteCursor& cursor, DeviceConfigPartV13& part) {
    cursor.read(part.value);
    for (std::uint8_t& value : part.values8) {
        cursor.read(value);
    }
}

template <ServerMessageCodeV13 Code>
void checkMaxEncodedSize(const std::vector<std::uint8_t>& encoded) {
    static_assert(maxEncodedSize(Code) > 0, "only codes with a maximum are checked");
    if (encoded.size() > maxEncodedSize(Code)) {
        detail::failEncodedTooLong();
    }
}

void checkMaxForCode(const std::vector<std::uint8_t>& encoded, ServerMessageCodeV13 code) {
    using C = ServerMessageCodeV13;
    switch (code) {
        case C::ConnectAccepted: return checkMaxEncodedSize<C::ConnectAccepted>(encoded);
        case C::DeviceConfig: return checkMaxEncodedSize<C::DeviceConfig>(encoded);
        case C::ServerScreenChanged: return checkMaxEncodedSize<C::ServerScreenChanged>(encoded);
        case C::TargetShown: return checkMaxEncodedSize<C::TargetShown>(encoded);
        case C::TargetMoves: return checkMaxEncodedSize<C::TargetMoves>(encoded);
        case C::TargetHidden: return checkMaxEncodedSize<C::TargetHidden>(encoded);
        case C::ValidationResult: return checkMaxEncodedSize<C::ValidationResult>(encoded);
        default: return;
    }
}

std::optional<ServerMessageV13> decodeServerMessageV13(const std::vector<std::uint8_t>& bytes,
                                                       int version) {
    if (version < firstV13Version) {
        detail::failVersionBelowLayout();
    }
    return detail::decodeMessageParts<ServerMessageV13>(bytes);
}

std::vector<std::uint8_t> encodeServerMessageV13(const ServerMessageV13& message,
                                                 int peerVersion) {
    if (peerVersion >= firstV13Version) {
        return detail::encodeMessageParts(message);
    }
    return encodeLegacyServerMessage(toLegacyServerMessage(message), peerVersion);
}

bool isNotificationCode(const ServerMessageV13& message) {
    return static_cast<std::int32_t>(message.code) > 11;
}

ServerMessageV13 toServerMessageV13(const ServerMessageV18& message) {
    ServerMessageV13 out(toCodeV13(message.code));
    if (message.deviceConfig) {
        DeviceConfigPartV13& to = out.deviceConfig.emplace();
        to.value = message.deviceConfig->value;
        to.values8 = message.deviceConfig->values8;
    }
    if (message.screenConfig) {
        out.screenConfig = convertPart<GenerationV13>(*message.screenConfig);
    }
    if (message.targetPosition) {
        out.targetPosition = convertPart<GenerationV13>(*message.targetPosition);
    }
    if (message.targetFlags) {
        out.targetFlags = convertPart<GenerationV13>(*message.targetFlags);
    }
    if (message.targetDuration) {
        out.targetDuration = convertPart<GenerationV13>(*message.targetDuration);
    }
    if (message.validation) {
        out.validation = convertPart<GenerationV13>(*message.validation);
    }
    return out;
}

ServerMessageV18 fromServerMessageV13(const ServerMessageV13& message) {
    ServerMessageV18 out(fromCodeV13(message.code));
    if (message.deviceConfig) {
        DeviceConfigPartV18& to = out.deviceConfig.emplace();
        to.value = message.deviceConfig->value;
        to.values8 = message.deviceConfig->values8;
    }
    if (message.screenConfig) {
        out.screenConfig = convertPart<GenerationV18>(*message.screenConfig);
    }
    if (message.targetPosition) {
        out.targetPosition = convertPart<GenerationV18>(*message.targetPosition);
    }
    if (message.targetFlags) {
        out.targetFlags = convertPart<GenerationV18>(*message.targetFlags);
    }
    if (message.targetDuration) {
        out.targetDuration = convertPart<GenerationV18>(*message.targetDuration);
    }
    if (message.validation) {
        out.validation = convertPart<GenerationV18>(*message.validation);
    }
    return out;
}

}  // namespace common
