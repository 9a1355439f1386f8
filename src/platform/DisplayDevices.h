// The display-adapter queries of the platform: the adapters attached to the
// desktop, their monitors, their current modes, device contexts with their
// capabilities, and the monitors of the desktop with their work areas.
//
// DisplayDevices is the contract the screen enumeration is written against.
// Every call answers from one consistent picture of the displays, taken when
// the object was made (openDisplayDevices); a new object looks afresh.
//
// adapter(i, out): the i-th display adapter (device name, state flags); false
//   past the last one. Indices without gaps, from 0.
// monitorOf(adapter, j, out): the j-th monitor driven by the named adapter
//   (description, state flags); false past the last one or for an unknown
//   adapter.
// currentMode(adapter, out): the adapter's current display mode; false when
//   the adapter has none. Only the fields named in fields are meaningful.
// createDeviceContext(adapter): a device context for the named adapter, or
//   kNoDeviceContext. Every context made is given back with
//   deleteDeviceContext; deviceCaps answers for a live context only (0
//   otherwise).
// enumMonitors(proc, data): calls proc for each monitor of the desktop in turn
//   until proc returns 0. proc gets the monitor's handle, no device context,
//   the monitor's rectangle and data.
// monitorInfo(monitor, out): the device name of the adapter driving the
//   monitor and its work-area rectangle; false for an unknown handle.
//
// Two sources give this contract: the X server of the process (X11 with
// XRandR), and a DisplayTable filled in by hand (tests, other sources).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// State flags of an adapter and of a monitor.
inline constexpr std::uint32_t kDisplayAttachedToDesktop = 0x1;  // adapter
inline constexpr std::uint32_t kDisplayPrimaryDevice = 0x4;      // adapter
inline constexpr std::uint32_t kDisplayMonitorActive = 0x1;      // monitor

// Valid-field bits of a display mode.
inline constexpr std::uint32_t kModeFieldPixelWidth = 0x80000;
inline constexpr std::uint32_t kModeFieldPixelHeight = 0x100000;

// Device-capability indices.
inline constexpr int kCapsHorzSize = 4;  // millimetres
inline constexpr int kCapsVertSize = 6;  // millimetres
inline constexpr int kCapsHorzRes = 8;   // pixels
inline constexpr int kCapsVertRes = 10;  // pixels

struct DisplayDevice {
    std::string deviceName;    // adapters: the name the adapter is addressed by
    std::string deviceString;  // monitors: the description
    std::uint32_t stateFlags = 0;
};

struct DisplayMode {
    std::uint32_t fields = 0;
    std::int32_t pixelWidth = 0;
    std::int32_t pixelHeight = 0;
};

struct DisplayRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;   // exclusive
    std::int32_t bottom = 0;  // exclusive
};

struct MonitorInfo {
    std::string deviceName;  // the adapter driving the monitor
    DisplayRect monitor;
    DisplayRect workArea;
};

using MonitorHandle = std::uintptr_t;        // 0 is no monitor
using DeviceContextHandle = std::uintptr_t;  // 0 is no context
inline constexpr DeviceContextHandle kNoDeviceContext = 0;

// Returns non-zero to go on with the next monitor, zero to stop.
using MonitorEnumProc = int (*)(MonitorHandle monitor, DeviceContextHandle context,
                                const DisplayRect* rect, std::intptr_t data);

class DisplayDevices {
public:
    virtual ~DisplayDevices() = default;

    virtual bool adapter(std::uint32_t index, DisplayDevice& out) = 0;
    virtual bool monitorOf(const std::string& adapterName, std::uint32_t index,
                           DisplayDevice& out) = 0;
    virtual bool currentMode(const std::string& adapterName, DisplayMode& out) = 0;
    virtual DeviceContextHandle createDeviceContext(const std::string& adapterName) = 0;
    virtual int deviceCaps(DeviceContextHandle context, int index) = 0;
    virtual void deleteDeviceContext(DeviceContextHandle context) = 0;
    virtual void enumMonitors(MonitorEnumProc proc, std::intptr_t data) = 0;
    virtual bool monitorInfo(MonitorHandle monitor, MonitorInfo& out) = 0;
};

// A fresh picture of the displays of the process: by default from the X
// server named by DISPLAY (empty when there is none), or from the source a
// test installed.
std::unique_ptr<DisplayDevices> openDisplayDevices();

// Replaces the source behind openDisplayDevices; an empty function restores
// the X server. For tests that need a known set of displays.
using DisplayDevicesSource = std::function<std::unique_ptr<DisplayDevices>()>;
void setDisplayDevicesSource(DisplayDevicesSource source);

}  // namespace platform
