// IPv4 addresses inside the libraries are unsigned 32-bit values in host byte
// order (127.0.0.1 is 0x7F000001); only the public records carry the dotted
// text. The fixed addresses of the transports and the two conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace common {

constexpr std::uint32_t anyAddress() noexcept { return 0; }
constexpr std::uint32_t broadcastAddress() noexcept { return 0xFFFFFFFFu; }
constexpr std::uint32_t loopbackAddress() noexcept { return 0x7F000001u; }

// The dotted text (at most 15 characters), or an empty text when the network
// could not be started.
std::string addressToString(std::uint32_t address);

// The address of a dotted text (one to four parts, each decimal, octal with a
// leading 0 or hexadecimal with a leading 0x); empty for anything else, for
// the text of 255.255.255.255 (it cannot be told from a refused text), and
// when the network could not be started.
std::optional<std::uint32_t> addressFromString(const std::string& text);

}  // namespace common
