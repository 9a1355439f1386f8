/*
 * Answers display queries from two lists, the adapters and the monitors of the desktop, without
 * asking the system. Queries by name take the first adapter that matches; an unknown name, an
 * index past the end or data marked as unavailable makes the call fail and leaves the output
 * untouched. Context and monitor handles are list positions plus 1, which stay valid because no
 * method here changes the lists. Only the live flags and the visit counter change between calls.
 */
#include "platform/DisplayTable.h"

#include <utility>

namespace platform {

// The flags are sized from the member adapters_, since the parameter has been moved from by then;
// this relies on adapters_ being declared before liveContexts_.
DisplayTable::DisplayTable(std::vector<DisplayTableAdapter> adapters,
                           std::vector<DisplayTableMonitor> desktop)
    : adapters_(std::move(adapters)), desktop_(std::move(desktop)),
      liveContexts_(adapters_.size(), false) {}

const DisplayTableAdapter* DisplayTable::findAdapter(const std::string& name) const {
    for (const auto& a : adapters_) {
        if (a.device.deviceName == name) {
            return &a;
        }
    }
    return nullptr;
}

bool DisplayTable::adapter(std::uint32_t index, DisplayDevice& out) {
    if (index >= adapters_.size()) {
        return false;
    }
    out = adapters_[index].device;
    return true;
}

bool DisplayTable::monitorOf(const std::string& adapterName, std::uint32_t index,
                             DisplayDevice& out) {
    const DisplayTableAdapter* a = findAdapter(adapterName);
    if (a == nullptr || index >= a->monitors.size()) {
        return false;
    }
    out = a->monitors[index];
    return true;
}

bool DisplayTable::currentMode(const std::string& adapterName, DisplayMode& out) {
    const DisplayTableAdapter* a = findAdapter(adapterName);
    if (a == nullptr || !a->mode) {
        return false;
    }
    out = *a->mode;
    return true;
}

DeviceContextHandle DisplayTable::createDeviceContext(const std::string& adapterName) {
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
        if (adapters_[i].device.deviceName == adapterName) {
            if (!adapters_[i].deviceContextAvailable) {
                return kNoDeviceContext;
            }
            liveContexts_[i] = true;
            return static_cast<DeviceContextHandle>(i + 1);
        }
    }
    return kNoDeviceContext;
}

int DisplayTable::deviceCaps(DeviceContextHandle context, int index) {
    // The range is checked before the flag is read: with two adapters, handle 2 reads flag 1 and
    // handle 3 stops here. A deleted context answers 0, as an unknown capability does.
    if (context == kNoDeviceContext || context > liveContexts_.size() || !liveContexts_[context - 1]) {
        return 0;
    }
    const DisplayTableAdapter& a = adapters_[context - 1];
    switch (index) {
        case kCapsHorzRes: return a.horzRes;
        case kCapsVertRes: return a.vertRes;
        case kCapsHorzSize: return a.horzSizeMm;
        case kCapsVertSize: return a.vertSizeMm;
        default: return 0;
    }
}

void DisplayTable::deleteDeviceContext(DeviceContextHandle context) {
    if (context != kNoDeviceContext && context <= liveContexts_.size()) {
        liveContexts_[context - 1] = false;
    }
}

void DisplayTable::enumMonitors(MonitorEnumProc proc, std::intptr_t data) {
    for (std::size_t i = 0; i < desktop_.size(); ++i) {
        // Counted before the callback runs, so the monitor that ends the enumeration is included:
        // if the second of three returns 0, the counter grows by 2.
        ++monitorsVisited_;
        const DisplayRect rect = desktop_[i].info.monitor;
        if (proc(static_cast<MonitorHandle>(i + 1), kNoDeviceContext, &rect, data) == 0) {
            return;
        }
    }
}

bool DisplayTable::monitorInfo(MonitorHandle monitor, MonitorInfo& out) {
    if (monitor == 0 || monitor > desktop_.size() || !desktop_[monitor - 1].infoAvailable) {
        return false;
    }
    out = desktop_[monitor - 1].info;
    return true;
}

int DisplayTable::liveDeviceContexts() const {
    int n = 0;
    for (bool live : liveContexts_) {
        n += live ? 1 : 0;
    }
    return n;
}

}  // namespace platform
