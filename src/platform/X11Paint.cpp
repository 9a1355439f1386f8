// The paints of the X11 windows: each is built in an off-screen buffer of the
// window and copied to it in one piece.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/DisplayGdiObjects.h"
#include "platform/X11Window.h"

namespace platform {

namespace {

unsigned long scaleChannel(unsigned value, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const unsigned long max = mask >> shift;
    return ((value * max + 127) / 255) << shift;
}

DisplayRect unite(const DisplayRect& a, const DisplayRect& b) {
    const bool aEmpty = a.right <= a.left || a.bottom <= a.top;
    const bool bEmpty = b.right <= b.left || b.bottom <= b.top;
    if (aEmpty) {
        return b;
    }
    if (bEmpty) {
        return a;
    }
    return DisplayRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                       std::max(a.bottom, b.bottom)};
}

// The area of the window a paint changes: what the previous paint drew, what
// this one draws, or the whole window after an exposure, cut to the window.
// The window then remembers what this paint draws.
DisplayRect paintArea(NativeWindow& w, const std::vector<PaintShape>& shapes) {
    DisplayRect drawn{};
    for (const auto& s : shapes) {
        drawn = unite(drawn, DisplayRect{s.left, s.top, s.right, s.bottom});
    }
    DisplayRect area = w.fullErase ? DisplayRect{0, 0, w.width, w.height} : unite(w.drawn, drawn);
    area = DisplayRect{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, w.width),
                       std::min(area.bottom, w.height)};
    w.fullErase = false;
    w.drawn = drawn;
    return area;
}

// The window's paint buffer, made anew when the window changed its size.
void preparePaintBuffer(Display* d, NativeWindow& w) {
    if (w.back != None && w.backWidth == w.width && w.backHeight == w.height) {
        return;
    }
    if (w.back != None) {
        XFreePixmap(d, w.back);
    }
    w.back = XCreatePixmap(d, w.xid, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height),
                           static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    w.backWidth = w.width;
    w.backHeight = w.height;
}

// Draws the shapes over the paint buffer (the GC clipped to the changed area).
void drawShapes(Display* d, NativeWindow& w, const std::vector<PaintShape>& shapes) {
    for (const auto& s : shapes) {
        const auto sw = static_cast<unsigned>(s.right - s.left);
        const auto sh = static_cast<unsigned>(s.bottom - s.top);
        XSetForeground(d, w.gc, pixelOf(d, s.fillColour));
        XFillArc(d, w.back, w.gc, s.left, s.top, sw, sh, 0, 360 * 64);
        if (s.outline && sw > 1 && sh > 1) {
            XSetForeground(d, w.gc, pixelOf(d, s.penColour));
            XSetLineAttributes(d, w.gc, static_cast<unsigned>(s.penWidth), LineSolid, CapButt, JoinMiter);
            XDrawArc(d, w.back, w.gc, s.left, s.top, sw - 1, sh - 1, 0, 360 * 64);
        }
    }
}

}  // namespace

unsigned long pixelOf(Display* display, std::uint32_t colour) {
    const unsigned r = colour & 0xFFu;
    const unsigned g = (colour >> 8) & 0xFFu;
    const unsigned b = (colour >> 16) & 0xFFu;
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
        return scaleChannel(r, visual->red_mask) | scaleChannel(g, visual->green_mask) |
               scaleChannel(b, visual->blue_mask);
    }
    XColor c{};
    c.red = static_cast<unsigned short>(r * 257);
    c.green = static_cast<unsigned short>(g * 257);
    c.blue = static_cast<unsigned short>(b * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(display, DefaultColormap(display, screen), &c) != 0) {
        return c.pixel;
    }
    return r + g + b > 382 ? WhitePixel(display, screen) : BlackPixel(display, screen);
}

void renderPaint(Display* d, NativeWindow& w, const std::vector<PaintShape>& shapes) {
    const DisplayRect area = paintArea(w, shapes);
    if (area.right <= area.left || area.bottom <= area.top) {
        return;
    }
    preparePaintBuffer(d, w);
    const auto aw = static_cast<unsigned>(area.right - area.left);
    const auto ah = static_cast<unsigned>(area.bottom - area.top);
    XRectangle clip{static_cast<short>(area.left), static_cast<short>(area.top),
                    static_cast<unsigned short>(aw), static_cast<unsigned short>(ah)};
    XSetClipRectangles(d, w.gc, 0, 0, &clip, 1, Unsorted);
    XSetForeground(d, w.gc, w.backgroundPixel);
    XFillRectangle(d, w.back, w.gc, area.left, area.top, aw, ah);
    drawShapes(d, w, shapes);
    XSetClipMask(d, w.gc, None);
    XCopyArea(d, w.back, w.xid, w.gc, area.left, area.top, aw, ah, area.left, area.top);
    XFlush(d);
}

}  // namespace platform
