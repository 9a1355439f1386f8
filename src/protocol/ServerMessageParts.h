// The parts a server message carries beside its code that keep one shape in
// every generation of the message from the server: the server's screen, the
// calibration target's position, flags and move duration, the validation result
// and the gaze event. Each generation has its own part types (the tag
// parameter), so a message of one generation never passes for another; the
// conversions between generations copy them member by member.
//
// Also here: which parts a code carries, and the append/read functions of the
// shared parts, all in the append and cursor codec.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "common/Globals.h"
#include "protocol/ByteCursor.h"

namespace common {

// Generation tags: each names the invalid value its validation part starts with.
struct CurrentGeneration {
    static double invalidValue() noexcept { return invalidValueCurrent; }
};
struct GenerationV18 {
    static double invalidValue() noexcept { return invalidValueV18; }
};
struct GenerationV13 {
    static double invalidValue() noexcept { return invalidValueV13; }
};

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
};

// Where the calibration target stands, in pixels of the server's screen.
template <typename Generation>
struct BasicTargetPositionPart {
    double x = 0;
    double y = 0;
};

// Passed on unchanged into the target's draw commands.
template <typename Generation>
struct BasicTargetFlagsPart {
    bool firstFlag = false;
    bool secondFlag = false;
};

// Duration of a target move in microseconds.
template <typename Generation>
struct BasicTargetDurationPart {
    std::int64_t duration = 0;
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
};

template <typename G>
bool operator==(const BasicScreenConfigPart<G>& a, const BasicScreenConfigPart<G>& b) {
    return std::tie(a.screenId, a.width, a.height, a.widthMm, a.heightMm) ==
           std::tie(b.screenId, b.width, b.height, b.widthMm, b.heightMm);
}
template <typename G>
bool operator==(const BasicTargetPositionPart<G>& a, const BasicTargetPositionPart<G>& b) {
    return a.x == b.x && a.y == b.y;
}
template <typename G>
bool operator==(const BasicTargetFlagsPart<G>& a, const BasicTargetFlagsPart<G>& b) {
    return a.firstFlag == b.firstFlag && a.secondFlag == b.secondFlag;
}
template <typename G>
bool operator==(const BasicTargetDurationPart<G>& a, const BasicTargetDurationPart<G>& b) {
    return a.duration == b.duration;
}
template <typename G>
bool operator==(const BasicValidationPart<G>& a, const BasicValidationPart<G>& b) {
    return a.entries == b.entries;
}
template <typename G>
bool operator==(const BasicGazeEventPart<G>& a, const BasicGazeEventPart<G>& b) {
    return std::tie(a.real1, a.real2, a.integer1, a.integer2, a.stamp1, a.stamp2) ==
           std::tie(b.real1, b.real2, b.integer1, b.integer2, b.stamp1, b.stamp2);
}

// The same part in another generation, member by member.
template <typename To, typename From>
BasicScreenConfigPart<To> convertPart(const BasicScreenConfigPart<From>& p) {
    BasicScreenConfigPart<To> out;
    out.screenId = p.screenId;
    out.width = p.width;
    out.height = p.height;
    out.widthMm = p.widthMm;
    out.heightMm = p.heightMm;
    return out;
}
template <typename To, typename From>
BasicTargetPositionPart<To> convertPart(const BasicTargetPositionPart<From>& p) {
    BasicTargetPositionPart<To> out;
    out.x = p.x;
    out.y = p.y;
    return out;
}
template <typename To, typename From>
BasicTargetFlagsPart<To> convertPart(const BasicTargetFlagsPart<From>& p) {
    BasicTargetFlagsPart<To> out;
    out.firstFlag = p.firstFlag;
    out.secondFlag = p.secondFlag;
    return out;
}
template <typename To, typename From>
BasicTargetDurationPart<To> convertPart(const BasicTargetDurationPart<From>& p) {
    BasicTargetDurationPart<To> out;
    out.duration = p.duration;
    return out;
}
template <typename To, typename From>
BasicValidationPart<To> convertPart(const BasicValidationPart<From>& p) {
    BasicValidationPart<To> out;
    out.entries = p.entries;
    return out;
}
template <typename To, typename From>
BasicGazeEventPart<To> convertPart(const BasicGazeEventPart<From>& p) {
    BasicGazeEventPart<To> out;
    out.real1 = p.real1;
    out.real2 = p.real2;
    out.integer1 = p.integer1;
    out.integer2 = p.integer2;
    out.stamp1 = p.stamp1;
    out.stamp2 = p.stamp2;
    return out;
}

