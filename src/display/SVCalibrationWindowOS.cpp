#include "display/SVCalibrationWindowOS.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/Globals.h"
#include "common/Mutex.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ScrambledText.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace common {

struct CalibrationWindowState {
    platform::WindowHandle windowHandle = nullptr;  // user-interface thread only
    std::atomic<bool> stop{false};
    mutable OwnerTrackingMutex drawLock;
    SVCalibrationWindowOS::DrawData drawData SV_GUARDED_BY(drawLock);
    std::thread uiThread;
    mutable OwnerTrackingMutex queueLock;           // also guards the escape handler
    std::deque<std::function<void()>> tasks SV_GUARDED_BY(queueLock);
    // The user-interface thread has closed its window.
    bool ended SV_GUARDED_BY(queueLock) = false;
    // A redraw task waits in tasks.
    bool redrawQueued SV_GUARDED_BY(queueLock) = false;
    ConditionVariable endedChanged;
    platform::WakeEvent wake;                       // a task was queued, or stop was set
    platform::WindowThreadLink link;                // the user-interface thread's X connection
    std::atomic<std::thread::id> uiThreadId{};
    SVCalibrationWindowOS* owner = nullptr;
};

namespace {

// How long the user-interface thread sleeps at most when nothing happens.
constexpr int kIdleWaitMs = 1000;

Mutex registrationLock;

std::set<SVCalibrationWindowOS*>& liveWindows() SV_REQUIRES(registrationLock) {
    static auto* windows = new std::set<SVCalibrationWindowOS*>();  // lives until exit
    return *windows;
}

// The object whose user-interface thread this is (null on other threads).
thread_local SVCalibrationWindowOS* threadWindowObject = nullptr;

void uiLoop(CalibrationWindowState& s) {
    s.uiThreadId.store(std::this_thread::get_id());
    platform::bindWindowThread(s.link);
    threadWindowObject = s.owner;
    registerThreadName(platform::currentThreadId(), SV_TEXT("sv-calwindow").str());
    while (!s.stop.load()) {
        s.wake.clear();
        std::function<void()> task;
        {
            ScopedLock lock(s.queueLock);
            if (!s.tasks.empty()) {
                task = std::move(s.tasks.front());
                s.tasks.pop_front();
            }
        }
        if (task) {
            task();
        }
        platform::WindowMessage message;
        while (platform::peekMessage(message)) {
            platform::dispatchMessage(message);
        }
        // Sleep until a task is queued or the window has a message; a task
        // still queued is taken in the next round at once.
        if (!task && !s.stop.load()) {
            platform::waitForWindowMessages(s.wake, kIdleWaitMs);
        }
    }
    // The window and the connection go now; nothing queued later runs.
    platform::endWindowThread();
    threadWindowObject = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        ScopedLock lock(s.queueLock);
        s.ended = true;
        s.link.holdKeyboard(false);
        dropped.swap(s.tasks);
        s.endedChanged.notify_all();
    }
}

// The object of the calling user-interface thread; it cannot go away
// meanwhile, as its destructor first joins this thread.
SVCalibrationWindowOS* windowOfThisThread() { return threadWindowObject; }

// Whether the user-interface thread has ended within the limit.
bool endsWithin(CalibrationWindowState& s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScopedLock lock(s.queueLock);
    while (!s.ended) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        waitFor(s.endedChanged, lock, std::chrono::duration_cast<Ticks>(left) + Ticks{1});
    }
    return true;
}

int clampToInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

SVCalibrationWindowOS::SVCalibrationWindowOS() : state(std::make_unique<CalibrationWindowState>()) {
    registerCalibrationWindowClass(this);
    state->stop.store(false);
    state->owner = this;
    CalibrationWindowState* s = state.get();
    try {
        state->uiThread = std::thread([s] { uiLoop(*s); });
    } catch (...) {
        unregisterCalibrationWindowClass(this);  // no object left behind in the record
        throw;
    }
    queueTask([s] {
        s->windowHandle = platform::createWindow(
            platform::kExStyleTopmost, windowClassName, SV_TEXT("Calibration target").str(),
            platform::kStylePopup, platform::kUseDefault, platform::kUseDefault, platform::kUseDefault,
            platform::kUseDefault);
    });
}

