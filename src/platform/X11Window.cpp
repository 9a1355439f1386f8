// The window calls of DisplayWindow.h on XCB. Each thread that makes windows
// has its own connection to the X server; every call on a connection is made
// by its thread, and every wait on the server has a deadline
// (X11Connection.h). Requests are queued only while the socket takes them
// (a stopped server fills it): a round that finds it full paints nothing
// and tries again once it drains.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "platform/X11DisplayDevices.h"
#include "platform/X11Window.h"

namespace platform {

namespace {

// How long a thread whose window holds, or waits for, the keyboard sleeps at
// most: it looks whether another window of the process took it meanwhile.
constexpr int kKeyboardRoundMs = 50;
// How long a thread whose socket is full sleeps at most before it looks again.
constexpr int kBlockedRoundMs = 20;

// Key symbols (X11/keysymdef.h) the window translates.
constexpr std::uint32_t kSymEscape = 0xff1b;
constexpr std::uint32_t kSymReturn = 0xff0d;
constexpr std::uint32_t kSymTab = 0xff09;
constexpr std::uint32_t kSymBackSpace = 0xff08;
constexpr std::uint32_t kSymLeft = 0xff51;
constexpr std::uint32_t kSymUp = 0xff52;
constexpr std::uint32_t kSymRight = 0xff53;
constexpr std::uint32_t kSymDown = 0xff54;
constexpr std::uint32_t kSymF1 = 0xffbe;
constexpr std::uint32_t kSymF12 = 0xffc9;

struct ThreadWindows {
    std::unique_ptr<X11Connection> x;
    bool connectTried = false;
    WindowThreadLink* link = nullptr;
    xcb_atom_t wmProtocols = XCB_NONE;
    xcb_atom_t wmDeleteWindow = XCB_NONE;
    xcb_cursor_t blankCursor = XCB_NONE;
    X11Colours colours;
    // The first key symbol of each key code, from minKeycode on; read again
    // after the server says the mapping changed.
    std::vector<std::uint32_t> keySymbols;
    std::uint8_t minKeycode = 0;
    bool keyMappingStale = true;
    // Starts at 0; the cursor is hidden while this is below 0. See showCursor.
    int cursorCount = 0;
    // The address of each NativeWindow is the handle callers hold. The unique_ptr keeps that
    // address fixed when the vector grows.
    std::vector<std::unique_ptr<NativeWindow>> windows;
    // Messages made by the thread itself, which peekMessage hands out ahead of X events.
    std::deque<WindowMessage> posted;

