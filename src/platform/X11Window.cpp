// The window calls of DisplayWindow.h on Xlib. Each thread that makes windows
// has its own connection to the X server; every Xlib call on a connection is
// made by its thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#ifdef SVAPI_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/DisplayDevices.h"
#include "platform/DisplayGdiObjects.h"
#include "platform/DisplayWindow.h"
#include "platform/DisplayWindowClasses.h"
#include "platform/ScrambledText.h"
#include "platform/X11Connection.h"
#include "platform/X11Window.h"

namespace platform {

namespace {

// How long a thread whose window holds, or waits for, the keyboard sleeps at
// most: it looks whether another window of the process took it meanwhile.
constexpr int kKeyboardRoundMs = 50;

// All window state of one thread. Nothing here is locked: only the owning thread reaches it,
// through threadWindows, and other threads act on it only through the link.
struct ThreadWindows {
    Display* display = nullptr;
    // Set at the first attempt, successful or not, so a missing server costs its timeout once per
    // thread and not at every createWindow.
    bool connectTried = false;
    // Set by bindWindowThread and not owned; it must live until closeAll has detached it. Null on
    // a thread that was never bound, so each use checks it first.
    WindowThreadLink* link = nullptr;
    Atom wmProtocols = None;
    Atom wmDeleteWindow = None;
    Cursor blankCursor = None;
    // Starts at 0; the cursor is hidden while this is below 0. See showCursor.
    int cursorCount = 0;
    // The address of each NativeWindow is the handle callers hold. The unique_ptr keeps that
    // address fixed when the vector grows.
    std::vector<std::unique_ptr<NativeWindow>> windows;
    // Messages made by the thread itself, which peekMessage hands out ahead of X events.
    std::deque<WindowMessage> posted;

    // The windows go, then the connection; no window is made afterwards.
    void closeAll() {
        // With this set, connect opens nothing later, also when no window was ever made. It runs
        // again from the destructor, where the null display and link leave nothing to do.
        connectTried = true;
        if (link != nullptr) {
            link->holdKeyboard(false);
        }
        if (display != nullptr) {
            // Pixmaps, graphics contexts and the cursor belong to the connection, so they are
            // freed before it closes; the NativeWindow objects go only after that.
            for (auto& w : windows) {
                if (w->back != None) {
                    XFreePixmap(display, w->back);
                }
                if (w->gc != nullptr) {
                    XFreeGC(display, w->gc);
                }
                XDestroyWindow(display, w->xid);
            }
            if (blankCursor != None) {
                XFreeCursor(display, blankCursor);
            }
            closeX11Connection(display);
            display = nullptr;
        }
        windows.clear();
        if (link != nullptr) {
            link->detach();
            link = nullptr;
        }
    }

