// Bytes in the legacy record layout through its decoder: never fatal; a
// record of 66 bytes or more encodes back to its first 66 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/LegacyServerMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto message = common::decodeLegacyServerMessage(bytes, 12);
    if (!message) {
        return 0;
    }
    (void)common::isNotificationCode(*message);
    (void)common::fromLegacyServerMessage(*message);
    const auto encoded = common::encodeLegacyServerMessage(*message, 12);
    if (encoded.size() != common::legacyServerMessageSize) {
        std::abort();
    }
    if (size >= common::legacyServerMessageSize &&
        std::memcmp(encoded.data(), data, common::legacyServerMessageSize) != 0) {
        std::abort();
    }
    const auto again = common::decodeLegacyServerMessage(encoded, 0);
    if (!again || common::encodeLegacyServerMessage(*again, 0) != encoded) {
        std::abort();
    }
    return 0;
}
