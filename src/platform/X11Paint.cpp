// The paints of the X windows: each is built in an off-screen buffer of the
// window and copied to it in one piece.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/DisplayGdiObjects.h"
#include "platform/X11Window.h"

namespace platform {

namespace {

std::uint32_t scaleChannel(unsigned value, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const std::uint32_t max = mask >> shift;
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
void preparePaintBuffer(X11Connection& x, NativeWindow& w) {
    if (w.back != XCB_NONE && w.backWidth == w.width && w.backHeight == w.height) {
        return;
    }
    if (w.back != XCB_NONE) {
        xcb_free_pixmap(x.get(), w.back);
    }
    w.back = xcb_generate_id(x.get());
    xcb_create_pixmap(x.get(), x.depth(), w.back, w.xid, static_cast<std::uint16_t>(w.width),
                      static_cast<std::uint16_t>(w.height));
    w.backWidth = w.width;
    w.backHeight = w.height;
}

void setForeground(X11Connection& x, xcb_gcontext_t gc, std::uint32_t pixel) {
    xcb_change_gc(x.get(), gc, XCB_GC_FOREGROUND, &pixel);
}

// Draws the shapes over the paint buffer (the GC clipped to the changed area).
void drawShapes(X11Connection& x, X11Colours& colours, NativeWindow& w, const std::vector<PaintShape>& shapes) {
    for (const auto& s : shapes) {
        const auto sw = static_cast<std::uint16_t>(s.right - s.left);
        const auto sh = static_cast<std::uint16_t>(s.bottom - s.top);
        setForeground(x, w.gc, colours.pixelOf(x, s.fillColour));
        const xcb_arc_t disk{static_cast<std::int16_t>(s.left), static_cast<std::int16_t>(s.top), sw, sh, 0,
                             360 * 64};
        xcb_poly_fill_arc(x.get(), w.back, w.gc, 1, &disk);
        if (s.outline && sw > 1 && sh > 1) {
            setForeground(x, w.gc, colours.pixelOf(x, s.penColour));
            const std::uint32_t line[] = {static_cast<std::uint32_t>(s.penWidth), XCB_LINE_STYLE_SOLID,
                                          XCB_CAP_STYLE_BUTT, XCB_JOIN_STYLE_MITER};
            xcb_change_gc(x.get(), w.gc,
                          XCB_GC_LINE_WIDTH | XCB_GC_LINE_STYLE | XCB_GC_CAP_STYLE | XCB_GC_JOIN_STYLE, line);
            const xcb_arc_t ring{static_cast<std::int16_t>(s.left), static_cast<std::int16_t>(s.top),
                                 static_cast<std::uint16_t>(sw - 1), static_cast<std::uint16_t>(sh - 1), 0,
                                 360 * 64};
            xcb_poly_arc(x.get(), w.back, w.gc, 1, &ring);
        }
    }
}

}  // namespace

std::uint32_t X11Colours::pixelOf(X11Connection& x, std::uint32_t colour) {
    const unsigned r = colour & 0xFFu;
    const unsigned g = (colour >> 8) & 0xFFu;
    const unsigned b = (colour >> 16) & 0xFFu;
    const xcb_visualtype_t* visual = x.rootVisual();
    if (visual != nullptr &&
        (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR || visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR)) {
        return scaleChannel(r, visual->red_mask) | scaleChannel(g, visual->green_mask) |
               scaleChannel(b, visual->blue_mask);
    }
    const auto known = allocated_.find(colour);
    if (known != allocated_.end()) {
        return known->second;
    }
    auto reply = awaitReply<xcb_alloc_color_reply_t>(
        x, xcb_alloc_color(x.get(), x.screen()->default_colormap, static_cast<std::uint16_t>(r * 257),
                           static_cast<std::uint16_t>(g * 257), static_cast<std::uint16_t>(b * 257))
               .sequence);
    if (reply) {
        allocated_[colour] = reply->pixel;
        return reply->pixel;
    }
    return r + g + b > 382 ? x.screen()->white_pixel : x.screen()->black_pixel;
}

void renderPaint(X11Connection& x, X11Colours& colours, NativeWindow& w, const std::vector<PaintShape>& shapes) {
    const DisplayRect area = paintArea(w, shapes);
    if (area.right <= area.left || area.bottom <= area.top) {
        return;
    }
    preparePaintBuffer(x, w);
    const auto aw = static_cast<std::uint16_t>(area.right - area.left);
    const auto ah = static_cast<std::uint16_t>(area.bottom - area.top);
    const xcb_rectangle_t clip{static_cast<std::int16_t>(area.left), static_cast<std::int16_t>(area.top), aw, ah};
    xcb_set_clip_rectangles(x.get(), XCB_CLIP_ORDERING_UNSORTED, w.gc, 0, 0, 1, &clip);
    setForeground(x, w.gc, w.backgroundPixel);
    xcb_poly_fill_rectangle(x.get(), w.back, w.gc, 1, &clip);
    drawShapes(x, colours, w, shapes);
    const std::uint32_t noClip = XCB_NONE;
    xcb_change_gc(x.get(), w.gc, XCB_GC_CLIP_MASK, &noClip);
    xcb_copy_area(x.get(), w.back, w.xid, w.gc, clip.x, clip.y, clip.x, clip.y, aw, ah);
    x.flush(0);  // a socket that takes nothing now gets it with the next round
}

}  // namespace platform
