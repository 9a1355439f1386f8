// A suite's own look at the X server it runs under: a connection of the
// test's own, the screen's pixels, whether the calibration window is on
// screen, and keys sent with XTest.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/Globals.h"

namespace svtest {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline const Rgb kRed{255, 0, 0};
inline const Rgb kWhite{255, 255, 255};
inline const Rgb kGrey{112, 112, 112};

inline std::string describe(const Rgb& c) {
    return "rgb(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The suite's own requests may race with windows going away: their errors
// are expected and ignored. (The libraries' connections are on XCB and never
// reach Xlib's handlers.)
inline int ignoreXError(Display*, XErrorEvent*) { return 0; }
inline const bool xErrorsIgnored = [] {
    XSetErrorHandler(ignoreXError);
    return true;
}();

class XScreen {
public:
    XScreen() : display_(XOpenDisplay(nullptr)) { (void)xErrorsIgnored; }
    ~XScreen() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

    // The colours of a rectangle of the screen as it shows now.
    std::vector<Rgb> grab(int x, int y, int w, int h) const {
        std::vector<Rgb> pixels;
        XImage* image = XGetImage(display_, root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) {
            return pixels;
        }
        pixels.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                const unsigned long p = XGetPixel(image, i, j);
                pixels.push_back(Rgb{channel(p, image->red_mask), channel(p, image->green_mask),
                                     channel(p, image->blue_mask)});
            }
        }
        XDestroyImage(image);
        return pixels;
    }

    Rgb pixel(int x, int y) const {
        const auto p = grab(x, y, 1, 1);
        return p.empty() ? Rgb{-1, -1, -1} : p[0];
    }

    // The calibration window while it is mapped and viewable, else None.
    Window calibrationWindow() const {
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = None;
        if (XQueryTree(display_, root(), &rootReturn, &parent, &children, &count) == 0) {
            return None;
        }
        for (unsigned i = 0; i < count && found == None; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint) != 0) {
                const bool ours = hint.res_class != nullptr && common::windowClassName == hint.res_class;
                XFree(hint.res_name);
                XFree(hint.res_class);
                XWindowAttributes attributes{};
                if (ours && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }
    bool calibrationWindowShown() const { return calibrationWindow() != None; }

    // Presses and releases the key.
    void pressKey(KeySym key) const {
        const KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
    }

private:
    static int channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0) {
            return 0;
        }
        int shift = 0;
        while (((mask >> shift) & 1u) == 0) {
            ++shift;
        }
        return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    }

    Display* display_;
};

}  // namespace svtest
