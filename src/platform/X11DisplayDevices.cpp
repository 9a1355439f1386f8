#include "platform/X11DisplayDevices.h"

#include <unistd.h>
#include <xcb/xcb.h>
#ifdef SVAPI_HAVE_XRANDR
#include <xcb/randr.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ScrambledText.h"
#include "platform/Threads.h"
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

// --- the kept connection --------------------------------------------------------

struct KeptConnection {
    std::unique_ptr<X11Connection> connection;
    std::uint64_t owner = 0;  // the fork generation of the process that kept it
};

std::mutex keptLock;
KeptConnection& kept() {
    static auto* slot = new KeptConnection();  // lives until exit
    return *slot;
}

// The kept connection when it still serves the server named, or a new one.
std::unique_ptr<X11Connection> takeConnection(const char* displayName) {
    const std::string wanted = X11Connection::displayName(displayName);
    std::unique_ptr<X11Connection> connection;
    {
        std::lock_guard<std::mutex> guard(keptLock);
        if (kept().owner == platform::forkGeneration()) {
            connection = std::move(kept().connection);
        } else {
            // A forked child: the socket is its parent's as well, and the
            // parent's to close.
            static_cast<void>(kept().connection.release());
        }
    }
    if (connection && (connection->name() != wanted || !connection->serves())) {
        connection.reset();
    }
    if (!connection) {
        connection = X11Connection::open(displayName);
    }
    return connection;
}

void giveBack(std::unique_ptr<X11Connection> connection) {
    if (!connection || connection->broken()) {
        return;
    }
    std::lock_guard<std::mutex> guard(keptLock);
    if (!kept().connection) {
        kept().connection = std::move(connection);
        kept().owner = platform::forkGeneration();
    }
}

// --- root-window properties -------------------------------------------------------

// A CARDINAL property of the root window, as 32-bit values (at most maxItems).
std::vector<std::int64_t> rootCardinals(X11Connection& x, xcb_atom_t atom, std::uint32_t maxItems) {
    std::vector<std::int64_t> values;
    if (atom == XCB_ATOM_NONE) {
        return values;
    }
    auto reply = awaitReply<xcb_get_property_reply_t>(
        x, xcb_get_property(x.get(), 0, x.root(), atom, XCB_ATOM_CARDINAL, 0, maxItems).sequence);
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32) {
        const auto* items = static_cast<const std::int32_t*>(xcb_get_property_value(reply.get()));
        const int count = xcb_get_property_value_length(reply.get()) / 4;
        for (int i = 0; i < count; ++i) {
            values.push_back(items[i]);
        }
    }
    return values;
}

// The work area the window manager announces for the current desktop, if any.
bool windowManagerWorkArea(X11Connection& x, xcb_atom_t workArea, xcb_atom_t currentDesktop, DisplayRect& out) {
    const std::vector<std::int64_t> area = rootCardinals(x, workArea, 4 * 64);
    if (area.size() < 4) {
        return false;
    }
    std::size_t desktop = 0;
    const std::vector<std::int64_t> current = rootCardinals(x, currentDesktop, 1);
    if (current.size() == 1 && current[0] >= 0 && static_cast<std::size_t>(current[0]) < area.size() / 4) {
        desktop = static_cast<std::size_t>(current[0]);
    }
    const std::int64_t* r = &area[desktop * 4];
    static constexpr std::int64_t kLimit = std::int64_t{1} << 30;
    auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -kLimit, kLimit)); };
    out = DisplayRect{clamp(r[0]), clamp(r[1]), clamp(r[0] + std::max<std::int64_t>(0, std::min(r[2], kLimit))),
                      clamp(r[1] + std::max<std::int64_t>(0, std::min(r[3], kLimit)))};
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

