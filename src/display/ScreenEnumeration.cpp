/*
 * Walks the display adapters by index and builds a screen record for those that drive the desktop,
 * joining the active monitor's description, the current mode, the device context's measures and
 * the work-area corner. The corner comes from findMonitorWorkArea, a callback that answers through
 * a MonitorSearch on the caller's stack. An adapter that fails a query is skipped and the walk
 * goes on, while a cloned display ends it with an empty list.
 */
#include "display/ScreenEnumeration.h"

#include "common/Log.h"
#include "common/ScrambledText.h"

namespace common {

namespace {

const char* sourceFileText() {
    // Static, so the returned pointer stays valid after the call.
    static const std::string text = SV_TEXT("ScreenEnumeration.cpp").str();
    return text.c_str();
}

}  // namespace

std::vector<ScreenRecord> enumerateScreens() {
    std::unique_ptr<platform::DisplayDevices> devices = platform::openDisplayDevices();
    return enumerateScreens(*devices);
}

std::vector<ScreenRecord> enumerateScreens(platform::DisplayDevices& devices) {
    static const std::string functionText = SV_TEXT("enumerateScreens").str();
    static const std::string noModeText = SV_TEXT("Display mode query has failed.").str();
    static const std::string modeFieldsText =
        SV_TEXT("Display mode lacks its pixel width or its pixel height field.").str();
    static const std::string noContextText = SV_TEXT("Device context of display adapter failed.").str();

    std::vector<ScreenRecord> screens;
    for (std::uint32_t i = 0;; ++i) {
        platform::DisplayDevice adapter;
        if (!devices.adapter(i, adapter)) {
            break;
        }
        if ((adapter.stateFlags & platform::kDisplayAttachedToDesktop) == 0) {
            continue;
        }

        std::string name;
        int active = 0;
        platform::DisplayDevice monitor;
        // With no active monitor the name stays empty and the adapter is still measured.
        for (std::uint32_t j = 0; devices.monitorOf(adapter.deviceName, j, monitor); ++j) {
            if ((monitor.stateFlags & platform::kDisplayMonitorActive) != 0) {
                name = monitor.deviceString;
                ++active;
            }
            // Cleared so that no field of one monitor is carried over to the next.
            monitor = platform::DisplayDevice{};
        }
        // Two active monitors discard even the screens already collected. No device context is
        // open yet, so this return leaves none behind.
        if (active > 1) {
            // A cloned display: no screen can be told apart.
            return {};
        }

        platform::DisplayMode mode;
        if (!devices.currentMode(adapter.deviceName, mode)) {
            logLevel1At(sourceFileText(), functionText.c_str(), __LINE__, "%s", noModeText.c_str());
            continue;
        }
        // Both bits are needed: fields of 0x80000 alone gives a width but no height, so the
        // adapter is skipped.
        if ((mode.fields & platform::kModeFieldPixelWidth) == 0 ||
            (mode.fields & platform::kModeFieldPixelHeight) == 0) {
            logLevel1At(sourceFileText(), functionText.c_str(), __LINE__, "%s", modeFieldsText.c_str());
            continue;
        }

        // Code added below must not leave the loop body before deleteDeviceContext, or the context
        // is never given back.
        const platform::DeviceContextHandle context = devices.createDeviceContext(adapter.deviceName);
        if (context == platform::kNoDeviceContext) {
            logLevel1At(sourceFileText(), functionText.c_str(), __LINE__, "%s", noContextText.c_str());
            continue;
        }

        MonitorSearch search;
        search.deviceName = adapter.deviceName;
        search.devices = &devices;
        // The search is read right after this call, so the callbacks must have run by the time it
        // returns.
        devices.enumMonitors(&findMonitorWorkArea, reinterpret_cast<std::intptr_t>(&search));
        if (search.found) {
            ScreenRecord screen;
            screen.id = adapter.deviceName;
            screen.name = name;
            screen.pixelWidth = mode.pixelWidth;
            screen.pixelHeight = mode.pixelHeight;
            screen.x = search.x;
            screen.y = search.y;
            screen.horzRes = devices.deviceCaps(context, platform::kCapsHorzRes);
            screen.vertRes = devices.deviceCaps(context, platform::kCapsVertRes);
            screen.widthMm = devices.deviceCaps(context, platform::kCapsHorzSize);
            screen.heightMm = devices.deviceCaps(context, platform::kCapsVertSize);
            screen.primary = (adapter.stateFlags & platform::kDisplayPrimaryDevice) != 0;
            screens.push_back(std::move(screen));
        }
        devices.deleteDeviceContext(context);
    }
    return screens;
}

int findMonitorWorkArea(platform::MonitorHandle monitor, platform::DeviceContextHandle,
                        const platform::DisplayRect*, std::intptr_t data) {
    static const std::string functionText = SV_TEXT("findMonitorWorkArea").str();
    static const std::string noInfoText = SV_TEXT("Monitor details missing").str();

    auto* search = reinterpret_cast<MonitorSearch*>(data);
    platform::MonitorInfo info;
    if (!search->devices->monitorInfo(monitor, info)) {
        logLevel1At(sourceFileText(), functionText.c_str(), __LINE__, "%s", noInfoText.c_str());
        // Non-zero goes on, so one unreadable monitor does not end the search.
        return 1;
    }
    if (info.deviceName == search->deviceName) {
        search->found = true;
        // The work area can start inside the monitor: with a 30-pixel bar along the top of a
        // monitor at (0, 0), y becomes 30.
        search->x = info.workArea.left;
        search->y = info.workArea.top;
        return 0;
    }
    return 1;
}

}  // namespace common
