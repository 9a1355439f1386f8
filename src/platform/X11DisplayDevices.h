// The display adapters of an X server, read into a DisplayTable.
//
// Each XRandR monitor of the screen is one adapter attached to the desktop:
// its name is the device name, the XRandR primary monitor is the primary
// device (the first monitor listed while XRandR marks none), its size in
// pixels is the current mode and the device context's resolution, its size in
// millimetres the device context's physical size. The outputs of the monitor
// are the adapter's monitors, active while they drive a CRTC, described by the
// monitor name of their EDID or else by the output's name; a monitor with two
// outputs is a cloned display. Each XRandR monitor is also one monitor of the
// desktop, driven by its own adapter, with its rectangle in root-window
// coordinates and as work area the window manager's _NET_WORKAREA of the
// current desktop cut to the monitor (the whole monitor where no window
// manager sets one, or where the two do not meet). A server without XRandR
// 1.5 gives its screen as the one primary adapter, named by the display's
// name, with no monitor of its own. A build without X11 reads no server: its
// table is always empty.
//
// The listings share one connection to the server, kept between them and
// used by one listing at a time (another listing meanwhile opens one of its
// own); a kept connection that the server closed, or that did not answer in
// time, is given up and the next listing opens a new one. Every wait of a
// listing is bounded (X11Connection.h): a server that stops answering gives
// an empty table after kX11ReplyTimeoutMs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/DisplayTable.h"
#include "platform/EdidMonitorName.h"

namespace platform {

class X11Connection;

// A fresh read of the server named displayName (null: DISPLAY). Without a
// server the table is empty.
std::unique_ptr<DisplayTable> readX11Displays(const char* displayName);

// One XRandR monitor as the server lists it.
struct X11Monitor {
    std::string name;
    DisplayRect rect;
    bool primary = false;
    std::vector<std::uint32_t> outputs;
    std::int32_t widthMm = 0;
    std::int32_t heightMm = 0;
};

// The XRandR monitors of the connection's screen, in the server's order;
// false when the server has no XRandR 1.5 or did not answer in time.
bool readX11Monitors(X11Connection& connection, std::vector<X11Monitor>& out);

}  // namespace platform
