// The decode and encode steps that every cursor generation of the server
// message shares: the code, then the parts its code carries. A generation
// supplies its record (code, optional parts, `hasGazeEvent`), the readPart /
// appendPart / encodedPartSize functions of its own device part, and
// checkMaxForCode for its maxima.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/ByteCursor.h"
#include "protocol/ServerMessageParts.h"

namespace common {
namespace detail {

// Fatal reports of the encoders (our own messages) and of the decoders' callers.
[[noreturn]] void failMissingDeviceConfig();
[[noreturn]] void failMissingScreenConfig();
[[noreturn]] void failMissingTargetPosition();
[[noreturn]] void failMissingTargetFlags();
[[noreturn]] void failMissingTargetDuration();
[[noreturn]] void failMissingValidation();
[[noreturn]] void failMissingGazeEvent();
[[noreturn]] void failEncodedTooLong();
[[noreturn]] void failVersionBelowLayout();  // a decoder asked for a version it cannot read
[[noreturn]] void failNoCounterpart();       // a code without a place in the target generation

// Received bytes: the message, or nothing when it is malformed (it ends inside
// a field its code requires, a flag byte is neither 0 nor 1, or a text count
// exceeds the bytes left). Bytes after the code's last field are ignored.
template <typename Message>
std::optional<Message> decodeMessageParts(const std::vector<std::uint8_t>& bytes) {
    Message message;
    ByteCursor cursor{&bytes, 0};
    cursor.read(message.code);
    if (cursor.failed) {
        return std::nullopt;
    }
    const CodeParts parts = partsOfCode(static_cast<std::int32_t>(message.code));
    if (parts.deviceConfig) {
        readPart(cursor, message.deviceConfig.emplace());
    }
    if (parts.screenConfig) {
        readPart(cursor, message.screenConfig.emplace());
    }
    if (parts.validation) {
        readPart(cursor, message.validation.emplace());
    }
    if (parts.targetPosition) {
        readPart(cursor, message.targetPosition.emplace());
    }
    if (parts.targetFlags) {
        readPart(cursor, message.targetFlags.emplace());
    }
    if (parts.targetDuration) {
        readPart(cursor, message.targetDuration.emplace());
    }
    if constexpr (Message::hasGazeEvent) {
        if (parts.gazeEvent) {
            readPart(cursor, message.gazeEvent.emplace());
        }
    }
    if (cursor.failed) {
        return std::nullopt;
    }
    return message;
}

template <typename Part, typename Fail>
const Part& requirePart(const std::optional<Part>& part, Fail fail) {
    if (!part) {
        fail();
    }
    return *part;
}

// Our own message: a part its code requires but that is empty, or an encoded
// size above the code's maximum, is fatal. Parts the code does not carry are
// not written even when they are engaged.
template <typename Message>
std::vector<std::uint8_t> encodeMessageParts(const Message& message) {
    const CodeParts parts = partsOfCode(static_cast<std::int32_t>(message.code));
    std::size_t size = 4;
    if (parts.deviceConfig && message.deviceConfig) {
        size += encodedPartSize(*message.deviceConfig);
    }
    size += parts.screenConfig ? screenConfigPartSize : 0;
    size += parts.targetPosition ? targetPositionPartSize : 0;
    size += parts.targetFlags ? targetFlagsPartSize : 0;
    size += parts.targetDuration ? targetDurationPartSize : 0;
    size += parts.validation ? validationPartSize : 0;
    size += (Message::hasGazeEvent && parts.gazeEvent) ? gazeEventPartSize : 0;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    appendValue(bytes, message.code);
    if (parts.deviceConfig) {
        appendPart(bytes, requirePart(message.deviceConfig, failMissingDeviceConfig));
    }
    if (parts.screenConfig) {
        appendPart(bytes, requirePart(message.screenConfig, failMissingScreenConfig));
    }
    if (parts.targetPosition) {
        appendPart(bytes, requirePart(message.targetPosition, failMissingTargetPosition));
    }
    if (parts.targetFlags) {
        appendPart(bytes, requirePart(message.targetFlags, failMissingTargetFlags));
    }
    if (parts.targetDuration) {
        appendPart(bytes, requirePart(message.targetDuration, failMissingTargetDuration));
    }
    if (parts.validation) {
        appendPart(bytes, requirePart(message.validation, failMissingValidation));
    }
    if constexpr (Message::hasGazeEvent) {
        if (parts.gazeEvent) {
            appendPart(bytes, requirePart(message.gazeEvent, failMissingGazeEvent));
        }
    }
    checkMaxForCode(bytes, message.code);
    return bytes;
}

}  // namespace detail
}  // namespace common
