/*
 * Reads the screens of one X server into a fresh DisplayTable. readX11Displays opens a connection
 * of its own and reads the window manager's work area first, because the rectangle of each desktop
 * monitor is cut against it. It then fills two lists, adapters and desktop monitors, that move
 * into the table together. With XRandR built in, readMonitors adds one entry to both lists per
 * XRandR monitor, tied by the device name; when it returns false, or without XRandR, the core
 * screen's size gives a single entry in each.
 */
#include "platform/X11DisplayDevices.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#ifdef SVAPI_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ScrambledText.h"
#include "platform/X11Connection.h"

namespace platform {

namespace {

// Rectangles that do not meet give an inverted or zero-sized result, which isEmpty then catches:
// {0,0,1920,1080} with {1920,0,3840,1080} gives {1920,0,1920,1080}, of width 0.
DisplayRect intersect(const DisplayRect& a, const DisplayRect& b) {
    return DisplayRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                       std::min(a.bottom, b.bottom)};
}

bool isEmpty(const DisplayRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// A CARDINAL property of the root window, as 32-bit values (at most maxItems).
std::vector<long> rootCardinals(Display* display, Window root, const char* name, long maxItems) {
    std::vector<long> values;
    // True asks for an existing atom only. None then means that no client has used the name on
    // this server, so the property cannot be set and there is nothing to ask for.
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) {
        return values;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, atom, 0, maxItems, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && type == XA_CARDINAL && format == 32) {
        // Xlib hands out format 32 items as C longs, also where a long has 64 bits. Reading them
        // through a 32-bit type would take the padding for values.
        const long* items = reinterpret_cast<const long*>(data);
        values.assign(items, items + count);
    }
    // The buffer is freed outside the check above, since Xlib may return one even when the type or
    // format is not the wanted one.
    if (data != nullptr) {
        XFree(data);
    }
    return values;
}

// The work area the window manager announces for the current desktop, if any.
bool windowManagerWorkArea(Display* display, Window root, DisplayRect& out) {
    // Each desktop takes four values (left, top, width, height), so this reads up to 64 desktops.
    const std::vector<long> area =
        rootCardinals(display, root, SV_TEXT("_NET_WORKAREA").c_str(), 4 * 64);
    if (area.size() < 4) {
        return false;
    }
    std::size_t desktop = 0;
    const std::vector<long> current =
        rootCardinals(display, root, SV_TEXT("_NET_CURRENT_DESKTOP").c_str(), 1);
    // An index past the announced areas, or none at all, leaves desktop 0. Eight values are two
    // desktops: index 1 reads from value 4 on, index 5 falls back to 0.
    if (current.size() == 1 && current[0] >= 0 &&
        static_cast<std::size_t>(current[0]) < area.size() / 4) {
        desktop = static_cast<std::size_t>(current[0]);
    }
    const long* r = &area[desktop * 4];
    // Keeps each edge within 2^30 either way, so it fits the 32-bit rectangle. A negative width or
    // height counts as 0, and the empty area that results makes workAreaOf take the whole monitor.
    auto clamp = [](long v) {
        return static_cast<std::int32_t>(std::clamp<long>(v, -(1L << 30), 1L << 30));
    };
    out = DisplayRect{clamp(r[0]), clamp(r[1]), clamp(r[0] + std::max(0L, std::min(r[2], 1L << 30))),
                      clamp(r[1] + std::max(0L, std::min(r[3], 1L << 30)))};
    return true;
}

// A monitor {0,0,1920,1080} with the area {0,30,3840,1080} gives {0,30,1920,1080}. An empty cut is
// never returned.
DisplayRect workAreaOf(const DisplayRect& monitor, bool haveArea, const DisplayRect& area) {
    if (!haveArea) {
        return monitor;
    }
    const DisplayRect cut = intersect(monitor, area);
    return isEmpty(cut) ? monitor : cut;
}

#ifdef SVAPI_HAVE_XRANDR

// Copies the name before freeing Xlib's string, so the caller owns the result. It is empty for
// None and for an atom the server cannot name.
std::string atomName(Display* display, Atom atom) {
    std::string text;
    if (atom == None) {
        return text;
    }
    char* name = XGetAtomName(display, atom);
    if (name != nullptr) {
        text = name;
        XFree(name);
    }
    return text;
}

std::string outputDescription(Display* display, RROutput output, const XRROutputInfo& info) {
    const Atom edidAtom = XInternAtom(display, SV_TEXT("EDID").c_str(), True);
    if (edidAtom != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string name;
        // The length counts 32-bit units, so at most 512 bytes are read. With format 8 the
        // returned count is in bytes, which is what edidMonitorName is given.
        if (XRRGetOutputProperty(display, output, edidAtom, 0, 128, False, False, AnyPropertyType, &type,
                                 &format, &count, &after, &data) == Success &&
            data != nullptr && format == 8) {
            name = edidMonitorName(data, count);
        }
        if (data != nullptr) {
            XFree(data);
        }
        if (!name.empty()) {
            return name;
        }
    }
    // The name is taken by its stated length, not up to a terminator; a negative length counts as
    // 0.
    return std::string(info.name, static_cast<std::size_t>(std::max(0, info.nameLen)));
}

// The adapter of one XRandR monitor, with a monitor of its own per output.
DisplayTableAdapter monitorAdapter(Display* display, XRRScreenResources* resources, const XRRMonitorInfo& m) {
    DisplayTableAdapter adapter;
    adapter.device.deviceName = atomName(display, m.name);
    adapter.device.stateFlags = kDisplayAttachedToDesktop | (m.primary ? kDisplayPrimaryDevice : 0u);
    for (int j = 0; j < m.noutput; ++j) {
        DisplayDevice screen;
        // An output whose details cannot be read still gets its entry, with no description and not
        // active, so the adapter has as many monitors as XRandR lists outputs.
        XRROutputInfo* info = resources != nullptr ? XRRGetOutputInfo(display, resources, m.outputs[j]) : nullptr;
        if (info != nullptr) {
            screen.deviceString = outputDescription(display, m.outputs[j], *info);
            screen.stateFlags = info->crtc != None ? kDisplayMonitorActive : 0u;
            XRRFreeOutputInfo(info);
        }
        adapter.monitors.push_back(screen);
    }
    DisplayMode mode;
    mode.pixelWidth = m.width;
    mode.pixelHeight = m.height;
    // A dimension is flagged as set only when it is positive, so a zero size does not pass for a
    // real mode.
    mode.fields = (m.width > 0 ? kModeFieldPixelWidth : 0u) | (m.height > 0 ? kModeFieldPixelHeight : 0u);
    adapter.mode = mode;
    adapter.horzRes = m.width;
    adapter.vertRes = m.height;
    adapter.horzSizeMm = m.mwidth;
    adapter.vertSizeMm = m.mheight;
    return adapter;
}

// One XRandR monitor as a monitor of the desktop, shown by the named adapter.
DisplayTableMonitor desktopMonitor(const std::string& deviceName, const XRRMonitorInfo& m, bool haveArea,
                                   const DisplayRect& area) {
    DisplayTableMonitor shown;
    shown.info.deviceName = deviceName;
    // Right and bottom lie one past the last pixel, so monitors side by side share an edge value
    // without overlapping.
    shown.info.monitor = DisplayRect{m.x, m.y, m.x + m.width, m.y + m.height};
    shown.info.workArea = workAreaOf(shown.info.monitor, haveArea, area);
    return shown;
}

// False means that XRandR cannot answer and the caller must describe the core screen instead; both
// lists are still untouched then.
bool readMonitors(Display* display, Window root, bool haveArea, const DisplayRect& area,
                  std::vector<DisplayTableAdapter>& adapters, std::vector<DisplayTableMonitor>& desktop) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // XRandR has monitor objects from version 1.5 on: 1.4 is turned down here, 1.5 and 2.0 pass.
    // The version must be known before XRRGetMonitors is called.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        return false;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (monitors == nullptr) {
        // No array with a count of 0 is a valid answer: the server has no active monitor, and the
        // table stays empty. With another count the request failed and the caller falls back.
        return count == 0;
    }
    // The Current variant returns what the server already knows, without making it probe the
    // outputs again, which can be slow. A null result is allowed: monitorAdapter then leaves the
    // outputs undescribed.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    for (int i = 0; i < count; ++i) {
        adapters.push_back(monitorAdapter(display, resources, monitors[i]));
        // The adapter must be pushed first: its device name is the link from the desktop monitor
        // back to it.
        desktop.push_back(desktopMonitor(adapters.back().device.deviceName, monitors[i], haveArea, area));
    }
    if (resources != nullptr) {
        XRRFreeScreenResources(resources);
    }
    XRRFreeMonitors(monitors);
    // XRandR marks a monitor primary only once someone chose one; until then
    // the first monitor listed is the primary device.
    const bool anyPrimary = std::any_of(adapters.begin(), adapters.end(), [](const DisplayTableAdapter& a) {
        return (a.device.stateFlags & kDisplayPrimaryDevice) != 0;
    });
    if (!anyPrimary && !adapters.empty()) {
        adapters.front().device.stateFlags |= kDisplayPrimaryDevice;
    }
    return true;
}