// Which parts a code carries; the same table in every generation that has
// them (the oldest cursor generation has no gaze-event part).
struct CodeParts {
    bool deviceConfig = false;    // 11, 13
    bool screenConfig = false;    // 11, 16
    bool targetPosition = false;  // 17, 18
    bool targetFlags = false;     // 18, 19
    bool targetDuration = false;  // 18
    bool validation = false;      // 22
    bool gazeEvent = false;       // 24, 25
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

// Encoded sizes of the shared parts.
inline constexpr std::size_t screenConfigPartSize = screenIdSize + 4 + 4 + 8 + 8;  // 56
inline constexpr std::size_t targetPositionPartSize = 16;
inline constexpr std::size_t targetFlagsPartSize = 2;
inline constexpr std::size_t targetDurationPartSize = 8;
inline constexpr std::size_t validationPartSize = validationPointCount * validationEntrySize * 8;
inline constexpr std::size_t gazeEventPartSize = 8 + 8 + 4 + 4 + 8 + 8;  // 40

// ---- append ----

template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicScreenConfigPart<G>& p) {
    // The 32 bytes of the id as they are.
    bytes.insert(bytes.end(), p.screenId.begin(), p.screenId.end());
    appendValue<std::int32_t>(bytes, p.width);
    appendValue<std::int32_t>(bytes, p.height);
    appendValue<double>(bytes, p.widthMm);
    appendValue<double>(bytes, p.heightMm);
}
template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicTargetPositionPart<G>& p) {
    appendValue<double>(bytes, p.x);
    appendValue<double>(bytes, p.y);
}
template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicTargetFlagsPart<G>& p) {
    appendValue<bool>(bytes, p.firstFlag);
    appendValue<bool>(bytes, p.secondFlag);
}
template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicTargetDurationPart<G>& p) {
    appendValue<std::int64_t>(bytes, p.duration);
}
template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicValidationPart<G>& p) {
    for (const auto& entry : p.entries) {
        for (double value : entry) {
            appendValue<double>(bytes, value);
        }
    }
}
template <typename G>
void appendPart(std::vector<std::uint8_t>& bytes, const BasicGazeEventPart<G>& p) {
    appendValue<double>(bytes, p.real1);
    appendValue<double>(bytes, p.real2);
    appendValue<std::int32_t>(bytes, p.integer1);
    appendValue<std::int32_t>(bytes, p.integer2);
    appendValue<std::int64_t>(bytes, p.stamp1);
    appendValue<std::int64_t>(bytes, p.stamp2);
}

// ---- read (a failure marks the cursor) ----

template <typename G>
void readPart(ByteCursor& cursor, BasicScreenConfigPart<G>& p) {
    readChars(cursor, p.screenId.data(), p.screenId.size());
    cursor.read(p.width);
    cursor.read(p.height);
    cursor.read(p.widthMm);
    cursor.read(p.heightMm);
}
template <typename G>
void readPart(ByteCursor& cursor, BasicTargetPositionPart<G>& p) {
    cursor.read(p.x);
    cursor.read(p.y);
}
template <typename G>
void readPart(ByteCursor& cursor, BasicTargetFlagsPart<G>& p) {
    cursor.read(p.firstFlag);
    cursor.read(p.secondFlag);
}
template <typename G>
void readPart(ByteCursor& cursor, BasicTargetDurationPart<G>& p) {
    cursor.read(p.duration);
}
template <typename G>
void readPart(ByteCursor& cursor, BasicValidationPart<G>& p) {
    for (auto& entry : p.entries) {
        for (double& value : entry) {
            cursor.read(value);
        }
    }
}
template <typename G>
void readPart(ByteCursor& cursor, BasicGazeEventPart<G>& p) {
    cursor.read(p.real1);
    cursor.read(p.real2);
    cursor.read(p.integer1);
    cursor.read(p.integer2);
    cursor.read(p.stamp1);
    cursor.read(p.stamp2);
}

}  // namespace common