    ~ThreadWindows() { closeAll(); }
};

// Made at the thread's first use and destroyed when the thread ends, which closes its connection
// even if endWindowThread was never called.
ThreadWindows& threadWindows() {
    thread_local ThreadWindows windows;
    return windows;
}

// The gate for window work: once the server is lost, lookup finds no window and the calls below
// turn into no-ops or failures instead of using the dead connection.
bool usable(const ThreadWindows& t) { return t.display != nullptr && !x11ConnectionBroken(t.display); }

// Compares the handle with the thread's own windows before anything is read through it. A stale
// handle, or one of another thread, gives null.
NativeWindow* lookup(WindowHandle handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    ThreadWindows& t = threadWindows();
    if (!usable(t)) {
        return nullptr;
    }
    for (auto& w : t.windows) {
        if (w.get() == handle) {
            return handle;
        }
    }
    return nullptr;
}

// An X event names its window by X id, so this maps it back. Null for an id that is not ours.
NativeWindow* lookupX(ThreadWindows& t, Window xid) {
    for (auto& w : t.windows) {
        if (w->xid == xid) {
            return w.get();
        }
    }
    return nullptr;
}

// Opens the thread's connection on first need and later only reports whether it still works. The
// link must be bound before this: it is what can abandon a slow opening, and attach is called just
// this once.
bool connect(ThreadWindows& t) {
    if (!t.connectTried) {
        t.connectTried = true;
        WindowThreadLink* link = t.link;
        t.display = openX11Connection(nullptr, [link] { return link != nullptr && link->severed(); });
        if (t.display != nullptr && t.link != nullptr) {
            t.link->attach(ConnectionNumber(t.display));
        }
        if (t.display != nullptr) {
            t.wmProtocols = XInternAtom(t.display, SV_TEXT("WM_PROTOCOLS").c_str(), False);
            t.wmDeleteWindow = XInternAtom(t.display, SV_TEXT("WM_DELETE_WINDOW").c_str(), False);
            const Window root = DefaultRootWindow(t.display);
            static const char kEmpty[1] = {0};
            Pixmap empty = XCreateBitmapFromData(t.display, root, kEmpty, 1, 1);
            XColor black{};
            // The same one-pixel bitmap of zeros serves as shape and mask. As no mask bit is set,
            // nothing of the cursor is drawn. The cursor does not need the pixmap once it is made.
            t.blankCursor = XCreatePixmapCursor(t.display, empty, empty, &black, &black, 0, 0);
            XFreePixmap(t.display, empty);
        }
    }
    return usable(t);
}

// The monitor holding the point (the first monitor, then the whole screen,
// when none does).
DisplayRect monitorHolding(Display* display, int x, int y) {
    const int screen = DefaultScreen(display);
    DisplayRect rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
#ifdef SVAPI_HAVE_XRANDR
    int eventBase = 0;
    int errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
        if (monitors != nullptr) {
            // Runs from the last monitor to the first, so monitor 0 is the fallback when nothing
            // has matched. With two 1920x1080 monitors side by side, the point (2000,10) stops at
            // i = 1 with {1920,0,3840,1080}; (5000,10) matches neither and ends with
            // {0,0,1920,1080}.
            for (int i = count - 1; i >= 0; --i) {
                const XRRMonitorInfo& m = monitors[i];
                const bool holds = x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height;
                if (holds || i == 0) {
                    rect = DisplayRect{m.x, m.y, m.x + m.width, m.y + m.height};
                    if (holds) {
                        break;
                    }
                }
            }
            XRRFreeMonitors(monitors);
        }
    }
#else
    (void)x;
    (void)y;
#endif
    return rect;
}

// Turns an X key into the virtual key code of the window messages; 0 stands for a key not listed,
// which is still sent as a key-down.
std::uintptr_t virtualKey(XKeyEvent& event) {
    // Index 0 is the key without modifiers, so Shift or Caps Lock does not change the code. The C
    // key gives 'A' + 2 = 'C', and F5 gives 0x70 + 4 = 0x74.
    const KeySym s = XLookupKeysym(&event, 0);
    if (s >= XK_a && s <= XK_z) {
        return 'A' + (s - XK_a);
    }
    if (s >= XK_A && s <= XK_Z) {
        return 'A' + (s - XK_A);
    }
    if (s >= XK_0 && s <= XK_9) {
        return '0' + (s - XK_0);
    }
    if (s >= XK_F1 && s <= XK_F12) {
        return 0x70 + (s - XK_F1);
    }
    switch (s) {
        case XK_Escape: return kVirtualKeyEscape;
        case XK_Return: return 0x0D;
        case XK_space: return 0x20;
        case XK_Tab: return 0x09;
        case XK_BackSpace: return 0x08;
        case XK_Left: return 0x25;
        case XK_Up: return 0x26;
        case XK_Right: return 0x27;
        case XK_Down: return 0x28;
        default: return 0;
    }
}

// A key meant for the window of another thread that took the keyboard.
bool keyForAnotherHolder(const ThreadWindows& t) {
    // With no holder at all, the key goes to the window that received it.
    WindowThreadLink* holder = WindowThreadLink::keyboardHolder();
    return holder != nullptr && holder != t.link;
}

// An X event as a window message; false for events that only change what the
// windows know of themselves.
bool translate(ThreadWindows& t, XEvent& event, WindowMessage& out) {
    NativeWindow* w = lookupX(t, event.xany.window);
    if (w == nullptr) {
        return false;
    }
    switch (event.type) {
        case Expose:
            // Whichever part was exposed, the whole window is painted again. No message is made
            // here: peekMessage reports the paint once the events are drained, so several
            // exposures become one paint.
            w->needsPaint = true;
            w->fullErase = true;
            return false;
        case ConfigureNotify:
            w->x = event.xconfigure.x;
            w->y = event.xconfigure.y;
            // A pure move needs no paint. The size is compared with the stored one, which
            // showWindow and setWindowPos have already updated, so the echo of our own resize does
            // not count as a change.
            if (w->width != event.xconfigure.width || w->height != event.xconfigure.height) {
                w->width = std::max(1, event.xconfigure.width);
                w->height = std::max(1, event.xconfigure.height);
                w->needsPaint = true;
                w->fullErase = true;
            }
            return false;
        case KeyPress:
            if (keyForAnotherHolder(t)) {
                return false;
            }
            out = WindowMessage{w, kMsgKeyDown, virtualKey(event.xkey), 0};
            return true;
        case ClientMessage:
            // Window managers ask for closing through this message instead of destroying the
            // window. The protocol atom is the first of the 32-bit items, and other protocols are
            // ignored.
            if (event.xclient.message_type == t.wmProtocols && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[0]) == t.wmDeleteWindow) {
                out = WindowMessage{w, kMsgClose, 0, 0};
                return true;
            }
            return false;
        default:
            return false;
    }
}

