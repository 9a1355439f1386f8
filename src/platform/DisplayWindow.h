// Windows, their messages and the few drawing calls of the calibration window,
// in the shape of the Win32 calls the window code is written against, given
// by an X server (XCB).
//
// Threads: a window belongs to the thread that created it. Every call below
// except registerWindowClass, unregisterWindowClass, the GDI-object calls and
// WakeEvent is made on that thread, and reaches only that thread's windows;
// each such thread has its own connection to the X server, opened by its first
// createWindow. When the thread ends, its windows are destroyed and its
// connection closed. Without an X server, and in a build without X11
// (NoDisplayWindow.cpp), createWindow gives no window, and the calls on no
// window do nothing.
//
// Classes: registerWindowClass records a class (window procedure, background
//   brush) under its name, process-wide; false when the name is taken.
//   unregisterWindowClass forgets it and deletes its background brush (the
//   class owns it); windows already made keep what they copied.
// createWindow: an invisible window of the class. The top-most extended style
//   makes it a window no window manager places or decorates (override-
//   redirect), kept above the others. kUseDefault for position or size gives
//   0,0 and 640x480.
// setWindowMonitor(window, name): the monitor a maximised window fills, by
//   the name the screen list gives it (its XRandR monitor's name).
// showWindow(kShowNormal) maps the window at its place; showWindow
//   (kShowMaximized) first moves and sizes it to fill the monitor named by
//   setWindowMonitor while the server lists one of that name, and otherwise
//   the monitor that holds its top-left corner (the last listed of those;
//   the first monitor when none holds it; the whole screen without XRandR
//   monitors). The monitors are read from the server at that moment.
// setWindowPos moves (unless kSwpNoSize also sizes) the window; with
//   kInsertTopmost and without kSwpNoZOrder it is raised.
// updateWindow: a pending paint is delivered at once (kMsgPaint to the window
//   procedure).
// setFocus: once the window is on screen, it takes the keyboard focus.
// showCursor(false/true): counts down/up; while the count is below 0 the
//   mouse cursor is invisible over this thread's windows. Returns the count.
// redrawWindow(kRedrawInvalidate | kRedrawErase): asks for a paint of the
//   whole window; the paint starts from the class background.
// closeWindow: hides the window (and gives the keyboard back).
// endWindowThread: destroys the calling thread's windows and closes its
//   connection now, as the end of the thread would.
// WindowThreadLink: the X connection of a window thread as other threads see
//   it. bindWindowThread(link), on the window thread before its first window
//   call, ties the thread's connection to the link and keeps a cut connection
//   from raising SIGPIPE on that thread. link.sever(), from any thread, cuts
//   the connection (also one opened later, and one being opened, which then
//   gives up within 50 ms): a call of the window thread that
//   a server which stopped answering holds up then returns, and the
//   connection counts as broken. The link must outlive the thread.
//   link.holdKeyboard(hold), from any thread: while hold is set, the bound
//   thread's windows that are on screen also hold the keyboard (an X keyboard
//   grab), so every key goes to them. The process's windows pass the keyboard
//   on: of the links that want it, the one asked last holds it at once; a
//   window of another link gives it up within a round of its thread (50 ms at
//   most while it holds or waits for it) and drops the keys it still gets
//   meanwhile. Hiding the window or the end of the thread gives the keyboard
//   back, to the link that asked before it and still wants it.
// peekMessage: removes and returns the next message for the calling thread's
//   windows: posted quit messages, then what the X server reported (keys as
//   kMsgKeyDown with the virtual-key code, a window-manager close request as
//   kMsgClose), then kMsgPaint for a window that needs painting; false when
//   none is waiting. dispatchMessage hands a message to its window's
//   procedure.
// waitForWindowMessages(wake, timeout): sleeps until a message may be waiting
//   for the calling thread, wake is signalled, or timeoutMs passes (-1: no
//   limit). It does not clear wake.
// beginPaint/endPaint: the paint context of a window; what is drawn between
//   them reaches the screen at endPaint in one piece, on the class background.
// Pens and brushes take colours as 0x00BBGGRR.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

struct NativeWindow;
struct GdiObjectRecord;
struct PaintDevice;

using WindowHandle = NativeWindow*;     // null: no window
using GdiObject = GdiObjectRecord*;     // null: no object
using PaintContext = PaintDevice*;      // null: no context