SVCalibrationWindowOS::~SVCalibrationWindowOS() {
    state->stop.store(true);
    state->wake.signal();
    if (state->uiThread.joinable()) {
        // A server that stopped answering would hold the thread in an X call
        // for as long as it stays stopped: past the grace period the
        // connection is cut, the call returns and the thread ends.
        if (!endsWithin(*state, std::chrono::milliseconds(kTeardownGraceMs))) {
            state->link.sever();
        }
        state->uiThread.join();
    }
    unregisterCalibrationWindowClass(this);
    {
        ScopedLock lock(state->queueLock);
        escapeHandler = nullptr;
    }
    state.reset();
}

void SVCalibrationWindowOS::queueTask(std::function<void()> task) {
    {
        ScopedLock lock(state->queueLock);
        if (state->ended || state->stop.load()) {
            return;  // the thread runs no more tasks
        }
        state->tasks.push_back(std::move(task));
    }
    state->wake.signal();
}

std::size_t SVCalibrationWindowOS::queuedTaskCount() const {
    ScopedLock lock(state->queueLock);
    return state->tasks.size();
}

void SVCalibrationWindowOS::holdKeyboard(bool hold) {
    // Ours at once among the process's windows; the thread takes the grab in
    // its next round. A thread that has ended holds nothing.
    {
        ScopedLock lock(state->queueLock);
        if (hold && (state->ended || state->stop.load())) {
            return;
        }
        state->link.holdKeyboard(hold);
    }
    state->wake.signal();
}

void SVCalibrationWindowOS::show(int x, int y, const std::string& monitor) {
    CalibrationWindowState* s = state.get();
    queueTask([s, x, y, monitor] {
        platform::WindowHandle w = s->windowHandle;
        platform::setWindowMonitor(w, monitor);
        platform::showWindow(w, platform::kShowNormal);
        // Onto the monitor holding (x, y), then filling the chosen monitor
        // (or, when the server no longer lists it, the one holding (x, y)).
        platform::setWindowPos(w, platform::kInsertTopmost, x, y, 0, 0,
                               platform::kSwpNoSize | platform::kSwpNoZOrder);
        platform::showWindow(w, platform::kShowMaximized);
        platform::updateWindow(w);
        platform::setFocus(w);
        platform::showCursor(false);
    });
}

void SVCalibrationWindowOS::hide() {
    CalibrationWindowState* s = state.get();
    queueTask([s] {
        platform::showCursor(true);
        platform::closeWindow(s->windowHandle);
        s->stop.store(true);
    });
}

void SVCalibrationWindowOS::setDrawData(const DrawData& data) {
    {
        ScopedLock lock(state->drawLock);
        state->drawData = data;
    }
    CalibrationWindowState* s = state.get();
    {
        ScopedLock lock(s->queueLock);
        if (s->ended || s->stop.load() || s->redrawQueued) {
            return;  // no thread to paint, or a waiting redraw paints this record too
        }
        s->redrawQueued = true;
        s->tasks.push_back([s] {
            {
                ScopedLock taken(s->queueLock);
                s->redrawQueued = false;
            }
            platform::redrawWindow(s->windowHandle, platform::kRedrawErase | platform::kRedrawInvalidate);
        });
    }
    s->wake.signal();
}

SVCalibrationWindowOS::DrawData SVCalibrationWindowOS::drawData() const {
    ScopedLock lock(state->drawLock);
    return state->drawData;
}

void SVCalibrationWindowOS::setEscapeHandler(std::function<void()> handler) {
    ScopedLock lock(state->queueLock);
    escapeHandler = std::move(handler);
}