// Each window of the thread holds the keyboard exactly while it is on screen,
// asked to hold it, and the last window of the process so asked.
void settleKeyboard(ThreadWindows& t) {
    // Called from each peekMessage, so a grab lost to, or freed by, another thread is settled in
    // the next round without the threads calling each other's connections.
    if (!usable(t)) {
        return;
    }
    bool changed = false;
    const bool ours =
        t.link != nullptr && t.link->wantsKeyboard() && WindowThreadLink::keyboardHolder() == t.link;
    for (auto& w : t.windows) {
        // Wanting the keyboard is not enough: the link must also be the current holder, so the
        // earlier holder lets go here once a later one has asked.
        const bool holds = ours && w->shown;
        if (w->keyboardGrabbed && !holds) {
            XUngrabKeyboard(t.display, CurrentTime);
            w->keyboardGrabbed = false;
            changed = true;
        } else if (!w->keyboardGrabbed && holds) {
            // Fails while another client (another window of ours among them)
            // holds it; tried again in the next round.
            w->keyboardGrabbed =
                XGrabKeyboard(t.display, w->xid, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
            if (w->keyboardGrabbed) {
                // The focus follows the grab only when it succeeded, so that a failed round
                // changes nothing on the server.
                XSetInputFocus(t.display, w->xid, RevertToPointerRoot, CurrentTime);
                changed = true;
            }
        }
    }
    if (changed) {
        XFlush(t.display);
    }
}

// True also while a shown window still waits for its grab. waitForWindowMessages then keeps its
// sleep short, since no X event announces that the other window has let go.
bool keyboardInPlay(const ThreadWindows& t) {
    const bool wanted = t.link != nullptr && t.link->wantsKeyboard();
    for (const auto& w : t.windows) {
        if (w->keyboardGrabbed || (wanted && w->shown)) {
            return true;
        }
    }
    return false;
}

// The X window of w (its place, size and background already set): override-
// redirect for the top-most style, named, of the class, answering the window
// manager's close request, with a graphics context of its own.
void makeXWindow(ThreadWindows& t, NativeWindow& w, std::uint32_t exStyle, const std::string& className,
                 const std::string& title) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = w.backgroundPixel;
    attributes.override_redirect = (exStyle & kExStyleTopmost) != 0 ? True : False;
    // StructureNotifyMask brings the ConfigureNotify events that translate needs. Client messages
    // such as the close request come without being selected.
    attributes.event_mask = ExposureMask | KeyPressMask | StructureNotifyMask;
    w.xid = XCreateWindow(t.display, DefaultRootWindow(t.display), w.x, w.y, static_cast<unsigned>(w.width),
                          static_cast<unsigned>(w.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XStoreName(t.display, w.xid, title.c_str());
    XClassHint hint;
    // XClassHint takes writable strings, hence the copy. It only has to live through the call, as
    // XSetClassHint sends the text to the server's property.
    std::string classText = className;
    hint.res_name = classText.data();
    hint.res_class = classText.data();
    XSetClassHint(t.display, w.xid, &hint);
    XSetWMProtocols(t.display, w.xid, &t.wmDeleteWindow, 1);
    // Paints are copied from an off-screen pixmap, which is never obscured:
    // no graphics exposures, so a copy sends no NoExpose event that would wake
    // the user-interface thread once more per frame.
    XGCValues gcValues{};
    gcValues.graphics_exposures = False;
    w.gc = XCreateGC(t.display, w.xid, GCGraphicsExposures, &gcValues);
}

}  // namespace

WindowHandle createWindow(std::uint32_t exStyle, const std::string& className, const std::string& title,
                          std::uint32_t /*style: a popup has no frame of its own either way*/, int x, int y,
                          int width, int height) {
    WindowProc procedure = nullptr;
    std::uint32_t background = 0;
    // The class is looked up before connecting, so an unknown class fails without opening a
    // connection.
    if (!findWindowClass(className, procedure, background)) {
        return nullptr;
    }
    ThreadWindows& t = threadWindows();
    if (!connect(t)) {
        return nullptr;
    }
    // One default coordinate resets both, and one default dimension sets both: a width of 800 with
    // a default height gives 640x480.
    if (x == kUseDefault || y == kUseDefault) {
        x = 0;
        y = 0;
    }
    if (width == kUseDefault || height == kUseDefault) {
        width = 640;
        height = 480;
    }
    auto w = std::make_unique<NativeWindow>();
    w->procedure = procedure;
    w->backgroundPixel = pixelOf(t.display, background);
    w->x = x;
    w->y = y;
    // X rejects a window of size 0, and the paint code puts sizes and positions into 16-bit
    // fields, so both dimensions stay within 1 and 32767.
    w->width = std::clamp(width, 1, 32767);
    w->height = std::clamp(height, 1, 32767);
    makeXWindow(t, *w, exStyle, className, title);
    // A window made while the cursor is hidden must start with the blank cursor, since showCursor
    // only reaches the windows that exist when it is called.
    if (t.cursorCount < 0) {
        XDefineCursor(t.display, w->xid, t.blankCursor);
        w->cursorHidden = true;
    }
    XFlush(t.display);
    // Only moves the pointer, not the window, so the handle returned below stays valid until
    // closeAll.
    t.windows.push_back(std::move(w));
    return t.windows.back().get();
}

void showWindow(WindowHandle window, int command) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return;
    }
    Display* d = threadWindows().display;
    if (command == kShowMaximized) {
        // The monitor is chosen by the window's top left corner. The new place and size are stored
        // at once, so the next paint uses them before the server's ConfigureNotify arrives.
        const DisplayRect m = monitorHolding(d, w->x, w->y);
        w->x = m.left;
        w->y = m.top;
        w->width = std::max(1, m.right - m.left);
        w->height = std::max(1, m.bottom - m.top);
        XMoveResizeWindow(d, w->xid, w->x, w->y, static_cast<unsigned>(w->width),
                          static_cast<unsigned>(w->height));
    }
    // Mapped only once, but each call asks for a full repaint, also for a window already on
    // screen.
    if (!w->shown) {
        XMapRaised(d, w->xid);
        w->shown = true;
    }
    w->needsPaint = true;
    w->fullErase = true;
}

