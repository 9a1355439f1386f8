/*
 * Computes a checksum bytewise through a lookup table that the caller builds once and can reuse.
 */
#include "common/Crc32.h"

namespace common {

Crc32Table crc32Table() {
    Crc32Table table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// No bytes give 0, as the two complements cancel. Each call starts afresh, so results cannot be
// continued.
std::uint32_t computeCrc32(const Crc32Table& table, const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace common
