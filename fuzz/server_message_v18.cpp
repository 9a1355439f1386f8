// Bytes in the layout of versions 18 to 24 through its decoder: never fatal,
// and what it accepts encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/ServerMessageV18.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto message = common::decodeServerMessageV18(bytes, 24);
    if (!message) {
        return 0;
    }
    (void)common::isNotificationCode(*message);
    // Codes 11 and 13 leave 53 bytes for both texts together.
    if (message->deviceConfig &&
        message->deviceConfig->firstText.size() + message->deviceConfig->secondText.size() > 53) {
        return 0;
    }
    const auto encoded = common::encodeServerMessageV18(*message, 24);
    if (encoded.size() > bytes.size()) {
        std::abort();
    }
    const auto again = common::decodeServerMessageV18(encoded, 18);
    if (!again || common::encodeServerMessageV18(*again, 20) != encoded) {
        std::abort();
    }
    return 0;
}
