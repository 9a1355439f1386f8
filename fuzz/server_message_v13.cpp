// Bytes in the layout of versions 13 to 17 through its decoder: never fatal,
// and what it accepts encodes back to exactly the bytes it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/ServerMessageV13.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto message = common::decodeServerMessageV13(bytes, 15);
    if (!message) {
        return 0;
    }
    (void)common::isNotificationCode(*message);
    (void)common::fromServerMessageV13(*message);
    // No texts in this layout: the encoding is the prefix that was read.
    const auto encoded = common::encodeServerMessageV13(*message, 17);
    if (encoded.size() > size || std::memcmp(encoded.data(), data, encoded.size()) != 0) {
        std::abort();
    }
    const auto again = common::decodeServerMessageV13(encoded, 13);
    if (!again || common::encodeServerMessageV13(*again, 13) != encoded) {
        std::abort();
    }
    return 0;
}
