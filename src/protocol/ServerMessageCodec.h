// The one codec of every cursor generation of the server message: the code,
// then the parts its code carries, in wire order. A generation supplies its
// record (code, `Generation` traits, its optional parts listed by `wireParts`)
// and its device part (listed by `wireMembers`); everything else is shared:
// decoding, encoding with the producer's rules, the maxima, the code tables and
// the conversions between generations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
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

// Calls f(index, optional part) for every part of the message in wire order.
template <typename Message, typename F>
void forEachPart(Message& message, F&& f) {
    auto parts = std::remove_const_t<Message>::wireParts(message);
    std::apply([&](auto&... part) {
        std::size_t index = 0;
        (f(index++, part), ...);
    }, parts);
}

// Received bytes: the message, or nothing when it is malformed (it ends inside
// a field its code requires, a flag byte is neither 0 nor 1, or a text count
// exceeds the bytes left). Bytes after the code's last field are ignored. No
// code carries the validation part together with a target part, so one order
// serves every layout.
template <typename Message>
std::optional<Message> decodeMessageParts(const std::vector<std::uint8_t>& bytes) {
    Message message;
    ByteCursor cursor{&bytes, 0};
    cursor.read(message.code);
    if (cursor.failed) {
        return std::nullopt;
    }
    const auto carried = partsOfCode(static_cast<std::int32_t>(message.code)).inWireOrder();
    forEachPart(message, [&](std::size_t index, auto& part) {
        if (carried[index]) {
            readPart(cursor, part.emplace());
        }
    });
    if (cursor.failed) {
        return std::nullopt;
    }
    return message;
}

// The version rule of a generation's decoder: a version below its layout is a
// fault of the caller.
template <typename Message>
std::optional<Message> decodeFromVersion(const std::vector<std::uint8_t>& bytes, int version) {
    if (version < Message::Generation::firstVersion) {
        failVersionBelowLayout();
    }
    return decodeMessageParts<Message>(bytes);
}

// Fatal when the encoded bytes exceed the maximum of the code.
template <typename Generation>
void checkMaxEncodedSize(const std::vector<std::uint8_t>& encoded, std::int32_t code) {
    const std::size_t maximum = maxEncodedSize<Generation>(code);
    if (maximum > 0 && encoded.size() > maximum) {
        failEncodedTooLong();
    }
}

using MissingPartFailure = void (*)();
inline constexpr MissingPartFailure missingPartFailures[] = {
    failMissingDeviceConfig, failMissingScreenConfig,   failMissingTargetPosition,
    failMissingTargetFlags,  failMissingTargetDuration, failMissingValidation,
    failMissingGazeEvent,
};

// Our own message: a part its code requires but that is empty, or an encoded
// size above the code's maximum, is fatal. Parts the code does not carry are
// not written even when they are engaged.
template <typename Message>
std::vector<std::uint8_t> encodeMessageParts(const Message& message) {
    const std::int32_t code = static_cast<std::int32_t>(message.code);
    const auto carried = partsOfCode(code).inWireOrder();
    std::size_t size = codeSize;
    forEachPart(message, [&](std::size_t index, const auto& part) {
        size += carried[index] && part ? encodedPartSize(*part) : 0;
    });
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    appendValue(bytes, message.code);
    forEachPart(message, [&](std::size_t index, const auto& part) {
        if (!carried[index]) {
            return;
        }
        if (!part) {
            missingPartFailures[index]();
        }
        appendPart(bytes, *part);
    });
    checkMaxEncodedSize<typename Message::Generation>(bytes, code);
    return bytes;
}

// A generation's encoder: its own layout for peers it serves, else what the
// next older generation makes of the converted message.
template <typename Message, typename StepDown>
std::vector<std::uint8_t> encodeOrStepDown(const Message& message, int peerVersion,
                                           StepDown&& stepDown) {
    if (peerVersion >= Message::Generation::firstVersion) {
        return encodeMessageParts(message);
    }
    return stepDown();
}

// A code in another generation: codes both know are kept, a code only the
// source knows is fatal (it has no counterpart), every other code becomes 1.
template <typename To, typename From, typename Code>
Code convertCode(std::int32_t code) {
    if (code >= 0 && code <= std::min(To::lastCode, From::lastCode)) {
        return static_cast<Code>(code);
    }
    if (code > To::lastCode && code <= From::lastCode) {
        failNoCounterpart();
    }
    return static_cast<Code>(1);
}

// Parts 1 to sizeof...(I) of one message into the same parts of another.
template <typename ToGeneration, typename FromParts, typename ToParts, std::size_t... I>
void convertSharedParts(const FromParts& from, const ToParts& to, std::index_sequence<I...>) {
    const auto convertOne = [](const auto& source, auto& target) {
        if (source) {
            target = convertPart<ToGeneration>(*source);
        }
    };
    (convertOne(std::get<I + 1>(from), std::get<I + 1>(to)), ...);
}

// A message in another generation: the code by convertCode, the device part
// (the first part) by convertDevice, the shared parts member by member; a part
// that the target generation lacks is dropped, an empty part stays empty.
template <typename To, typename From, typename ConvertDevice>
To convertMessage(const From& from, ConvertDevice&& convertDevice) {
    using ToGeneration = typename To::Generation;
    To out(convertCode<ToGeneration, typename From::Generation, typename To::Code>(
        static_cast<std::int32_t>(from.code)));
    if (from.deviceConfig) {
        out.deviceConfig = convertDevice(*from.deviceConfig);
    }
    const auto fromParts = From::wireParts(from);
    const auto toParts = To::wireParts(out);
    constexpr std::size_t shared = std::min(std::tuple_size_v<decltype(fromParts)>,
                                            std::tuple_size_v<decltype(toParts)>) - 1;
    convertSharedParts<ToGeneration>(fromParts, toParts, std::make_index_sequence<shared>{});
    return out;
}

}  // namespace detail
}  // namespace common
