// What every generation of the message from the server shares.
//
// - The generations themselves: one traits type per generation (its first
//   peer version, its last code, whether it has the gaze-event part, the size
//   of its device message and the room that leaves for texts). The traits also
//   tag the part types, so a part of one generation never passes for another.
// - The parts that keep one shape in every generation (screen, target
//   position, flags and duration, validation result, gaze event); the device
//   part differs per generation and lives with its generation.
// - Which parts a code carries, where replies end and notifications begin, and
//   the largest encoded size per code in each generation.
// - One member-wise codec for every part: a part lists its members in wire
//   order (wireMembers), and comparison, conversion between generations,
//   encoded size, append and read all follow that list. Numbers and flags
//   travel raw, texts as sized strings, the screen id as its 32 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/Globals.h"
#include "protocol/ByteCursor.h"

namespace common {

// ---- the generations ----

// One generation of the server message as a row of numbers:
//   FirstVersion     the oldest peer version that reads its layout
//   LastCode         its highest code; a higher one becomes 1 when converted into it
//   HasGazeEvent     whether codes 24 and 25 carry the gaze-event part (else the code alone)
//   DeviceFixedSize  code 13's encoded size with both texts empty
//   DeviceTextRoom   what the maxima of codes 11 and 13 leave above that size
//   InvalidValue     what every value of a new validation part holds
template <int FirstVersion, std::int32_t LastCode, bool HasGazeEvent,
          std::size_t DeviceFixedSize, std::size_t DeviceTextRoom, const double& InvalidValue>
struct ServerMessageGeneration {
    static constexpr int firstVersion = FirstVersion;
    static constexpr std::int32_t lastCode = LastCode;
    static constexpr bool hasGazeEvent = HasGazeEvent;
    static constexpr std::size_t deviceFixedSize = DeviceFixedSize;
    static constexpr std::size_t deviceTextRoom = DeviceTextRoom;
    static double invalidValue() noexcept { return InvalidValue; }
};

// Peers of version 25 and above; 18 to 24 (ten 8-bit device values in place
// of 16-bit and 8-bit ones); 13 to 17 (a device part without texts and flag,
// no gaze-event part). The oldest layout has no texts, yet its maxima leave 6
// bytes above its fixed size.
using CurrentGeneration = ServerMessageGeneration<25, 25, true, 44, 56, invalidValueCurrent>;
using GenerationV18 = ServerMessageGeneration<18, 25, true, 39, 53, invalidValueV18>;
using GenerationV13 = ServerMessageGeneration<13, 23, false, 22, 6, invalidValueV13>;

// Codes up to this one answer a request; every code above it (also codes
// outside the table) is a notification the server sends on its own.
inline constexpr std::int32_t lastReplyCode = 11;

constexpr bool isNotificationCodeValue(std::int32_t code) noexcept {
    return code > lastReplyCode;
}

// ---- the shared parts ----

inline constexpr std::size_t screenIdSize = 32;
inline constexpr std::size_t validationPointCount = 4;
inline constexpr std::size_t validationEntrySize = 12;

// The screen the server uses.
template <typename Generation>
struct BasicScreenConfigPart {
    std::array<char, screenIdSize> screenId{};  // NUL-padded, no terminator required
    std::int32_t width = 0;                     // pixels
    std::int32_t height = 0;
    double widthMm = 0;
    double heightMm = 0;

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.screenId, p.width, p.height, p.widthMm, p.heightMm);
    }
};

// Where the calibration target stands, in pixels of the server's screen.
template <typename Generation>
struct BasicTargetPositionPart {
    double x = 0;
    double y = 0;

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.x, p.y);
    }
};

// Passed on unchanged into the target's draw commands.
template <typename Generation>
struct BasicTargetFlagsPart {
    bool firstFlag = false;
    bool secondFlag = false;

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.firstFlag, p.secondFlag);
    }
};

// Duration of a target move in microseconds.
template <typename Generation>
struct BasicTargetDurationPart {
    std::int64_t duration = 0;

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.duration);
    }
};

// One entry of twelve values per validation point, in point order.
template <typename Generation>
struct BasicValidationPart {
    std::array<std::array<double, validationEntrySize>, validationPointCount> entries;
    BasicValidationPart() {
        for (auto& entry : entries) {
            entry.fill(Generation::invalidValue());
        }
    }

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.entries);
    }
};

// Handed to the gaze-event listener.
template <typename Generation>
struct BasicGazeEventPart {
    double real1 = 0;
    double real2 = 0;
    std::int32_t integer1 = 0;
    std::int32_t integer2 = 0;
    std::int64_t stamp1 = 0;
    std::int64_t stamp2 = 0;

    template <typename Self>
    static auto wireMembers(Self& p) {
        return std::tie(p.real1, p.real2, p.integer1, p.integer2, p.stamp1, p.stamp2);
    }
};

