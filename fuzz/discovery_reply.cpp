// Discovery replies as they arrive from the network: any bytes, any size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/ConnectInfoRequester.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> payload(data, data + size);
    const auto port = common::discoveryReplyPort(payload);
    const auto fields = common::decodeDiscoveryReply(data, data + size);
    if (size < 5 && fields.has_value()) {
        std::abort();
    }
    if (port.has_value()) {
        // Only an exact 5-byte reply with the magic gives a port, and it is
        // the little-endian value of its last two bytes.
        if (size != 5 || data[0] != 'S' || data[1] != 'V' || data[2] != 'p' ||
            *port != static_cast<std::uint16_t>(data[3] | (data[4] << 8))) {
            std::abort();
        }
    }
    return 0;
}