bool setWindowPos(WindowHandle window, int insertAfter, int x, int y, int width, int height,
                  std::uint32_t flags) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return false;
    }
    Display* d = threadWindows().display;
    w->x = x;
    w->y = y;
    // Without a resize the stored size stays and the given width and height are ignored. With one,
    // the next paint must cover the whole window, because the paint buffer is made anew for the
    // new size.
    if ((flags & kSwpNoSize) == 0) {
        w->width = std::clamp(width, 1, 32767);
        w->height = std::clamp(height, 1, 32767);
        XMoveResizeWindow(d, w->xid, x, y, static_cast<unsigned>(w->width), static_cast<unsigned>(w->height));
        w->fullErase = true;
    } else {
        XMoveWindow(d, w->xid, x, y);
    }
    if ((flags & kSwpNoZOrder) == 0 && insertAfter == kInsertTopmost) {
        XRaiseWindow(d, w->xid);
    }
    return true;
}

// Paints now by calling the window procedure directly, past the message queue. Nothing happens for
// a hidden window or when no paint is due.
void updateWindow(WindowHandle window) {
    NativeWindow* w = lookup(window);
    if (w != nullptr && w->shown && w->needsPaint && w->procedure != nullptr) {
        w->procedure(window, kMsgPaint, 0, 0);
    }
}

