// The server's half: request bytes from a client through decodeRequest. The
// first input byte picks the sender's version (0 to 29), the rest is the
// request. Never fatal; an accepted request that our encoder can write must
// decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/RequestMessage.h"

namespace {

bool encodable(const common::RequestMessage& r) {
    using K = common::RequestKind;
    switch (r.kind) {
        case K::Connect:
            return r.layoutVersion == common::connectLayoutVersion && r.clientName &&
                   r.clientProtocolVersion &&
                   ((r.connectionType == 0 && r.sessionId) || (r.connectionType == 1 && r.udpPort));
        case K::SetActiveScreen:
            return !r.screenId.empty();
        case K::RequestTracking:
        case K::UnrequestTracking:
        case K::Calibrate:
        case K::Validate:
        case K::AbortCalibValidation:
        case K::StreamEyeImages:
            return true;
    }
    return false;  // a kind outside 0 to 7
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::int32_t senderVersion = data[0] % 30;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const auto request = common::decodeRequest(bytes, senderVersion);
    if (!request || !encodable(*request)) {
        return 0;
    }
    const auto encoded = common::encodeRequest(*request);
    const auto again = common::decodeRequest(encoded, 26);
    if (!again || common::encodeRequest(*again) != encoded) {
        std::abort();
    }
    return 0;
}
