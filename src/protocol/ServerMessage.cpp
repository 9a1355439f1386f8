#include "protocol/ServerMessage.h"

#include <tuple>

#include "protocol/FailureText.h"
#include "protocol/ServerMessageCodec.h"
#include "protocol/ServerMessageV18.h"

namespace common {

namespace {

constexpr int firstCurrentVersion = 25;

}  // namespace

bool operator==(const DeviceConfigPart& a, const DeviceConfigPart& b) {
    return std::tie(a.value, a.firstText, a.secondText, a.flag, a.values16, a.values8) ==
           std::tie(b.value, b.firstText, b.secondText, b.flag, b.values16, b.values8);
}

bool operator==(const ServerMessage& a, const ServerMessage& b) {
    return a.code == b.code && a.deviceConfig == b.deviceConfig &&
           a.screenConfig == b.screenConfig && a.targetPosition == b.targetPosition &&
           a.targetFlags == b.targetFlags && a.targetDuration == b.targetDuration &&
           a.validation == b.validation && a.gazeEvent == b.gazeEvent;
}

std::size_t encodedPartSize(const DeviceConfigPart& part) {
    return 8 + 8 + part.firstText.size() + 8 + part.secondText.size() + 1 + 2 * 5 + 5;
}

void appendPart(std::vector<std::uint8_t>& bytes, const DeviceConfigPart& part) {
    appendValue<std::uint64_t>(bytes, part.value);
    appendSizedString(bytes, part.firstText);
    appendSizedString(bytes, part.secondText);
    appendValue<bool>(bytes, part.flag);
    for (std::uint16_t value : part.values16) {
        appendValue<std::uint16_t>(bytes, value);
    }
    for (std::uint8_t value : part.values8) {
        appendValue<std::uint8_t>(bytes, value);
    }
}

void readPart(ByteCursor& cursor, DeviceConfigPart& part) {
    cursor.read(part.value);
    part.firstText = readSizedString(cursor);
    part.secondText = readSizedString(cursor);
    cursor.read(part.flag);
    for (std::uint16_t& value : part.values16) {
        cursor.read(value);
    }
    for (std::uint8_t& value : part.values8) {
        cursor.read(value);
    }
}

template <ServerMessageCode Code>
void checkMaxEncodedSize(const std::vector<std::uint8_t>& encoded) {
    static_assert(maxEncodedSize(Code) > 0, "only codes with a maximum are checked");
    if (encoded.size() > maxEncodedSize(Code)) {
        detail::failEncodedTooLong();
    }
}

void checkMaxForCode(const std::vector<std::uint8_t>& encoded, ServerMessageCode code) {
    using C = ServerMessageCode;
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

std::optional<ServerMessage> decodeServerMessage(const std::vector<std::uint8_t>& bytes,
                                                 int version) {
    if (version < firstCurrentVersion) {
        detail::failVersionBelowLayout();
    }
    return detail::decodeMessageParts<ServerMessage>(bytes);
}

bool isNotificationCode(const ServerMessage& message) {
    return static_cast<std::int32_t>(message.code) > 11;
}

std::vector<std::uint8_t> encodeServerMessage(const ServerMessage& message, int peerVersion) {
    if (peerVersion >= firstCurrentVersion) {
        return detail::encodeMessageParts(message);
    }
    // Older peers get their own generation, one step down at a time.
    return encodeServerMessageV18(toServerMessageV18(message), peerVersion);
}

}  // namespace common