void setFocus(WindowHandle window) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return;
    }
    Display* d = threadWindows().display;
    // Waits until the server has handled the mapping request, so that the state read next is
    // current. Giving the focus to a window that is not viewable is a protocol error, so in that
    // case the call does nothing.
    XSync(d, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w->xid, &attributes) == 0 || attributes.map_state != IsViewable) {
        return;
    }
    XSetInputFocus(d, w->xid, RevertToPointerRoot, CurrentTime);
    XFlush(d);
}

// Calls count: two hides take the counter from 0 to -2, and the cursor returns only after two
// shows bring it back to 0. The counter moves even without a connection, and createWindow applies
// it later.
int showCursor(bool show) {
    ThreadWindows& t = threadWindows();
    t.cursorCount += show ? 1 : -1;
    if (usable(t)) {
        const bool hidden = t.cursorCount < 0;
        for (auto& w : t.windows) {
            if (w->cursorHidden != hidden) {
                if (hidden) {
                    XDefineCursor(t.display, w->xid, t.blankCursor);
                } else {
                    XUndefineCursor(t.display, w->xid);
                }
                w->cursorHidden = hidden;
            }
        }
        XFlush(t.display);
    }
    return t.cursorCount;
}

bool redrawWindow(WindowHandle window, std::uint32_t flags) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return false;
    }
    // Only marks the window. The paint comes from peekMessage or updateWindow, so several requests
    // before it end in one paint.
    if ((flags & kRedrawInvalidate) != 0) {
        w->needsPaint = true;
    }
    return true;
}

// Takes the window off the screen but keeps its X window and its entry in the list. The handle
// stays valid, and showWindow can map it again; destruction waits for closeAll.
bool closeWindow(WindowHandle window) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return false;
    }
    ThreadWindows& t = threadWindows();
    Display* d = t.display;
    // The wish is withdrawn before the grab is released, or the next settleKeyboard could take the
    // keyboard again for another shown window.
    if (t.link != nullptr) {
        t.link->holdKeyboard(false);
    }
    if (w->keyboardGrabbed) {
        XUngrabKeyboard(d, CurrentTime);
        w->keyboardGrabbed = false;
    }
    if (w->shown) {
        XUnmapWindow(d, w->xid);
        w->shown = false;
    }
    XFlush(d);
    return true;
}

// Ends the windows at a chosen moment instead of at thread exit. The thread cannot make windows
// afterwards, as closeAll leaves connectTried set.
void endWindowThread() { threadWindows().closeAll(); }

void bindWindowThread(WindowThreadLink& link) {
    // A write to a connection that was cut fails with EPIPE on this thread
    // instead of raising a signal that would end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread, so this must run on the window thread itself.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    threadWindows().link = &link;
}