// Encoded sizes of the shared parts and of the code.
inline constexpr std::size_t codeSize = 4;
inline constexpr std::size_t screenConfigPartSize = screenIdSize + 4 + 4 + 8 + 8;  // 56
inline constexpr std::size_t targetPositionPartSize = 16;
inline constexpr std::size_t targetFlagsPartSize = 2;
inline constexpr std::size_t targetDurationPartSize = 8;
inline constexpr std::size_t validationPartSize = validationPointCount * validationEntrySize * 8;
inline constexpr std::size_t gazeEventPartSize = 8 + 8 + 4 + 4 + 8 + 8;  // 40

// ---- which parts a code carries, and its maximum ----

// The same table in every generation that has the parts (the oldest cursor
// generation has no gaze-event part).
struct CodeParts {
    bool deviceConfig = false;    // 11, 13
    bool screenConfig = false;    // 11, 16
    bool targetPosition = false;  // 17, 18
    bool targetFlags = false;     // 18, 19
    bool targetDuration = false;  // 18
    bool validation = false;      // 22
    bool gazeEvent = false;       // 24, 25

    // In wire order, as a message lists its parts (wireParts).
    constexpr std::array<bool, 7> inWireOrder() const noexcept {
        return {deviceConfig, screenConfig, targetPosition, targetFlags,
                targetDuration, validation, gazeEvent};
    }
};

constexpr CodeParts partsOfCode(std::int32_t code) noexcept {
    CodeParts parts;
    parts.deviceConfig = code == 11 || code == 13;
    parts.screenConfig = code == 11 || code == 16;
    parts.targetPosition = code == 17 || code == 18;
    parts.targetFlags = code == 18 || code == 19;
    parts.targetDuration = code == 18;
    parts.validation = code == 22;
    parts.gazeEvent = code == 24 || code == 25;
    return parts;
}

// The largest encoded size of a code in a generation; 0 where it has none.
// Only the device messages can exceed it (texts above the generation's room);
// for every other code it equals the fixed size.
template <typename Generation>
constexpr std::size_t maxEncodedSize(std::int32_t code) noexcept {
    const std::size_t deviceMax = Generation::deviceFixedSize + Generation::deviceTextRoom;
    switch (code) {
        case 11: return deviceMax + screenConfigPartSize;
        case 13: return deviceMax;
        case 16: return codeSize + screenConfigPartSize;
        case 17: return codeSize + targetPositionPartSize;
        case 18:
            return codeSize + targetPositionPartSize + targetFlagsPartSize +
                   targetDurationPartSize;
        case 19: return codeSize + targetFlagsPartSize;
        case 22: return codeSize + validationPartSize;
        case 24:
        case 25: return Generation::hasGazeEvent ? codeSize + gazeEventPartSize : 0;
        default: return 0;
    }
}

static_assert(maxEncodedSize<CurrentGeneration>(11) == 156 &&
              maxEncodedSize<CurrentGeneration>(13) == 100 &&
              maxEncodedSize<GenerationV18>(11) == 148 && maxEncodedSize<GenerationV18>(13) == 92 &&
              maxEncodedSize<GenerationV13>(11) == 84 && maxEncodedSize<GenerationV13>(13) == 28,
              "device message maxima");
static_assert(maxEncodedSize<CurrentGeneration>(18) == 30 &&
              maxEncodedSize<CurrentGeneration>(22) == 388 &&
              maxEncodedSize<GenerationV18>(24) == 44 && maxEncodedSize<GenerationV13>(25) == 0,
              "fixed-size maxima");

// ---- the member-wise codec ----

namespace detail {

template <typename T>
using IfNumber = std::enable_if_t<std::is_arithmetic_v<T>, int>;

// Encoded size.
inline std::size_t memberSize(const std::string& text) { return 8 + text.size(); }
template <typename T, IfNumber<T> = 0>
std::size_t memberSize(const T&) {
    return cursorWidth<T>;
}
template <typename T, std::size_t N>
std::size_t memberSize(const std::array<T, N>& values) {
    std::size_t size = 0;
    for (const T& value : values) {
        size += memberSize(value);
    }
    return size;
}

// Append.
inline void appendMember(std::vector<std::uint8_t>& bytes, const std::string& text) {
    appendSizedString(bytes, text);
}
template <typename T, IfNumber<T> = 0>
void appendMember(std::vector<std::uint8_t>& bytes, const T& value) {
    appendValue<T>(bytes, value);
}
template <std::size_t N>
void appendMember(std::vector<std::uint8_t>& bytes, const std::array<char, N>& chars) {
    bytes.insert(bytes.end(), chars.begin(), chars.end());  // as they are
}
template <typename T, std::size_t N>
void appendMember(std::vector<std::uint8_t>& bytes, const std::array<T, N>& values) {
    for (const T& value : values) {
        appendMember(bytes, value);
    }
}

// Read (a failure marks the cursor).
inline void readMember(ByteCursor& cursor, std::string& text) { text = readSizedString(cursor); }
template <typename T, IfNumber<T> = 0>
void readMember(ByteCursor& cursor, T& value) {
    cursor.read(value);
}
template <std::size_t N>
void readMember(ByteCursor& cursor, std::array<char, N>& chars) {
    readChars(cursor, chars.data(), N);  // no terminator handling
}
template <typename T, std::size_t N>
void readMember(ByteCursor& cursor, std::array<T, N>& values) {
    for (T& value : values) {
        readMember(cursor, value);
    }
}

template <typename Tuple, typename F>
void forEachMember(Tuple&& members, F&& f) {
    std::apply([&](auto&... member) { (f(member), ...); }, members);
}

}  // namespace detail

