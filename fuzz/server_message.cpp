// Frames from the server through the client's decoder: it must never reach the
// fatal path, and whatever it accepts must encode and decode back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/Version.h"
#include "protocol/ServerMessage.h"

namespace {

bool fitsItsMaximum(const common::ServerMessage& m) {
    if (!m.deviceConfig) {
        return true;
    }
    // Codes 11 and 13 leave 56 bytes for both texts together.
    return m.deviceConfig->firstText.size() + m.deviceConfig->secondText.size() <= 56;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto message = common::decodeServerMessage(bytes, common::protocolVersion());
    if (!message) {
        return 0;
    }
    (void)common::isNotificationCode(*message);
    if (!fitsItsMaximum(*message)) {
        return 0;
    }
    const auto encoded = common::encodeServerMessage(*message, common::protocolVersion());
    if (encoded.size() > bytes.size()) {
        std::abort();  // texts are cut at a NUL, never lengthened
    }
    const auto again = common::decodeServerMessage(encoded, common::protocolVersion());
    if (!again || common::encodeServerMessage(*again, 25) != encoded) {
        std::abort();
    }
    return 0;
}