using WindowProc = std::intptr_t (*)(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam);

inline constexpr std::uint32_t kMsgDestroy = 0x0002;
inline constexpr std::uint32_t kMsgPaint = 0x000F;
inline constexpr std::uint32_t kMsgClose = 0x0010;
inline constexpr std::uint32_t kMsgQuit = 0x0012;
inline constexpr std::uint32_t kMsgKeyDown = 0x0100;
inline constexpr std::uint32_t kMsgCommand = 0x0111;

inline constexpr std::uintptr_t kVirtualKeyEscape = 27;
inline constexpr std::uintptr_t kCommandCancel = 2;

inline constexpr std::uint32_t kExStyleTopmost = 0x8;
inline constexpr std::uint32_t kStylePopup = 0x80000000u;
inline constexpr int kUseDefault = static_cast<int>(0x80000000u);

inline constexpr int kShowNormal = 1;
inline constexpr int kShowMaximized = 3;

inline constexpr int kInsertTopmost = -1;
inline constexpr std::uint32_t kSwpNoSize = 0x1;
inline constexpr std::uint32_t kSwpNoZOrder = 0x4;

inline constexpr std::uint32_t kRedrawInvalidate = 0x1;
inline constexpr std::uint32_t kRedrawErase = 0x4;

inline constexpr int kPenSolid = 0;
inline constexpr int kPenNull = 5;

struct WindowMessage {
    WindowHandle window = nullptr;
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

struct WindowClass {
    std::string name;
    WindowProc procedure = nullptr;
    GdiObject background = nullptr;  // a solid brush; owned by the class once registered
};

bool registerWindowClass(const WindowClass& windowClass);
bool unregisterWindowClass(const std::string& name);

WindowHandle createWindow(std::uint32_t exStyle, const std::string& className, const std::string& title,
                          std::uint32_t style, int x, int y, int width, int height);
void setWindowMonitor(WindowHandle window, const std::string& monitorName);
void showWindow(WindowHandle window, int command);
bool setWindowPos(WindowHandle window, int insertAfter, int x, int y, int width, int height,
                  std::uint32_t flags);
void updateWindow(WindowHandle window);
void setFocus(WindowHandle window);
int showCursor(bool show);
bool redrawWindow(WindowHandle window, std::uint32_t flags);
bool closeWindow(WindowHandle window);
void endWindowThread();

class WindowThreadLink {
public:
    WindowThreadLink() = default;
    ~WindowThreadLink();
    WindowThreadLink(const WindowThreadLink&) = delete;
    WindowThreadLink& operator=(const WindowThreadLink&) = delete;

    void sever() noexcept;  // any thread
    void holdKeyboard(bool hold);  // any thread

    bool wantsKeyboard() const noexcept { return wantsKeyboard_.load(); }
    bool severed() const noexcept { return severedFlag_.load(); }
    // The link whose windows are to hold the keyboard (null: none).
    static WindowThreadLink* keyboardHolder() noexcept;

    // For the platform's window calls, on the bound thread.
    void attach(int connection) noexcept;
    void detach() noexcept;

private:
    std::mutex lock_;
    int connection_ = -1;  // our own duplicate of the thread's X socket
    bool severed_ = false;
    std::atomic<bool> wantsKeyboard_{false};
    std::atomic<bool> severedFlag_{false};  // severed_, readable without the lock
};

void bindWindowThread(WindowThreadLink& link);

bool peekMessage(WindowMessage& out);
std::intptr_t dispatchMessage(const WindowMessage& message);
std::intptr_t defWindowProc(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam);
void postQuitMessage(int exitCode);

PaintContext beginPaint(WindowHandle window);
void endPaint(WindowHandle window, PaintContext context);
GdiObject createPen(int style, int width, std::uint32_t colour);
GdiObject createSolidBrush(std::uint32_t colour);
GdiObject selectObject(PaintContext context, GdiObject object);
bool ellipse(PaintContext context, int left, int top, int right, int bottom);
bool deleteObject(GdiObject object);

// A wake-up that another thread signals and waitForWindowMessages watches.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void signal() noexcept;  // any thread
    void clear() noexcept;   // the waiting thread, before it looks for work
    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

void waitForWindowMessages(WakeEvent& wake, int timeoutMs);

}  // namespace platform
