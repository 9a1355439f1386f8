// The local monitors as the session presents them to applications: one record
// per display adapter that drives the desktop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DisplayDevices.h"

namespace common {

struct ScreenRecord {
    std::string id;                // the adapter's device name
    std::string name;              // description of its active monitor, or empty
    std::int32_t pixelWidth = 0;   // current display mode
    std::int32_t pixelHeight = 0;
    std::int32_t x = 0;            // top-left corner of the monitor's work area
    std::int32_t y = 0;
    std::int32_t horzRes = 0;      // device context, pixels
    std::int32_t vertRes = 0;
    std::int32_t widthMm = 0;      // device context, millimetres
    std::int32_t heightMm = 0;
    bool primary = false;
};

// The search for the desktop monitor of one adapter.
struct MonitorSearch {
    bool found = false;
    std::string deviceName;
    std::int32_t x = 0;
    std::int32_t y = 0;
    platform::DisplayDevices* devices = nullptr;  // the source being enumerated
};

// The screens of the process, read afresh on every call; never fails, may be
// empty. Adapters that cannot be measured are left out; an adapter driving two
// or more active monitors (a cloned display) empties the whole list.
std::vector<ScreenRecord> enumerateScreens();
std::vector<ScreenRecord> enumerateScreens(platform::DisplayDevices& devices);

// Callback of the desktop's monitor enumeration; data is a MonitorSearch*.
// Returns 0 (stop) once the monitor of the searched adapter is found.
int findMonitorWorkArea(platform::MonitorHandle monitor, platform::DeviceContextHandle context,
                        const platform::DisplayRect* rect, std::intptr_t data);

}  // namespace common
