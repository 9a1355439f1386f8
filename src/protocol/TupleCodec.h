// Flat tuple codec: a fixed list of fields placed back to back in list order,
// each in its raw wire form (BinaryPrimitives.h). No header, length, tag or
// padding. A std::string may only stand last; it has no length on the wire and
// takes every byte up to the end of the message.
//
// Decoding checks that every field but the last fits, then reads the last
// field over the whole rest (so a fixed-width last field ignores bytes behind
// it and a trailing text takes them), then the other fields. A caller that
// needs an exact size checks it before decoding.
//
//   tryDecodeTuple<...>  bytes from a peer: absent result on a broken rule
//   decodeTuple<...>     bytes of our own: a broken rule is fatal
//   encodeTuple<...>     one zero-filled allocation of the exact size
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

#include "protocol/BinaryPrimitives.h"

namespace common {

template <typename T>
struct TupleField {
    static_assert(isRawWireType<T>, "a tuple field is a number, a character, bool or a text");
    static constexpr bool isText = false;
    static constexpr std::size_t width = sizeof(T);
};

template <>
struct TupleField<bool> {
    static constexpr bool isText = false;
    static constexpr std::size_t width = 1;
};

template <>
struct TupleField<std::string> {
    static constexpr bool isText = true;
    static constexpr std::size_t width = 0;
};

namespace detail {

// Offsets of the fields of a shape; the entry at n is the sum of all fixed widths.
template <typename... Ts>
constexpr std::array<std::size_t, sizeof...(Ts) + 1> tupleOffsets() {
    constexpr std::size_t widths[] = {TupleField<Ts>::width...};
    std::array<std::size_t, sizeof...(Ts) + 1> offsets{};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
        offsets[i + 1] = offsets[i] + widths[i];
    }
    return offsets;
}

template <typename... Ts>
constexpr bool onlyLastIsText() {
    constexpr bool texts[] = {TupleField<Ts>::isText...};
    for (std::size_t i = 0; i + 1 < sizeof...(Ts); ++i) {
        if (texts[i]) {
            return false;
        }
    }
    return true;
}

template <typename Tuple>
struct TupleShape;

template <typename... Ts>
struct TupleShape<std::tuple<Ts...>> {
    static constexpr std::array<std::size_t, sizeof...(Ts) + 1> offsets = tupleOffsets<Ts...>();
};

template <typename T>
inline WireError readTupleField(const std::uint8_t* first, const std::uint8_t* last, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = readRawString(first, last);
        return WireError::None;
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBoolInto(first, last, out);
    } else {
        return readRawInto<T>(first, last, out);
    }
}

template <typename Tuple, std::size_t... I>
inline WireError decodeTupleFields(const std::uint8_t* first, const std::uint8_t* last,
                                   Tuple& out, std::index_sequence<I...>) {
    constexpr std::size_t n = std::tuple_size_v<Tuple>;
    constexpr auto offsets = TupleShape<Tuple>::offsets;
    // Every field but the last must fit before any value is taken.
    if (last - first < static_cast<std::ptrdiff_t>(offsets[n - 1])) {
        return n > 1 ? WireError::FieldFit : WireError::EmptyRange;
    }
    // The last field takes the rest of the range.
    WireError error = readTupleField(first + offsets[n - 1], last, std::get<n - 1>(out));
    if (error != WireError::None) {
        return error;
    }
    // The others, each from exactly its own bytes (only a bool can refuse here).
    ((error = (error == WireError::None && I + 1 < n)
                  ? readTupleField(first + offsets[I], first + offsets[I + 1], std::get<I>(out))
                  : error),
     ...);
    return error;
}

template <typename... Ts>
inline WireError decodeTupleInto(const std::uint8_t* first, const std::uint8_t* last,
                                 std::tuple<Ts...>& out) {
    static_assert(sizeof...(Ts) >= 1, "a shape has at least one field");
    static_assert(onlyLastIsText<Ts...>(), "only the last field of a shape may be a text");
    return decodeTupleFields(first, last, out, std::index_sequence_for<Ts...>{});
}

[[noreturn]] void failWriterEnd();
[[noreturn]] void failTotalSize();

