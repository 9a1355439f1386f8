/*
 * Checks the size and header of an EDID block, then returns the text of its first monitor name
 * descriptor.
 */
#include "platform/EdidMonitorName.h"

#include <algorithm>

namespace platform {

std::string edidMonitorName(const unsigned char* edid, std::size_t size) {
    static constexpr unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid == nullptr || size < 128 || !std::equal(kHeader, kHeader + 8, edid)) {
        return {};
    }
    // Visits the four 18-byte descriptors at 54, 72, 90 and 108; the last ends at 126.
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const unsigned char* d = edid + offset;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) {
            continue;
        }
        std::string name;
        for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
            if (d[i] < 0x20 || d[i] > 0x7E) {
                // One unprintable byte rejects the whole name, without trying later descriptors.
                return {};
            }
            name.push_back(static_cast<char>(d[i]));
        }
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        return name;
    }
    return {};
}

}  // namespace platform
