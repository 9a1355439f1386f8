// Helpers of the display suite for looking at the X server the suite runs
// under: a connection of the test's own, shell commands against the server,
// screenshots, and finding the calibration window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/Globals.h"

namespace displaytest {

using namespace std::chrono_literals;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A shell command against the suite's server; true when it exited with 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::string describe(const Rgb& c) {
    return "rgb(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The suite's own requests may race with windows going away: their errors
// are expected and ignored. Installed before the libraries' first connection,
// so the libraries' handler passes errors of other connections on to it.
inline int ignoreXError(Display*, XErrorEvent*) { return 0; }
inline const bool xErrorsIgnored = [] {
    XSetErrorHandler(ignoreXError);
    return true;
}();

class XServer {
public:
    XServer() : display_(XOpenDisplay(nullptr)) { (void)xErrorsIgnored; }
    ~XServer() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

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

    // The calibration window while it is on screen, else None.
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

private:
    static int channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0) {
            return 0;
        }
        int shift = 0;
        while (((mask >> shift) & 1u) == 0) {
            ++shift;
        }
        const unsigned long max = mask >> shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    }

    Display* display_;
};

}  // namespace displaytest
