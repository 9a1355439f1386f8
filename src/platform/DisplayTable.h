// A set of displays written down as data, answering the DisplayDevices calls.
// The X11 source fills one from the X server; tests fill one by hand to give
// the enumeration every case it must handle (an adapter without a mode, one
// whose device context fails, a monitor the desktop does not list, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayDevices.h"

namespace platform {

struct DisplayTableAdapter {
    DisplayDevice device;                  // device name and state flags
    std::vector<DisplayDevice> monitors;   // description and state flags
    std::optional<DisplayMode> mode;       // absent: the mode query fails
    bool deviceContextAvailable = true;    // false: creating a context fails
    std::int32_t horzRes = 0;              // device capabilities
    std::int32_t vertRes = 0;
    std::int32_t horzSizeMm = 0;
    std::int32_t vertSizeMm = 0;
};

struct DisplayTableMonitor {
    MonitorInfo info;                 // adapter device name, rectangles
    bool infoAvailable = true;        // false: the details query fails
};

class DisplayTable final : public DisplayDevices {
public:
    DisplayTable() = default;
    DisplayTable(std::vector<DisplayTableAdapter> adapters, std::vector<DisplayTableMonitor> desktop);

    bool adapter(std::uint32_t index, DisplayDevice& out) override;
    bool monitorOf(const std::string& adapterName, std::uint32_t index, DisplayDevice& out) override;
    bool currentMode(const std::string& adapterName, DisplayMode& out) override;
    DeviceContextHandle createDeviceContext(const std::string& adapterName) override;
    int deviceCaps(DeviceContextHandle context, int index) override;
    void deleteDeviceContext(DeviceContextHandle context) override;
    void enumMonitors(MonitorEnumProc proc, std::intptr_t data) override;
    bool monitorInfo(MonitorHandle monitor, MonitorInfo& out) override;

    const std::vector<DisplayTableAdapter>& adapters() const { return adapters_; }
    const std::vector<DisplayTableMonitor>& desktop() const { return desktop_; }

    // Device contexts made and not yet deleted.
    int liveDeviceContexts() const;
    // Monitors handed to an enumeration callback so far.
    int monitorsVisited() const { return monitorsVisited_; }

private:
    const DisplayTableAdapter* findAdapter(const std::string& name) const;

    std::vector<DisplayTableAdapter> adapters_;
    std::vector<DisplayTableMonitor> desktop_;
    std::vector<bool> liveContexts_;  // by context handle - 1 (= adapter index)
    int monitorsVisited_ = 0;
};

}  // namespace platform
