// Eye-image messages from the server through the decoder: never fatal, nothing
// copied unless the whole message is right, and an accepted message re-encodes
// to exactly its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/DataMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = std::make_unique<svapi::SVEyeImage>();
    std::memset(image->data, 0xA5, sizeof image->data);
    const auto stamp = common::decodeEyeImage(data, data + size, image->data,
                                              static_cast<int>(sizeof image->data));
    if (!stamp) {
        if (image->data[0] != 0xA5 || image->data[sizeof image->data - 1] != 0xA5) {
            std::abort();  // a refused message copied something
        }
        return 0;
    }
    const auto encoded = common::encodeEyeImage(*stamp, *image);
    if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) {
        std::abort();
    }
    return 0;
}