// Whether the server speaks XRandR 1.5. XCB looks an extension up with a
// wait of its own, without a bound: it is asked here first, and its answer
// awaited with ours, so that XCB finds it already there.
bool haveRandr15(X11Connection& x) {
    xcb_prefetch_extension_data(x.get(), &xcb_randr_id);
    const std::string name = SV_TEXT("RANDR").str();
    auto present = awaitReply<xcb_query_extension_reply_t>(
        x, xcb_query_extension(x.get(), static_cast<std::uint16_t>(name.size()), name.c_str()).sequence);
    if (!present || present->present == 0) {
        return false;
    }
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(x.get(), &xcb_randr_id);
    if (data == nullptr || data->present == 0) {
        return false;
    }
    auto version = awaitReply<xcb_randr_query_version_reply_t>(x, xcb_randr_query_version(x.get(), 1, 5).sequence);
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

std::string outputDescription(X11Connection& x, xcb_randr_output_t output, xcb_atom_t edid,
                              const xcb_randr_get_output_info_reply_t& info) {
    if (edid != XCB_ATOM_NONE) {
        auto reply = awaitReply<xcb_randr_get_output_property_reply_t>(
            x, xcb_randr_get_output_property(x.get(), output, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 128, 0, 0)
                   .sequence);
        if (reply && reply->format == 8) {
            const std::string name =
                edidMonitorName(xcb_randr_get_output_property_data(reply.get()),
                                static_cast<std::size_t>(
                                    std::max(0, xcb_randr_get_output_property_data_length(reply.get()))));
            if (!name.empty()) {
                return name;
            }
        }
    }
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(&info)),
                       static_cast<std::size_t>(std::max(0, xcb_randr_get_output_info_name_length(&info))));
}

#endif  // SVAPI_HAVE_XRANDR

// The monitors, then the adapters and desktop monitors made of them.
bool readMonitorTable(X11Connection& x, xcb_atom_t edid, bool haveArea, const DisplayRect& area,
                      std::vector<DisplayTableAdapter>& adapters, std::vector<DisplayTableMonitor>& desktop) {
#ifdef SVAPI_HAVE_XRANDR
    std::vector<X11Monitor> monitors;
    if (!readX11Monitors(x, monitors)) {
        return false;
    }
    auto resources = awaitReply<xcb_randr_get_screen_resources_current_reply_t>(
        x, xcb_randr_get_screen_resources_current(x.get(), x.root()).sequence);
    for (const X11Monitor& m : monitors) {
        DisplayTableAdapter adapter;
        adapter.device.deviceName = m.name;
        adapter.device.stateFlags = kDisplayAttachedToDesktop | (m.primary ? kDisplayPrimaryDevice : 0u);
        for (std::uint32_t output : m.outputs) {
            DisplayDevice screen;
            if (resources) {
                auto info = awaitReply<xcb_randr_get_output_info_reply_t>(
                    x, xcb_randr_get_output_info(x.get(), output, resources->config_timestamp).sequence);
                if (info) {
                    screen.deviceString = outputDescription(x, output, edid, *info);
                    screen.stateFlags = info->crtc != XCB_NONE ? kDisplayMonitorActive : 0u;
                }
            }
            adapter.monitors.push_back(screen);
        }
        const std::int32_t width = m.rect.right - m.rect.left;
        const std::int32_t height = m.rect.bottom - m.rect.top;
        adapter.mode = DisplayMode{(width > 0 ? kModeFieldPixelWidth : 0u) | (height > 0 ? kModeFieldPixelHeight : 0u),
                                   width, height};
        adapter.horzRes = width;
        adapter.vertRes = height;
        adapter.horzSizeMm = m.widthMm;
        adapter.vertSizeMm = m.heightMm;
        adapters.push_back(adapter);
        DisplayTableMonitor shown;
        shown.info.deviceName = m.name;
        shown.info.monitor = m.rect;
        shown.info.workArea = workAreaOf(m.rect, haveArea, area);
        desktop.push_back(shown);
    }
    if (x.broken()) {
        return false;
    }
    // XRandR marks a monitor primary only once someone chose one; until then
    // the first monitor listed is the primary device.
    const bool anyPrimary = std::any_of(adapters.begin(), adapters.end(), [](const DisplayTableAdapter& a) {
        return (a.device.stateFlags & kDisplayPrimaryDevice) != 0;
    });
    if (!anyPrimary && !adapters.empty()) {
        adapters.front().device.stateFlags |= kDisplayPrimaryDevice;
    }
    return true;
#else
    (void)x;
    (void)edid;
    (void)haveArea;
    (void)area;
    (void)adapters;
    (void)desktop;
    return false;
#endif
}

