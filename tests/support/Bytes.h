// Looks at raw records: whether a call wrote into them.
#pragma once

#include <cstddef>

namespace svtest {

// Whether each of the `size` bytes at `data` is `value`.
inline bool allBytesAre(const void* data, std::size_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

}  // namespace svtest
