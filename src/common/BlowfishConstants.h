// The standard initial constants of Blowfish, and the copy of the S-boxes that
// each library makes at load time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace common {

// P-array (72 bytes) and the four S-boxes of 256 words each, in S-box order.
extern const std::uint32_t blowfishInitialPArray[18];
extern const std::uint32_t blowfishInitialSBoxes[4 * 256];

// The four S-boxes as 4,096 bytes, every word stored little-endian: the value
// each library copies into its writable table (blowfishSBoxTable, Globals.h) at
// load time. The key schedule starts from that copy.
std::array<unsigned char, 4096> copyBlowfishSBoxTable();

}  // namespace common