// Gives the next message without waiting: posted ones first, then X events, and paints last, so
// pending input and size changes are taken in before a frame is drawn.
bool peekMessage(WindowMessage& out) {
    ThreadWindows& t = threadWindows();
    settleKeyboard(t);
    if (!t.posted.empty()) {
        out = t.posted.front();
        t.posted.pop_front();
        return true;
    }
    if (usable(t)) {
        // Events that translate handles by itself produce no message, so the loop goes on until
        // one does or the queue is empty.
        while (XPending(t.display) > 0) {
            XEvent event;
            XNextEvent(t.display, &event);
            if (translate(t, event, out)) {
                return true;
            }
        }
        for (auto& w : t.windows) {
            // The mark is not cleared here but in beginPaint. A window procedure that never begins
            // a paint gets the same message again at the next call.
            if (w->shown && w->needsPaint) {
                out = WindowMessage{w.get(), kMsgPaint, 0, 0};
                return true;
            }
        }
    }
    return false;
}

std::intptr_t dispatchMessage(const WindowMessage& message) {
    // Looked up again, because the connection may have been lost since the message was fetched.
    // The quit message has no window and ends here with 0.
    NativeWindow* w = lookup(message.window);
    if (w == nullptr || w->procedure == nullptr) {
        return 0;
    }
    return w->procedure(message.window, message.message, message.wParam, message.lParam);
}

std::intptr_t defWindowProc(WindowHandle window, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    if (message == kMsgPaint) {
        // A paint with no shapes clears what the last one drew back to the background. It also
        // clears the paint mark; otherwise peekMessage would report this window without end.
        endPaint(window, beginPaint(window));
    }
    return 0;
}

void postQuitMessage(int exitCode) {
    // The exit code travels in wParam, converted to unsigned; the reader converts it back to get a
    // negative code.
    threadWindows().posted.push_back(
        WindowMessage{nullptr, kMsgQuit, static_cast<std::uintptr_t>(exitCode), 0});
}

PaintContext beginPaint(WindowHandle window) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return nullptr;
    }
    // Cleared at the start and not in endPaint, so a redraw asked for while the shapes are being
    // collected leads to another paint.
    w->needsPaint = false;
    // Null when memory runs out; endPaint accepts that and draws nothing. Otherwise the caller
    // must pass the context to endPaint, which deletes it.
    auto* context = new (std::nothrow) PaintDevice;
    if (context != nullptr) {
        context->window = w;
        context->pen = stockPen();
        context->brush = stockBrush();
    }
    return context;
}

void endPaint(WindowHandle window, PaintContext context) {
    if (context == nullptr) {
        return;
    }
    NativeWindow* w = lookup(window);
    // The shapes collected so far reach the server only here. If the window is gone, or is not the
    // one the paint began with, they are dropped, but the context is still freed.
    if (w != nullptr && w == context->window) {
        renderPaint(threadWindows().display, *w, context->shapes);
    }
    delete context;
}

// Sleeps until an X event, a wake-up or the timeout, and returns at once when peekMessage already
// has something to give. It reports no cause, so the caller simply peeks again.
void waitForWindowMessages(WakeEvent& wake, int timeoutMs) {
    ThreadWindows& t = threadWindows();
    if (!t.posted.empty()) {
        return;
    }
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (usable(t)) {
        for (auto& w : t.windows) {
            if (w->shown && w->needsPaint) {
                return;
            }
        }
        // Requests still in Xlib's buffer must go out before sleeping, or a finished frame might
        // not show. The queue is checked after that: events Xlib has already read no longer make
        // the socket readable, and poll would sleep past them.
        XFlush(t.display);
        if (XEventsQueued(t.display, QueuedAlready) > 0) {
            return;
        }
        fds[count++] = pollfd{ConnectionNumber(t.display), POLLIN, 0};
        // A negative timeout means no limit, so it is cut to 50 ms as well, while a shorter one
        // such as 16 ms stays as it is.
        if (keyboardInPlay(t) && (timeoutMs < 0 || timeoutMs > kKeyboardRoundMs)) {
            timeoutMs = kKeyboardRoundMs;
        }
    }
    if (wake.descriptor() >= 0) {
        fds[count++] = pollfd{wake.descriptor(), POLLIN, 0};
    } else if (timeoutMs < 0 || timeoutMs > 1) {
        timeoutMs = 1;  // no wake-up to wait for: look again soon
    }
    ::poll(fds, count, timeoutMs);
}
}  // namespace platform
