#include "protocol/ServerMessageV18.h"

#include <tuple>

#include "protocol/ServerMessageCodec.h"
#include "protocol/ServerMessageV13.h"

namespace common {

namespace {

constexpr int firstV18Version = 18;

ServerMessageCodeV18 toCodeV18(ServerMessageCode code) {
    const std::int32_t value = static_cast<std::int32_t>(code);
    return static_cast<ServerMessageCodeV18>(value >= 0 && value <= 25 ? value : 1);
}

}  // namespace

bool operator==(const DeviceConfigPartV18& a, const DeviceConfigPartV18& b) {
    return std::tie(a.value, a.firstText, a.secondText, a.flag, a.values8) ==
           std::tie(b.value, b.firstText, b.secondText, b.flag, b.values8);
}

bool operator==(const ServerMessageV18& a, const ServerMessageV18& b) {
    return a.code == b.code && a.deviceConfig == b.deviceConfig &&
           a.screenConfig == b.screenConfig && a.targetPosition == b.targetPosition &&
           a.targetFlags == b.targetFlags && a.targetDuration == b.targetDuration &&
           a.validation == b.validation && a.gazeEvent == b.gazeEvent;
}

std::size_t encodedPartSize(const DeviceConfigPartV18& part) {
    return 8 + 8 + part.firstText.size() + 8 + part.secondText.size() + 1 + 10;
}

void appendPart(std::vector<std::uint8_t>& bytes, const DeviceConfigPartV18& part) {
    appendValue<std::uint64_t>(bytes, part.value);
    appendSizedString(bytes, part.firstText);
    appendSizedString(bytes, part.secondText);
    appendValue<bool>(bytes, part.flag);
    for (std::uint8_t value : part.values8) {
        appendValue<std::uint8_t>(bytes, value);
    }
}

void readPart(ByteCursor& cursor, DeviceConfigPartV18& part) {
    cursor.read(part.value);
    part.firstText = readSizedString(cursor);
    part.secondText = readSizedString(cursor);
    cursor.read(part.flag);
    for (std::uint8_t& value : part.values8) {
        cursor.read(value);
    }
}

template <ServerMessageCodeV18 Code>
void checkMaxEncodedSize(const std::vector<std::uint8_t>& encoded) {
    static_assert(maxEncodedSize(Code) > 0, "only codes with a maximum are checked");
    if (encoded.size() > maxEncodedSize(Code)) {
        detail::failEncodedTooLong();
    }
}

void checkMaxForCode(const std::vector<std::uint8_t>& encoded, ServerMessageCodeV18 code) {
    using C = ServerMessageCodeV18;
    switch (code) {
        case C::ConnectAccepted: return checkMaxEncodedSize<C::ConnectAccepted>(encoded);
        case C::DeviceConfig: return checkMaxEncodedSize<C::DeviceConfig>(encoded);
        case C::ServerScreenChanged: return checkMaxEncodedSize<C::ServerScreenChanged>(encoded);
        case C::TargetShown: return checkMaxEncodedSize<C::TargetShown>(encoded);
        case C::TargetMoves: return checkMaxEncodedSize<C::TargetMoves>(encoded);
        case C::TargetHidden: return checkMaxEncodedSize<C::TargetHidden>(encoded);
        case C::ValidationResult: return checkMaxEncodedSize<C::ValidationResult>(encoded);
        case C::GazeEventFirst: return checkMaxEncodedSize<C::GazeEventFirst>(encoded);
        case C::GazeEventSecond: return checkMaxEncodedSize<C::GazeEventSecond>(encoded);
        default: return;
    }
}

std::optional<ServerMessageV18> decodeServerMessageV18(const std::vector<std::uint8_t>& bytes,
                                                       int version) {
    if (version < firstV18Version) {
        detail::failVersionBelowLayout();
    }
    return detail::decodeMessageParts<ServerMessageV18>(bytes);
}

std::vector<std::uint8_t> encodeServerMessageV18(const ServerMessageV18& message,
                                                 int peerVersion) {
    if (peerVersion >= firstV18Version) {
        return detail::encodeMessageParts(message);
    }
    return encodeServerMessageV13(toServerMessageV13(message), peerVersion);
}

bool isNotificationCode(const ServerMessageV18& message) {
    return static_cast<std::int32_t>(message.code) > 11;
}

ServerMessageV18 toServerMessageV18(const ServerMessage& message) {
    ServerMessageV18 out(toCodeV18(message.code));
    if (message.deviceConfig) {
        const DeviceConfigPart& from = *message.deviceConfig;
        DeviceConfigPartV18& to = out.deviceConfig.emplace();
        to.value = from.value;
        for (std::size_t i = 0; i < 5; ++i) {
            to.values8[i] = from.values16[i] <= 255 ? static_cast<std::uint8_t>(from.values16[i]) : 0;
            to.values8[5 + i] = from.values8[i];
        }
        // This generation's layout has room for the flag and for texts of up to
        // 53 bytes together; longer ones stay empty, as the conversion leaves
        // them when it does not carry them, so the message fits its maximum.
        if (from.firstText.size() + from.secondText.size() <= 53) {
            to.firstText = from.firstText;
            to.secondText = from.secondText;
        }
        to.flag = from.flag;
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
    if (message.gazeEvent) {
        out.gazeEvent = convertPart<GenerationV18>(*message.gazeEvent);
    }
    return out;
}

}  // namespace common
