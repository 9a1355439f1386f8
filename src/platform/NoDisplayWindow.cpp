// The window calls of DisplayWindow.h in a build without X11: no window is
// ever made, so the calls on windows do nothing, and only posted messages
// exist: a window thread still posts its quit message, reads it back and
// waits for its wake-up.
#include <poll.h>

#include <cstdint>
#include <deque>
#include <string>

#include "platform/DisplayWindow.h"

namespace platform {

struct NativeWindow {};

namespace {
std::deque<WindowMessage>& postedMessages() {
    thread_local std::deque<WindowMessage> posted;
    return posted;
}
thread_local int cursorCount = 0;
}  // namespace

WindowHandle createWindow(std::uint32_t, const std::string&, const std::string&, std::uint32_t, int, int, int,
                          int) {
    return nullptr;
}
void setWindowMonitor(WindowHandle, const std::string&) {}
void showWindow(WindowHandle, int) {}
bool setWindowPos(WindowHandle, int, int, int, int, int, std::uint32_t) { return false; }
void updateWindow(WindowHandle) {}
void setFocus(WindowHandle) {}
int showCursor(bool show) { return cursorCount += show ? 1 : -1; }
bool redrawWindow(WindowHandle, std::uint32_t) { return false; }
bool closeWindow(WindowHandle) { return false; }
void endWindowThread() { postedMessages().clear(); }
void bindWindowThread(WindowThreadLink&) {}
bool peekMessage(WindowMessage& out) {
    if (postedMessages().empty()) {
        return false;
    }
    out = postedMessages().front();
    postedMessages().pop_front();
    return true;
}
std::intptr_t dispatchMessage(const WindowMessage&) { return 0; }
std::intptr_t defWindowProc(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }
void postQuitMessage(int exitCode) {
    postedMessages().push_back(WindowMessage{nullptr, kMsgQuit, static_cast<std::uintptr_t>(exitCode), 0});
}
PaintContext beginPaint(WindowHandle) { return nullptr; }
void endPaint(WindowHandle, PaintContext) {}
void waitForWindowMessages(WakeEvent& wake, int timeoutMs) {
    if (!postedMessages().empty()) {
        return;
    }
    pollfd fd{wake.descriptor(), POLLIN, 0};
    if (wake.descriptor() < 0 && (timeoutMs < 0 || timeoutMs > 1)) {
        timeoutMs = 1;
    }
    ::poll(&fd, wake.descriptor() >= 0 ? 1 : 0, timeoutMs);
}
}  // namespace platform
