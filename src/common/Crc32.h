// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement: the checksum of zlib and IEEE 802.3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace common {

using Crc32Table = std::array<std::uint32_t, 256>;

// The 256-entry table, computed anew on every call.
Crc32Table crc32Table();

std::uint32_t computeCrc32(const Crc32Table& table, const std::uint8_t* data, std::size_t n);

}  // namespace common