void SVCalibrationWindowOS::callEscapeHandler() {
    std::function<void()> handler;
    {
        ScopedLock lock(state->queueLock);
        handler = escapeHandler;
    }
    if (handler) {
        handler();
    }
}

void SVCalibrationWindowOS::paint(platform::WindowHandle window) {
    // A copy: the draw lock is never held while the X server is talked to,
    // so a server that stops answering holds up no thread that stores a
    // record (the animator, and through it the session).
    const DrawData data = drawData();
    platform::PaintContext context = platform::beginPaint(window);
    drawCalibrationTarget(context, data);
    platform::endPaint(window, context);
}

bool SVCalibrationWindowOS::isOwnUserInterfaceThread() const {
    return state->uiThreadId.load() == std::this_thread::get_id();
}

void drawCalibrationTarget(platform::PaintContext context, const SVCalibrationWindowOS::DrawData& data) {
    const long long x = data.x;
    const long long y = data.y;
    const long long r = data.radius;
    platform::GdiObject pen = platform::createPen(platform::kPenNull, 0, 0);
    platform::GdiObject white = platform::createSolidBrush(0xFFFFFF);
    platform::GdiObject keptPen = platform::selectObject(context, pen);
    platform::GdiObject keptBrush = platform::selectObject(context, white);
    platform::ellipse(context, clampToInt(x - r), clampToInt(y - r), clampToInt(x + r), clampToInt(y + r));
    platform::GdiObject red = platform::createSolidBrush(0x0000FF);  // 0x00BBGGRR
    platform::selectObject(context, red);
    platform::ellipse(context, clampToInt(x - 2), clampToInt(y - 2), clampToInt(x + 2), clampToInt(y + 2));
    platform::selectObject(context, keptPen);
    platform::selectObject(context, keptBrush);
    platform::deleteObject(red);
    platform::deleteObject(white);
    platform::deleteObject(pen);
}

void registerCalibrationWindowClass(SVCalibrationWindowOS* object) {
    MutexLock guard(registrationLock);
    if (object == nullptr || !liveWindows().insert(object).second || liveWindows().size() > 1) {
        return;
    }
    platform::WindowClass windowClass;
    windowClass.name = windowClassName;
    windowClass.procedure = &calibrationWindowProc;
    windowClass.background = platform::createSolidBrush(0x707070);  // RGB 112, 112, 112
    platform::registerWindowClass(windowClass);
}

void unregisterCalibrationWindowClass(SVCalibrationWindowOS* object) {
    MutexLock guard(registrationLock);
    if (liveWindows().erase(object) == 1 && liveWindows().empty()) {
        platform::unregisterWindowClass(windowClassName);
    }
}

std::intptr_t calibrationWindowProc(platform::WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                                    std::intptr_t lParam) {
    switch (message) {
        case platform::kMsgDestroy:
            platform::postQuitMessage(0);
            return 0;
        case platform::kMsgPaint:
            if (SVCalibrationWindowOS* object = windowOfThisThread()) {
                object->paint(window);
            } else {
                platform::defWindowProc(window, message, wParam, lParam);
            }
            return 0;
        case platform::kMsgKeyDown:
            if (wParam == platform::kVirtualKeyEscape) {
                if (SVCalibrationWindowOS* object = windowOfThisThread()) {
                    object->callEscapeHandler();
                }
            }
            return 0;
        case platform::kMsgCommand:
            if (wParam == platform::kCommandCancel) {
                if (SVCalibrationWindowOS* object = windowOfThisThread()) {
                    object->hide();
                }
            }
            return 0;
        case platform::kMsgClose:
            if (SVCalibrationWindowOS* object = windowOfThisThread()) {
                object->hide();
            }
            return 0;
        default:
            return platform::defWindowProc(window, message, wParam, lParam);
    }
}

}  // namespace common