#endif  // SVAPI_HAVE_XRANDR

}  // namespace

std::unique_ptr<DisplayTable> readX11Displays(const char* displayName) {
    Display* display = openX11Connection(displayName);
    if (display == nullptr) {
        return std::make_unique<DisplayTable>();
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    DisplayRect area;
    const bool haveArea = windowManagerWorkArea(display, root, area);

    std::vector<DisplayTableAdapter> adapters;
    std::vector<DisplayTableMonitor> desktop;
    bool done = false;
#ifdef SVAPI_HAVE_XRANDR
    done = readMonitors(display, root, haveArea, area, adapters, desktop);
#endif
    if (!done) {
        adapters.clear();
        desktop.clear();
        DisplayTableAdapter adapter;
        adapter.device.deviceName = DisplayString(display);
        adapter.device.stateFlags = kDisplayAttachedToDesktop | kDisplayPrimaryDevice;
        adapter.mode = DisplayMode{kModeFieldPixelWidth | kModeFieldPixelHeight, DisplayWidth(display, screen),
                                   DisplayHeight(display, screen)};
        adapter.horzRes = DisplayWidth(display, screen);
        adapter.vertRes = DisplayHeight(display, screen);
        adapter.horzSizeMm = DisplayWidthMM(display, screen);
        adapter.vertSizeMm = DisplayHeightMM(display, screen);
        adapters.push_back(adapter);
        DisplayTableMonitor shown;
        shown.info.deviceName = adapter.device.deviceName;
        // The core screen is a single rectangle starting at the root window's origin, so its
        // resolution gives the far edges directly.
        shown.info.monitor = DisplayRect{0, 0, adapter.horzRes, adapter.vertRes};
        shown.info.workArea = workAreaOf(shown.info.monitor, haveArea, area);
        desktop.push_back(shown);
    }
    closeX11Connection(display);
    return std::make_unique<DisplayTable>(std::move(adapters), std::move(desktop));
}

}  // namespace platform