template <typename T>
inline std::uint8_t* writeTupleField(std::uint8_t* position, T&& value) {
    using V = std::decay_t<T>;
    std::uint8_t* fieldEnd = nullptr;
    std::uint8_t* written = nullptr;
    if constexpr (std::is_same_v<V, std::string>) {
        fieldEnd = position + value.size();
        written = writeText(position, fieldEnd, value.data(), value.size());
    } else if constexpr (std::is_same_v<V, bool>) {
        fieldEnd = position + 1;
        written = writeBool(position, fieldEnd, value);
    } else {
        fieldEnd = position + sizeof(V);
        written = writeRaw<V>(position, fieldEnd, value);
    }
    if (written != fieldEnd) {
        failWriterEnd();
    }
    return written;
}

template <typename T>
inline std::size_t tupleFieldSize(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value.size();
    } else {
        return TupleField<T>::width;
    }
}

}  // namespace detail

template <typename... Ts>
inline std::optional<std::tuple<Ts...>> tryDecodeTuple(const std::uint8_t* first,
                                                       const std::uint8_t* last) {
    std::tuple<Ts...> out{};
    if (detail::decodeTupleInto(first, last, out) != WireError::None) {
        return std::nullopt;
    }
    return out;
}

template <typename... Ts>
inline std::optional<std::tuple<Ts...>> tryDecodeTuple(const std::vector<std::uint8_t>& bytes) {
    return tryDecodeTuple<Ts...>(bytes.data(), bytes.data() + bytes.size());
}

// A decoded field the caller does not keep (the leading kind, say).
struct IgnoredField {
    template <typename T>
    const IgnoredField& operator=(const T&) const {
        return *this;
    }
};

namespace detail {
template <typename Tuple, std::size_t... I, typename... Outs>
inline void assignFields(const Tuple& fields, std::index_sequence<I...>, Outs&... outs) {
    (static_cast<void>(outs = std::get<I>(fields)), ...);
}
}  // namespace detail

// tryDecodeTuple<Ts...> whose fields go, in order, into `outs` (values,
// optionals or IgnoredField{}); false, with nothing assigned, on a broken rule.
template <typename... Ts, typename... Outs>
inline bool tryDecodeInto(const std::vector<std::uint8_t>& bytes, Outs&&... outs) {
    static_assert(sizeof...(Ts) == sizeof...(Outs), "one target per field");
    const auto fields = tryDecodeTuple<Ts...>(bytes);
    if (!fields) {
        return false;
    }
    detail::assignFields(*fields, std::index_sequence_for<Ts...>{}, outs...);
    return true;
}

template <typename... Ts>
inline std::tuple<Ts...> decodeTuple(const std::uint8_t* first, const std::uint8_t* last) {
    std::tuple<Ts...> out{};
    const WireError error = detail::decodeTupleInto(first, last, out);
    if (error != WireError::None) {
        detail::failWireError(error);
    }
    return out;
}

template <typename... Ts>
inline std::tuple<Ts...> decodeTuple(const std::vector<std::uint8_t>& bytes) {
    return decodeTuple<Ts...>(bytes.data(), bytes.data() + bytes.size());
}

template <typename... Ts>
inline std::vector<std::uint8_t> encodeTuple(Ts... values) {
    static_assert(sizeof...(Ts) >= 1, "a shape has at least one field");
    static_assert(detail::onlyLastIsText<Ts...>(), "only the last field of a shape may be a text");
    const std::size_t size = (detail::tupleFieldSize(values) + ...);
    std::vector<std::uint8_t> bytes(size, 0);
    std::uint8_t* position = bytes.data();
    ((position = detail::writeTupleField(position, std::move(values))), ...);
    if (position != bytes.data() + bytes.size()) {
        detail::failTotalSize();
    }
    return bytes;
}

// The 10-byte header of a handshake packet: magic0, magic1, version, valueBytes.
using HandshakeHeader = std::tuple<std::uint8_t, std::uint8_t, std::int32_t, std::int32_t>;
inline constexpr std::size_t handshakeHeaderSize = 10;

// Received bytes: absent when fewer than 10 bytes are given.
std::optional<HandshakeHeader> tryDecodeHandshakeHeader(const std::uint8_t* first,
                                                        const std::uint8_t* last);
std::optional<HandshakeHeader> tryDecodeHandshakeHeader(const std::vector<std::uint8_t>& bytes);
// Bytes whose size the caller has checked: fewer than 10 is fatal.
HandshakeHeader decodeHandshakeHeader(const std::uint8_t* first, const std::uint8_t* last);
HandshakeHeader decodeHandshakeHeader(const std::vector<std::uint8_t>& bytes);

}  // namespace common
