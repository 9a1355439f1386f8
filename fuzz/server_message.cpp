// Frames from the server through the client's decoder: it must never reach the
// fatal path, and whatever it accepts must encode and decode back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/Version.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessageV13.h"
#include "protocol/ServerMessageV18.h"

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
    // What the current encoder accepts reaches the oldest peers that know its
    // code, and reads back in their layouts.
    const auto older = common::encodeServerMessage(*message, 24);
    if (!common::decodeServerMessageV18(older, 24)) {
        std::abort();
    }
    const auto code = static_cast<std::int32_t>(message->code);
    if (code != 24 && code != 25 &&
        !common::decodeServerMessageV13(common::encodeServerMessage(*message, 17), 17)) {
        std::abort();
    }
    return 0;
}