    // The windows go with the connection (the server destroys what a client
    // made when it leaves); nothing is awaited, and no window is made
    // afterwards.
    void closeAll() {
        connectTried = true;
        if (link != nullptr) {
            link->holdKeyboard(false);
        }
        x.reset();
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

bool usable(const ThreadWindows& t) { return t.x != nullptr && !t.x->broken(); }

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

NativeWindow* lookupX(ThreadWindows& t, xcb_window_t xid) {
    for (auto& w : t.windows) {
        if (w->xid == xid) {
            return w.get();
        }
    }
    return nullptr;
}

// The first shown window of the thread whose picture is due, or null.
NativeWindow* windowAwaitingPaint(ThreadWindows& t) {
    for (auto& w : t.windows) {
        if (w->shown && w->needsPaint) {
            return w.get();
        }
    }
    return nullptr;
}

void readKeyMapping(ThreadWindows& t) {
    t.keyMappingStale = false;
    const xcb_setup_t* setup = xcb_get_setup(t.x->get());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto reply = awaitReply<xcb_get_keyboard_mapping_reply_t>(
        *t.x, xcb_get_keyboard_mapping(t.x->get(), setup->min_keycode, static_cast<std::uint8_t>(count)).sequence);
    t.keySymbols.clear();
    t.minKeycode = setup->min_keycode;
    if (!reply || reply->keysyms_per_keycode == 0) {
        return;
    }
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    for (int i = 0; i + reply->keysyms_per_keycode <= length; i += reply->keysyms_per_keycode) {
        t.keySymbols.push_back(symbols[i]);
    }
}

// An invisible 1 x 1 cursor.
xcb_cursor_t makeBlankCursor(X11Connection& x) {
    const xcb_pixmap_t empty = xcb_generate_id(x.get());
    xcb_create_pixmap(x.get(), 1, empty, x.root(), 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(x.get());
    const std::uint32_t zero = 0;
    xcb_create_gc(x.get(), gc, empty, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all{0, 0, 1, 1};
    xcb_poly_fill_rectangle(x.get(), empty, gc, 1, &all);
    xcb_free_gc(x.get(), gc);
    const xcb_cursor_t cursor = xcb_generate_id(x.get());
    xcb_create_cursor(x.get(), cursor, empty, empty, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_free_pixmap(x.get(), empty);
    return cursor;
}

bool connect(ThreadWindows& t) {
    if (!t.connectTried) {
        t.connectTried = true;
        WindowThreadLink* link = t.link;
        t.x = X11Connection::open(nullptr, [link] { return link != nullptr && link->severed(); });
        if (t.x && t.link != nullptr) {
            t.link->attach(t.x->fd());
        }
        if (t.x) {
            // Made when missing: a window manager that comes later reads them.
            const std::vector<xcb_atom_t> atoms =
                internAtoms(*t.x, {SV_TEXT("WM_PROTOCOLS").str(), SV_TEXT("WM_DELETE_WINDOW").str()}, false);
            t.wmProtocols = atoms[0];
            t.wmDeleteWindow = atoms[1];
            readKeyMapping(t);
            t.blankCursor = makeBlankCursor(*t.x);
        }
    }
    return usable(t);
}

// Where a maximised window goes: the XRandR monitor of that name while the
// server lists it; otherwise the monitor holding the point (the last listed
// of those, the first monitor when none holds it), or the whole screen
// without XRandR monitors.
DisplayRect monitorFor(X11Connection& x, const std::string& name, int px, int py) {
    DisplayRect rect{0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels};
    std::vector<X11Monitor> monitors;
    if (!readX11Monitors(x, monitors) || monitors.empty()) {
        return rect;
    }
    if (!name.empty()) {
        for (const X11Monitor& m : monitors) {
            if (m.name == name) {
                return m.rect;
            }
        }
    }
    rect = monitors.front().rect;
    for (auto m = monitors.rbegin(); m != monitors.rend(); ++m) {
        if (px >= m->rect.left && px < m->rect.right && py >= m->rect.top && py < m->rect.bottom) {
            return m->rect;
        }
    }
    return rect;
}

std::uintptr_t virtualKey(const ThreadWindows& t, xcb_keycode_t code) {
    const std::uint32_t s =
        code >= t.minKeycode && code - t.minKeycode < static_cast<int>(t.keySymbols.size())
            ? t.keySymbols[code - t.minKeycode]
            : 0;
    if (s >= 'a' && s <= 'z') {
        return 'A' + (s - 'a');
    }
    if ((s >= 'A' && s <= 'Z') || (s >= '0' && s <= '9') || s == ' ') {
        return s;
    }
    if (s >= kSymF1 && s <= kSymF12) {
        return 0x70 + (s - kSymF1);
    }
    switch (s) {
        case kSymEscape: return kVirtualKeyEscape;
        case kSymReturn: return 0x0D;
        case kSymTab: return 0x09;
        case kSymBackSpace: return 0x08;
        case kSymLeft: return 0x25;
        case kSymUp: return 0x26;
        case kSymRight: return 0x27;
        case kSymDown: return 0x28;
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
// windows know of themselves (and for the errors of our requests, which the
// windows have nothing to do with).
bool translate(ThreadWindows& t, const xcb_generic_event_t& event, WindowMessage& out) {
    switch (event.response_type & 0x7F) {
        case XCB_EXPOSE: {
            const auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
            if (NativeWindow* w = lookupX(t, e.window)) {
                w->needsPaint = true;
                w->fullErase = true;
            }
            return false;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            NativeWindow* w = lookupX(t, e.window);
            if (w == nullptr) {
                return false;
            }
            w->x = e.x;
            w->y = e.y;
            if (w->width != e.width || w->height != e.height) {
                w->width = std::max(1, static_cast<int>(e.width));
                w->height = std::max(1, static_cast<int>(e.height));
                w->needsPaint = true;
                w->fullErase = true;
            }
            return false;
        }
        case XCB_KEY_PRESS: {
            const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
            NativeWindow* w = lookupX(t, e.event);
            if (w == nullptr || keyForAnotherHolder(t)) {
                return false;
            }
            if (t.keyMappingStale) {
                readKeyMapping(t);
            }
            out = WindowMessage{w, kMsgKeyDown, virtualKey(t, e.detail), 0};
            return true;
        }
        case XCB_MAPPING_NOTIFY:
            t.keyMappingStale = true;
            return false;
        case XCB_CLIENT_MESSAGE: {
            const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
            NativeWindow* w = lookupX(t, e.window);
            if (w != nullptr && e.type == t.wmProtocols && e.format == 32 && e.data.data32[0] == t.wmDeleteWindow) {
                out = WindowMessage{w, kMsgClose, 0, 0};
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

// Each window of the thread holds the keyboard exactly while it is on screen,
// asked to hold it, and the last window of the process so asked.
void settleKeyboard(ThreadWindows& t) {
    if (!usable(t)) {
        return;
    }
    bool changed = false;
    const bool ours =
        t.link != nullptr && t.link->wantsKeyboard() && WindowThreadLink::keyboardHolder() == t.link;
    for (auto& w : t.windows) {
        const bool holds = ours && w->shown;
        if (w->keyboardGrabbed && !holds) {
            xcb_ungrab_keyboard(t.x->get(), XCB_CURRENT_TIME);
            w->keyboardGrabbed = false;
            changed = true;
        } else if (!w->keyboardGrabbed && holds && t.x->writable()) {
            // Fails while another client (another window of ours among them)
            // holds it; tried again in the next round.
            auto reply = awaitReply<xcb_grab_keyboard_reply_t>(
                *t.x, xcb_grab_keyboard(t.x->get(), 0, w->xid, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                        XCB_GRAB_MODE_ASYNC)
                          .sequence);
            w->keyboardGrabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
            if (w->keyboardGrabbed) {
                xcb_set_input_focus(t.x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, w->xid, XCB_CURRENT_TIME);
                changed = true;
            }
        }
    }
    if (changed) {
        t.x->flush(0);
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

void setTextProperty(X11Connection& x, xcb_window_t window, xcb_atom_t property, const std::string& text) {
    xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

// The X window of w (its place, size and background already set): override-
// redirect for the top-most style, named, of the class, answering the window
// manager's close request, with a graphics context of its own.
void makeXWindow(ThreadWindows& t, NativeWindow& w, std::uint32_t exStyle, const std::string& className,
                 const std::string& title) {
    X11Connection& x = *t.x;
    w.xid = xcb_generate_id(x.get());
    const std::uint32_t values[] = {w.backgroundPixel, (exStyle & kExStyleTopmost) != 0 ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, w.xid, x.root(), static_cast<std::int16_t>(w.x),
                      static_cast<std::int16_t>(w.y), static_cast<std::uint16_t>(w.width),
                      static_cast<std::uint16_t>(w.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    setTextProperty(x, w.xid, XCB_ATOM_WM_NAME, title);
    std::string classText = className;
    classText.push_back('\0');
    classText += className;
    classText.push_back('\0');
    setTextProperty(x, w.xid, XCB_ATOM_WM_CLASS, classText);
    if (t.wmProtocols != XCB_NONE && t.wmDeleteWindow != XCB_NONE) {
        xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, w.xid, t.wmProtocols, XCB_ATOM_ATOM, 32, 1,
                            &t.wmDeleteWindow);
    }
    // Paints are copied from an off-screen pixmap, which is never obscured:
    // no graphics exposures, so a copy sends no NoExpose event that would wake
    // the user-interface thread once more per frame.
    w.gc = xcb_generate_id(x.get());
    const std::uint32_t noExposures = 0;
    xcb_create_gc(x.get(), w.gc, w.xid, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
}

void defineCursor(X11Connection& x, NativeWindow& w, xcb_cursor_t cursor) {
    xcb_change_window_attributes(x.get(), w.xid, XCB_CW_CURSOR, &cursor);
}

void moveResize(X11Connection& x, const NativeWindow& w) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(w.x), static_cast<std::uint32_t>(w.y),
                                    static_cast<std::uint32_t>(w.width), static_cast<std::uint32_t>(w.height)};
    xcb_configure_window(x.get(), w.xid,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
}

void raise(X11Connection& x, const NativeWindow& w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x.get(), w.xid, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

}  // namespace

WindowHandle createWindow(std::uint32_t exStyle, const std::string& className, const std::string& title,
                          std::uint32_t /*style: a popup has no frame of its own either way*/, int x, int y,
                          int width, int height) {
    WindowProc procedure = nullptr;
    std::uint32_t background = 0;
    if (!findWindowClass(className, procedure, background)) {
        return nullptr;
    }
    ThreadWindows& t = threadWindows();
    if (!connect(t)) {
        return nullptr;
    }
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
    w->backgroundPixel = t.colours.pixelOf(*t.x, background);
    w->x = std::clamp(x, -32768, 32767);
    w->y = std::clamp(y, -32768, 32767);
    w->width = std::clamp(width, 1, 32767);
    w->height = std::clamp(height, 1, 32767);
    makeXWindow(t, *w, exStyle, className, title);
    if (t.cursorCount < 0) {
        defineCursor(*t.x, *w, t.blankCursor);
        w->cursorHidden = true;
    }
    t.x->flush(0);
    t.windows.push_back(std::move(w));
    return t.windows.back().get();
}

void setWindowMonitor(WindowHandle window, const std::string& monitorName) {
    if (NativeWindow* w = lookup(window)) {
        w->monitor = monitorName;
    }
}

void showWindow(WindowHandle window, int command) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return;
    }
    X11Connection& x = *threadWindows().x;
    if (command == kShowMaximized) {
        const DisplayRect m = monitorFor(x, w->monitor, w->x, w->y);
        w->x = m.left;
        w->y = m.top;
        w->width = std::clamp(m.right - m.left, 1, 32767);
        w->height = std::clamp(m.bottom - m.top, 1, 32767);
        moveResize(x, *w);
    }
    if (!w->shown) {
        raise(x, *w);
        xcb_map_window(x.get(), w->xid);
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
    X11Connection& c = *threadWindows().x;
    w->x = std::clamp(x, -32768, 32767);
    w->y = std::clamp(y, -32768, 32767);
    if ((flags & kSwpNoSize) == 0) {
        w->width = std::clamp(width, 1, 32767);
        w->height = std::clamp(height, 1, 32767);
        w->fullErase = true;
    }
    moveResize(c, *w);
    if ((flags & kSwpNoZOrder) == 0 && insertAfter == kInsertTopmost) {
        raise(c, *w);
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
    X11Connection& x = *threadWindows().x;
    // The answer comes after the server has done what was asked before.
    auto attributes = awaitReply<xcb_get_window_attributes_reply_t>(
        x, xcb_get_window_attributes(x.get(), w->xid).sequence);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return;
    }
    xcb_set_input_focus(x.get(), XCB_INPUT_FOCUS_POINTER_ROOT, w->xid, XCB_CURRENT_TIME);
    x.flush(0);
}

int showCursor(bool show) {
    ThreadWindows& t = threadWindows();
    t.cursorCount += show ? 1 : -1;
    if (usable(t)) {
        const bool hidden = t.cursorCount < 0;
        for (auto& w : t.windows) {
            if (w->cursorHidden != hidden) {
                defineCursor(*t.x, *w, hidden ? t.blankCursor : static_cast<xcb_cursor_t>(XCB_NONE));
                w->cursorHidden = hidden;
            }
        }
        t.x->flush(0);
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

bool closeWindow(WindowHandle window) {
    NativeWindow* w = lookup(window);
    if (w == nullptr) {
        return false;
    }
    ThreadWindows& t = threadWindows();
    if (t.link != nullptr) {
        t.link->holdKeyboard(false);
    }
    if (w->keyboardGrabbed) {
        xcb_ungrab_keyboard(t.x->get(), XCB_CURRENT_TIME);
        w->keyboardGrabbed = false;
    }
    if (w->shown) {
        xcb_unmap_window(t.x->get(), w->xid);
        w->shown = false;
    }
    t.x->flush(0);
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

bool peekMessage(WindowMessage& out) {
    ThreadWindows& t = threadWindows();
    settleKeyboard(t);
    if (!t.posted.empty()) {
        out = t.posted.front();
        t.posted.pop_front();
        return true;
    }
    if (usable(t)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(t.x->get())) {
            const bool message = translate(t, *event, out);
            std::free(event);
            if (message) {
                return true;
            }
        }
        // A paint only while the socket takes its requests.
        if (t.x->writable()) {
            if (NativeWindow* w = windowAwaitingPaint(t)) {
                out = WindowMessage{w, kMsgPaint, 0, 0};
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
    if (w != nullptr && w == context->window) {
        ThreadWindows& t = threadWindows();
        renderPaint(*t.x, t.colours, *w, context->shapes);
    }
    delete context;
}

void waitForWindowMessages(WakeEvent& wake, int timeoutMs) {
    ThreadWindows& t = threadWindows();
    if (!t.posted.empty()) {
        return;
    }
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (usable(t)) {
        const bool writable = t.x->writable();
        if (writable && windowAwaitingPaint(t) != nullptr) {
            return;
        }
        if (writable) {
            t.x->flush(0);
        }
        // Events XCB has read already wake no poll.
        if (xcb_generic_event_t* event = xcb_poll_for_queued_event(t.x->get())) {
            WindowMessage message;
            const bool forUs = translate(t, *event, message);
            std::free(event);
            if (forUs) {
                t.posted.push_back(message);
            }
            return;
        }
        fds[count++] = pollfd{t.x->fd(), POLLIN, 0};
        if (keyboardInPlay(t) && (timeoutMs < 0 || timeoutMs > kKeyboardRoundMs)) {
            timeoutMs = kKeyboardRoundMs;
        }
        if (!writable && (timeoutMs < 0 || timeoutMs > kBlockedRoundMs)) {
            timeoutMs = kBlockedRoundMs;  // a full socket: look again soon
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
