// The X11 window behind a WindowHandle, and the drawing calls the window code
// of the platform makes on it. Every call is made on the window's thread,
// with that thread's connection.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/DisplayDevices.h"
#include "platform/DisplayGdiObjects.h"
#include "platform/DisplayWindow.h"

namespace platform {

struct NativeWindow {
    Window xid = None;
    GC gc = nullptr;
    WindowProc procedure = nullptr;
    unsigned long backgroundPixel = 0;
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    bool shown = false;
    bool needsPaint = false;
    bool fullErase = true;   // the next paint covers the whole window
    bool keyboardGrabbed = false;
    bool cursorHidden = false;
    DisplayRect drawn{};     // what the last paint drew over the background
    Pixmap back = None;      // the paint buffer, of the window's size
    int backWidth = 0;
    int backHeight = 0;
};

// The pixel value of a 0x00BBGGRR colour on the default visual.
unsigned long pixelOf(Display* display, std::uint32_t colour);

// Puts a paint on the screen: the area it changes (what the previous paint
// drew, what this one draws, or the whole window after an exposure) is built
// on the background in the paint buffer and copied to the window at once.
void renderPaint(Display* display, NativeWindow& w, const std::vector<PaintShape>& shapes);

}  // namespace platform
