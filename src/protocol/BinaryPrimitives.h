// Binary primitives: one value read from the front of a byte range, or written
// at a position of a buffer that is already large enough, always as the
// value's raw little-endian bytes (IEEE 754 binary64 for double, 0 or 1 for a
// bool, the characters themselves for a text). Nothing else is ever written:
// no alignment, no tag, no length.
//
// Two forms of every read:
//  - tryReadRaw / tryReadBool (and readRawInto / readBoolInto underneath) are
//    for bytes that came from a peer: a range that is empty, too short, or a
//    bool byte other than 0 or 1 gives an absent result, never a fatal report;
//  - readRaw / readBool are for bytes the system produced itself: a broken
//    rule there is a fault of our own code and goes to the fatal path.
// Writes always check their room fatally: only our own encoders write, and a
// short buffer is a sizing fault of theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Plain integer conversion without a range test: a narrower target keeps the
// low-order bits, a wider one zero-extends an unsigned source and sign-extends a
// signed one. Callers that need a range test make it before converting.
template <typename To, typename From>
To numeric_cast(From value) {
    static_assert(std::is_arithmetic_v<To> && std::is_arithmetic_v<From>,
                  "numeric_cast converts numbers");
    return static_cast<To>(value);
}

namespace common {

// The rule a read found broken; None when the value was read.
enum class WireError : std::uint8_t {
    None = 0,
    EmptyRange,  // no byte at all to read from
    ShortRange,  // fewer bytes than the value's width
    BadBool,     // a bool byte other than 0 or 1
    FieldFit,    // a tuple field does not fit before the end (tuple codec)
};

// A value type with a fixed wire width (bool has its own functions).
template <typename T>
inline constexpr bool isRawWireType =
    (std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool> &&
    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

namespace detail {

// The fatal reports of the primitives; they never return.
[[noreturn]] void failWireError(WireError error);
[[noreturn]] void failNoRoom();
[[noreturn]] void failBoolRoom();
[[noreturn]] void failTextRoom();

template <typename T>
inline T fromLittleEndian(T value) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
        const unsigned char b = bytes[i];
        bytes[i] = bytes[sizeof(T) - 1 - i];
        bytes[sizeof(T) - 1 - i] = b;
    }
    std::memcpy(&value, bytes, sizeof(T));
#endif
    return value;
}

template <typename T>
inline T loadRaw(const std::uint8_t* position) noexcept {
    T value;
    std::memcpy(&value, position, sizeof(T));
    return fromLittleEndian(value);
}

template <typename T>
inline void storeRaw(std::uint8_t* position, T value) noexcept {
    value = fromLittleEndian(value);  // the swap is its own inverse
    std::memcpy(position, &value, sizeof(T));
}

inline std::ptrdiff_t rangeSize(const std::uint8_t* first, const std::uint8_t* last) noexcept {
    return last - first;
}

}  // namespace detail

// ---- checked reads (bytes from a peer) ----

// Reads a T from the front of [first, last); out is untouched on failure.
template <typename T>
inline WireError readRawInto(const std::uint8_t* first, const std::uint8_t* last, T& out) noexcept {
    static_assert(isRawWireType<T>, "readRaw reads fixed-width numbers and characters");
    const std::ptrdiff_t size = detail::rangeSize(first, last);
    if (size <= 0) {
        return WireError::EmptyRange;
    }
    if (size < static_cast<std::ptrdiff_t>(sizeof(T))) {
        return WireError::ShortRange;
    }
    out = detail::loadRaw<T>(first);
    return WireError::None;
}

inline WireError readBoolInto(const std::uint8_t* first, const std::uint8_t* last,
                              bool& out) noexcept {
    std::uint8_t byte = 0;
    const WireError error = readRawInto<std::uint8_t>(first, last, byte);
    if (error != WireError::None) {
        return error;
    }
    if (byte > 1) {
        return WireError::BadBool;
    }
    out = byte == 1;
    return WireError::None;
}

template <typename T>
inline std::optional<T> tryReadRaw(const std::uint8_t* first, const std::uint8_t* last) noexcept {
    T value{};
    if (readRawInto<T>(first, last, value) != WireError::None) {
        return std::nullopt;
    }
    return value;
}

template <typename T>
inline std::optional<T> tryReadRaw(const std::vector<std::uint8_t>& bytes) noexcept {
    return tryReadRaw<T>(bytes.data(), bytes.data() + bytes.size());
}

inline std::optional<bool> tryReadBool(const std::uint8_t* first,
                                       const std::uint8_t* last) noexcept {
    bool value = false;
    if (readBoolInto(first, last, value) != WireError::None) {
        return std::nullopt;
    }
    return value;
}

// ---- fatal reads (bytes of our own) ----

template <typename T>
inline T readRaw(const std::uint8_t* first, const std::uint8_t* last) {
    T value{};
    const WireError error = readRawInto<T>(first, last, value);
    if (error != WireError::None) {
        detail::failWireError(error);
    }
    return value;
}

template <typename T>
inline T readRaw(const std::vector<std::uint8_t>& bytes) {
    return readRaw<T>(bytes.data(), bytes.data() + bytes.size());
}

inline bool readBool(const std::uint8_t* first, const std::uint8_t* last) {
    bool value = false;
    const WireError error = readBoolInto(first, last, value);
    if (error != WireError::None) {
        detail::failWireError(error);
    }
    return value;
}

// The whole range as a text, NUL bytes included; an empty range gives "".
inline std::string readRawString(const std::uint8_t* first, const std::uint8_t* last) {
    if (detail::rangeSize(first, last) <= 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(first), reinterpret_cast<const char*>(last));
}

// ---- writes (our own encoders; the caller has sized the buffer) ----

template <typename T>
inline std::uint8_t* writeRaw(std::uint8_t* position, std::uint8_t* end, T value) {
    static_assert(isRawWireType<T>, "writeRaw writes fixed-width numbers and characters");
    if (end - position < static_cast<std::ptrdiff_t>(sizeof(T))) {
        detail::failNoRoom();
    }
    detail::storeRaw<T>(position, value);
    return position + sizeof(T);
}

inline std::uint8_t* writeBool(std::uint8_t* position, std::uint8_t* end, bool value) {
    if (!(position < end)) {
        detail::failBoolRoom();
    }
    *position = value ? 1 : 0;
    return position + 1;
}

namespace detail {

inline std::uint8_t* writeText(std::uint8_t* position, std::uint8_t* end, const char* text,
                               std::size_t size) {
    if (size == 0) {
        return position;
    }
    if (end < position || static_cast<std::size_t>(end - position) < size) {
        failTextRoom();
    }
    std::memcpy(position, text, size);
    return position + size;
}

}  // namespace detail

inline std::uint8_t* writeRawString(std::uint8_t* position, std::uint8_t* end, std::string text) {
    return detail::writeText(position, end, text.data(), text.size());
}

}  // namespace common