std::unique_ptr<DisplayTable> readTable(X11Connection& x) {
    const std::vector<xcb_atom_t> atoms =
        internAtoms(x, {SV_TEXT("_NET_WORKAREA").str(), SV_TEXT("_NET_CURRENT_DESKTOP").str(), SV_TEXT("EDID").str()}, true);
    DisplayRect area;
    const bool haveArea = windowManagerWorkArea(x, atoms[0], atoms[1], area);

    std::vector<DisplayTableAdapter> adapters;
    std::vector<DisplayTableMonitor> desktop;
    if (!readMonitorTable(x, atoms[2], haveArea, area, adapters, desktop)) {
        adapters.clear();
        desktop.clear();
        const xcb_screen_t* s = x.screen();
        DisplayTableAdapter adapter;
        adapter.device.deviceName = x.name();
        adapter.device.stateFlags = kDisplayAttachedToDesktop | kDisplayPrimaryDevice;
        adapter.mode = DisplayMode{kModeFieldPixelWidth | kModeFieldPixelHeight, s->width_in_pixels,
                                   s->height_in_pixels};
        adapter.horzRes = s->width_in_pixels;
        adapter.vertRes = s->height_in_pixels;
        adapter.horzSizeMm = s->width_in_millimeters;
        adapter.vertSizeMm = s->height_in_millimeters;
        adapters.push_back(adapter);
        DisplayTableMonitor shown;
        shown.info.deviceName = adapter.device.deviceName;
        shown.info.monitor = DisplayRect{0, 0, adapter.horzRes, adapter.vertRes};
        shown.info.workArea = workAreaOf(shown.info.monitor, haveArea, area);
        desktop.push_back(shown);
    }
    if (x.broken()) {
        return std::make_unique<DisplayTable>();  // the server stopped answering midway
    }
    return std::make_unique<DisplayTable>(std::move(adapters), std::move(desktop));
}

}  // namespace

bool readX11Monitors(X11Connection& x, std::vector<X11Monitor>& out) {
#ifdef SVAPI_HAVE_XRANDR
    if (!haveRandr15(x)) {
        return false;
    }
    auto reply = awaitReply<xcb_randr_get_monitors_reply_t>(x, xcb_randr_get_monitors(x.get(), x.root(), 1).sequence);
    if (!reply) {
        return false;
    }
    std::vector<X11Monitor> monitors;
    std::vector<unsigned int> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        X11Monitor monitor;
        monitor.rect = DisplayRect{m.x, m.y, m.x + m.width, m.y + m.height};
        monitor.primary = m.primary != 0;
        monitor.widthMm = static_cast<std::int32_t>(std::min<std::uint32_t>(m.width_in_millimeters, 1u << 30));
        monitor.heightMm = static_cast<std::int32_t>(std::min<std::uint32_t>(m.height_in_millimeters, 1u << 30));
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(&m);
        for (int j = 0; j < xcb_randr_monitor_info_outputs_length(&m); ++j) {
            monitor.outputs.push_back(outputs[j]);
        }
        names.push_back(m.name != XCB_ATOM_NONE ? xcb_get_atom_name(x.get(), m.name).sequence : 0u);
        monitors.push_back(std::move(monitor));
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (names[i] != 0) {
            auto name = awaitReply<xcb_get_atom_name_reply_t>(x, names[i]);
            if (name) {
                monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                                        static_cast<std::size_t>(std::max(0, xcb_get_atom_name_name_length(name.get()))));
            }
        }
    }
    if (x.broken()) {
        return false;
    }
    out = std::move(monitors);
    return true;
#else
    (void)x;
    (void)out;
    return false;
#endif
}

std::unique_ptr<DisplayTable> readX11Displays(const char* displayName) {
    const X11QuietPipe quiet;  // a server gone midway ends no application thread
    std::unique_ptr<X11Connection> connection = takeConnection(displayName);
    if (!connection) {
        return std::make_unique<DisplayTable>();
    }
    std::unique_ptr<DisplayTable> table = readTable(*connection);
    giveBack(std::move(connection));
    return table;
}

}  // namespace platform
