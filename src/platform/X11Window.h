// The X window behind a WindowHandle, and the drawing calls the window code
// of the platform makes on it. Every call is made on the window's thread,
// with that thread's connection (XCB).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/DisplayDevices.h"
#include "platform/DisplayGdiObjects.h"
#include "platform/DisplayWindow.h"
#include "platform/X11Connection.h"

namespace platform {

struct NativeWindow {
    xcb_window_t xid = XCB_NONE;
    xcb_gcontext_t gc = XCB_NONE;
    WindowProc procedure = nullptr;
    std::uint32_t backgroundPixel = 0;
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    bool shown = false;
    bool needsPaint = false;
    bool fullErase = true;   // the next paint covers the whole window
    bool keyboardGrabbed = false;
    bool cursorHidden = false;
    std::string monitor;     // the XRandR monitor to fill when maximised (empty: by corner)
    DisplayRect drawn{};     // what the last paint drew over the background
    xcb_pixmap_t back = XCB_NONE;  // the paint buffer, of the window's size
    int backWidth = 0;
    int backHeight = 0;
};

// The colours of one connection: 0x00BBGGRR to pixel values of the root
// visual, those the server allocated remembered.
class X11Colours {
public:
    std::uint32_t pixelOf(X11Connection& connection, std::uint32_t colour);

private:
    std::map<std::uint32_t, std::uint32_t> allocated_;
};

// Puts a paint on the screen: the area it changes (what the previous paint
// drew, what this one draws, or the whole window after an exposure) is built
// on the background in the paint buffer and copied to the window at once.
void renderPaint(X11Connection& connection, X11Colours& colours, NativeWindow& w,
                 const std::vector<PaintShape>& shapes);

}  // namespace platform
