// Bytes as hexadecimal text, two digits per byte, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// Lower-case digits, no separator.
std::string hexEncode(const std::uint8_t* data, std::size_t n);

// Each pair of characters converted in base 16 (either letter case). A text of
// odd length, or with a pair that does not convert, gives no bytes at all.
std::vector<std::uint8_t> hexDecode(const std::string& text);

}  // namespace common