// Every part lists its members; these follow the list.
template <typename Part>
auto operator==(const Part& a, const Part& b) -> decltype(Part::wireMembers(a), bool()) {
    return Part::wireMembers(a) == Part::wireMembers(b);
}
template <typename Part>
auto operator!=(const Part& a, const Part& b) -> decltype(Part::wireMembers(a), bool()) {
    return !(a == b);
}

template <typename Part>
auto encodedPartSize(const Part& part) -> decltype(Part::wireMembers(part), std::size_t()) {
    std::size_t size = 0;
    detail::forEachMember(Part::wireMembers(part),
                          [&](const auto& member) { size += detail::memberSize(member); });
    return size;
}

template <typename Part>
auto appendPart(std::vector<std::uint8_t>& bytes, const Part& part)
    -> decltype(Part::wireMembers(part), void()) {
    detail::forEachMember(Part::wireMembers(part),
                          [&](const auto& member) { detail::appendMember(bytes, member); });
}

template <typename Part>
auto readPart(ByteCursor& cursor, Part& part) -> decltype(Part::wireMembers(part), void()) {
    detail::forEachMember(Part::wireMembers(part),
                          [&](auto& member) { detail::readMember(cursor, member); });
}

// ---- the message ----

// The codes, numbered alike in every generation; each generation has its own
// code type. 0 to 10 are results of requests (each request maps them to its own
// result); a code outside the table is carried as it is.
template <typename Generation>
struct ServerMessageCodes {
    enum class Code : std::int32_t {
        ConnectAccepted = 11,       // with device part and screen part
        DeviceConfigCleared = 12,
        DeviceConfig = 13,          // with device part
        DeviceEvent = 14,
        ConnectionLost = 15,
        ServerScreenChanged = 16,   // with screen part
        TargetShown = 17,           // with target position
        TargetMoves = 18,           // with target position, flags and duration
        TargetHidden = 19,          // with target flags
        CalibrationSucceeded = 20,
        CalibrationFailed = 21,
        ValidationResult = 22,      // with validation part
        ValidationFailed = 23,
        GazeEventFirst = 24,        // with gaze-event part (the code alone before version 18)
        GazeEventSecond = 25,       // likewise
    };
};

template <typename Generation, bool = Generation::hasGazeEvent>
struct GazeEventSlot {
    std::optional<BasicGazeEventPart<Generation>> gazeEvent;  // codes 24, 25
};
template <typename Generation>
struct GazeEventSlot<Generation, false> {};

// A message of one generation: its code and the optional parts the code
// carries (an engaged part that the code does not carry is never written).
// DevicePart is the generation's own device part.
template <typename G, typename DevicePart>
struct BasicServerMessage : GazeEventSlot<G> {
    using Generation = G;
    using Code = typename ServerMessageCodes<G>::Code;

    Code code{};
    std::optional<DevicePart> deviceConfig;                          // codes 11, 13
    std::optional<BasicScreenConfigPart<G>> screenConfig;           // codes 11, 16
    std::optional<BasicTargetPositionPart<G>> targetPosition;       // codes 17, 18
    std::optional<BasicTargetFlagsPart<G>> targetFlags;             // codes 18, 19
    std::optional<BasicTargetDurationPart<G>> targetDuration;       // code 18
    std::optional<BasicValidationPart<G>> validation;               // code 22

    BasicServerMessage() = default;
    explicit BasicServerMessage(Code messageCode) : code(messageCode) {}

    // The parts in wire order, A to G (as CodeParts::inWireOrder).
    template <typename Self>
    static auto wireParts(Self& m) {
        auto parts = std::tie(m.deviceConfig, m.screenConfig, m.targetPosition, m.targetFlags,
                              m.targetDuration, m.validation);
        if constexpr (G::hasGazeEvent) {
            return std::tuple_cat(parts, std::tie(m.gazeEvent));
        } else {
            return parts;
        }
    }
};

// Two messages are equal when their codes and parts are.
template <typename Message>
auto operator==(const Message& a, const Message& b) -> decltype(Message::wireParts(a), bool()) {
    return a.code == b.code && Message::wireParts(a) == Message::wireParts(b);
}
template <typename Message>
auto operator!=(const Message& a, const Message& b) -> decltype(Message::wireParts(a), bool()) {
    return !(a == b);
}

// Codes 12 and above (also unknown ones) are notifications; 11 and below (also
// negative ones) are replies.
template <typename Message>
auto isNotificationCode(const Message& message) -> decltype(Message::wireParts(message), bool()) {
    return isNotificationCodeValue(static_cast<std::int32_t>(message.code));
}

// The same shared part in another generation, member by member.
template <typename To, template <typename> class Part, typename From>
Part<To> convertPart(const Part<From>& part) {
    Part<To> out;
    Part<To>::wireMembers(out) = Part<From>::wireMembers(part);
    return out;
}

}  // namespace common
