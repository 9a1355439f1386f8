// Gaze-sample messages from the server (shared memory or UDP) through the
// decoder: never fatal; an accepted message re-encodes to its own bytes except
// for the doubles of absent groups, which are written as the invalid value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/DataMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = common::decodeGazeSample(data, data + size);
    if (!record) {
        return 0;
    }
    const svapi::SVGazeSample sample = common::toSVGazeSample(*record);
    (void)sample;
    const auto encoded = common::encodeGazeSample(*record);
    if (encoded.size() != size) {
        std::abort();
    }
    // Presence bytes, type, stamp, integer and the present groups are unchanged.
    const std::size_t groups[][2] = {{13, 2}, {30, 2}, {47, 2}, {64, 3}, {97, 2}, {114, 3}};
    if (std::memcmp(encoded.data(), data, 13) != 0 || std::memcmp(encoded.data() + 89, data + 89, 8) != 0 ||
        std::memcmp(encoded.data() + 139, data + 139, 8) != 0) {
        std::abort();
    }
    for (const auto& g : groups) {
        if (encoded[g[0]] != data[g[0]]) {
            std::abort();
        }
        if (data[g[0]] == 1 && std::memcmp(encoded.data() + g[0], data + g[0], 1 + 8 * g[1]) != 0) {
            std::abort();
        }
    }
    const auto again = common::decodeGazeSample(encoded);
    if (!again || common::encodeGazeSample(*again) != encoded) {
        std::abort();
    }
    return 0;
}
