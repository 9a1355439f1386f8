// The monitor name that an EDID block carries, as the display adapters of an
// X server describe their monitors by it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The monitor name of an EDID block (descriptor 0xFC), empty when the block
// has none or is malformed.
std::string edidMonitorName(const unsigned char* edid, std::size_t size);

}  // namespace platform
