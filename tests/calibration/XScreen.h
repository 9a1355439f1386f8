// The suite's own look at its X server: pixels of the root window, whether the
// calibration window is on screen, and keys sent with XTest.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "common/Globals.h"

namespace sessiontest {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline const Rgb kRed{255, 0, 0};
inline const Rgb kGrey{112, 112, 112};

// Windows may go away between the suite's requests; their errors are
// expected. Installed before the libraries' first connection, which passes
// other connections' errors on to it.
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

    Rgb pixel(int x, int y) const {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return Rgb{-1, -1, -1};
        }
        const unsigned long p = XGetPixel(image, 0, 0);
        const Rgb colour{channel(p, image->red_mask), channel(p, image->green_mask),
                         channel(p, image->blue_mask)};
        XDestroyImage(image);
        return colour;
    }

    // Whether a calibration window is mapped and viewable.
    bool calibrationWindowShown() const {
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        bool found = false;
        if (XQueryTree(display_, DefaultRootWindow(display_), &rootReturn, &parent, &children, &count) == 0) {
            return false;
        }
        for (unsigned i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint) != 0) {
                const bool ours = hint.res_class != nullptr && common::windowClassName == hint.res_class;
                XFree(hint.res_name);
                XFree(hint.res_class);
                XWindowAttributes attributes{};
                found = ours && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                        attributes.map_state == IsViewable;
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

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

}  // namespace sessiontest
