// Append and cursor codec: an encoder appends one field at a time to a growing
// byte vector; a decoder reads one field at a time through a cursor over a
// received vector, so the shape of a message can follow what was already read.
// Fixed-width values travel as their raw little-endian bytes, texts as a
// 64-bit byte count followed by the bytes (the sized string).
//
// The cursor records failure: a read past the end, a bool byte other than 0 or
// 1, or a text count larger than the bytes left marks it failed; the failed
// read yields no value and leaves pos where it was, and every later read fails
// too, so a decoder checks `failed` once before it hands a message on. Bytes
// after the last field read are never examined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/BinaryPrimitives.h"

namespace common {

namespace detail {

[[noreturn]] void failWriterEnd();

// One forwarding function per value type to its primitive; an enumeration
// travels as its 32-bit signed value.
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, char& out) { return readRawInto<char>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, std::uint8_t& out) { return readRawInto<std::uint8_t>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, std::uint16_t& out) { return readRawInto<std::uint16_t>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, std::int32_t& out) { return readRawInto<std::int32_t>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, double& out) { return readRawInto<double>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, std::int64_t& out) { return readRawInto<std::int64_t>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, std::uint64_t& out) { return readRawInto<std::uint64_t>(f, l, out); }
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, bool& out) { return readBoolInto(f, l, out); }

template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
inline WireError readCursorValue(const std::uint8_t* f, const std::uint8_t* l, E& out) {
    static_assert(std::is_same_v<std::underlying_type_t<E>, std::int32_t>,
                  "message codes travel as 32-bit signed values");
    std::int32_t value = 0;
    const WireError error = readRawInto<std::int32_t>(f, l, value);
    if (error == WireError::None) {
        out = static_cast<E>(value);
    }
    return error;
}

template <typename T>
inline std::uint8_t* writeCursorValue(std::uint8_t* position, std::uint8_t* end, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return writeBool(position, end, value);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>,
                      "message codes travel as 32-bit signed values");
        return writeRaw<std::int32_t>(position, end, static_cast<std::int32_t>(value));
    } else {
        return writeRaw<T>(position, end, value);
    }
}

template <typename T>
inline constexpr std::size_t cursorWidth = std::is_same_v<T, bool> ? 1 : sizeof(T);

}  // namespace detail

struct ByteCursor {
    const std::vector<std::uint8_t>* bytes;  // read, not owned; outlives the cursor
    std::size_t pos;                         // next unread byte
    bool failed = false;                     // a read has failed; the message is malformed

    std::size_t remaining() const noexcept {
        return pos < bytes->size() ? bytes->size() - pos : 0;
    }

    // Reads the next value into out and returns it. On failure out is left
    // alone, T{} is returned and the cursor is marked failed.
    template <typename T>
    T read(T& out) noexcept {
        if (failed) {
            return T{};
        }
        const std::uint8_t* last = bytes->data() + bytes->size();
        const std::uint8_t* first = pos < bytes->size() ? bytes->data() + pos : last;
        if (detail::readCursorValue(first, last, out) != WireError::None) {
            failed = true;
            return T{};
        }
        pos += detail::cursorWidth<T>;
        return out;
    }
};

// Appends the value's raw bytes at the end of bytes.
template <typename T>
inline void appendValue(std::vector<std::uint8_t>& bytes, const T& value) {
    constexpr std::size_t width = detail::cursorWidth<T>;
    const std::size_t n = bytes.size();
    bytes.resize(n + width);
    std::uint8_t* position = bytes.data() + n;
    if (detail::writeCursorValue<T>(position, position + width, value) != position + width) {
        detail::failWriterEnd();
    }
}

// Writes the value at position, within [position, end); returns the position
// after it. Instances for char and uint64_t.
template <typename T>
inline std::uint8_t* writeValueAt(std::uint8_t* position, std::uint8_t* end, T value) {
    static_assert(std::is_same_v<T, char> || std::is_same_v<T, std::uint64_t>,
                  "writeValueAt writes characters and text counts");
    std::uint8_t* written = writeRaw<T>(position, end, value);
    if (written != position + sizeof(T)) {
        detail::failWriterEnd();
    }
    return written;
}

// A 64-bit count followed by the text's bytes, NUL bytes included.
void appendSizedString(std::vector<std::uint8_t>& bytes, const std::string& text);

// Reads a sized string. The count is checked against the bytes that remain
// before anything is reserved; a larger count fails the cursor and gives "".
// The result ends at the first NUL of the field; the cursor moves past the
// whole field either way.
std::string readSizedString(ByteCursor& cursor);

// Reads n raw characters as they are (no terminator handling) into out.
void readChars(ByteCursor& cursor, char* out, std::size_t n);

}  // namespace common
