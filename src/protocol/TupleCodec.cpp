/*
 * Holds the parts of the tuple codec that need no template parameters: two fatal exits for the
 * encoder and the fixed handshake header shape, whose widths 1 + 1 + 4 + 4 make 10 bytes.
 */
#include "protocol/TupleCodec.h"

#include "protocol/FailureText.h"

namespace common {
namespace detail {

void failWriterEnd() { SV_PROTOCOL_FAIL(38, "writer ended at an unexpected position"); }

void failTotalSize() { SV_PROTOCOL_FAIL(19, "tuple size mismatch"); }

}  // namespace detail

std::optional<HandshakeHeader> tryDecodeHandshakeHeader(const std::uint8_t* first,
                                                        const std::uint8_t* last) {
    return tryDecodeTuple<std::uint8_t, std::uint8_t, std::int32_t, std::int32_t>(first, last);
}

std::optional<HandshakeHeader> tryDecodeHandshakeHeader(const std::vector<std::uint8_t>& bytes) {
    return tryDecodeHandshakeHeader(bytes.data(), bytes.data() + bytes.size());
}

// The last field starts at offset 6 and reads 4 bytes, so bytes behind the tenth are ignored.
HandshakeHeader decodeHandshakeHeader(const std::uint8_t* first, const std::uint8_t* last) {
    return decodeTuple<std::uint8_t, std::uint8_t, std::int32_t, std::int32_t>(first, last);
}

HandshakeHeader decodeHandshakeHeader(const std::vector<std::uint8_t>& bytes) {
    return decodeHandshakeHeader(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace common
