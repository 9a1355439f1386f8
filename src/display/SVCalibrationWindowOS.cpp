#include "display/SVCalibrationWindowOS.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/Globals.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ScrambledText.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace common {

struct CalibrationWindowState {
    platform::WindowHandle windowHandle = nullptr;  // user-interface thread only
    std::atomic<bool> stop{false};
    mutable OwnerTrackingMutex drawLock;            // guards drawData
    SVCalibrationWindowOS::DrawData drawData;
    std::thread uiThread;
    OwnerTrackingMutex queueLock;                   // guards tasks (and the escape handler)
    std::deque<std::function<void()>> tasks;
    platform::WakeEvent wake;                       // a task was queued, or stop was set
    std::atomic<std::thread::id> uiThreadId{};
};

namespace {

// How long the user-interface thread sleeps at most when nothing happens.
constexpr int kIdleWaitMs = 1000;

std::mutex registrationLock;
SVCalibrationWindowOS* recordedWindow = nullptr;  // guarded by registrationLock

void uiLoop(CalibrationWindowState& s) {
    s.uiThreadId.store(std::this_thread::get_id());
    registerThreadName(platform::currentThreadId(), SV_TEXT("SVCalWinLoop").str());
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
}

// The recorded object when the calling thread is its user-interface thread;
// messages of any other window are not its business.
SVCalibrationWindowOS* windowOfThisThread() {
    std::lock_guard<std::mutex> guard(registrationLock);
    if (recordedWindow != nullptr && recordedWindow->isOwnUserInterfaceThread()) {
        // It cannot go away meanwhile: its destructor first joins this thread.
        return recordedWindow;
    }
    return nullptr;
}

int clampToInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

SVCalibrationWindowOS::SVCalibrationWindowOS() : state(std::make_unique<CalibrationWindowState>()) {
    registerCalibrationWindowClass(this);
    state->stop.store(false);
    CalibrationWindowState* s = state.get();
    try {
        state->uiThread = std::thread([s] { uiLoop(*s); });
    } catch (...) {
        registerCalibrationWindowClass(nullptr);  // no object left behind in the record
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
        state->uiThread.join();
    }
    registerCalibrationWindowClass(nullptr);
    {
        ScopedLock lock(state->queueLock);
        escapeHandler = nullptr;
    }
    state.reset();
}

void SVCalibrationWindowOS::queueTask(std::function<void()> task) {
    {
        ScopedLock lock(state->queueLock);
        state->tasks.push_back(std::move(task));
    }
    state->wake.signal();
}

void SVCalibrationWindowOS::show(int x, int y) {
    CalibrationWindowState* s = state.get();
    queueTask([s, x, y] {
        platform::WindowHandle w = s->windowHandle;
        platform::showWindow(w, platform::kShowNormal);
        // Onto the monitor holding (x, y), then filling it.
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
    queueTask([s] {
        platform::redrawWindow(s->windowHandle, platform::kRedrawErase | platform::kRedrawInvalidate);
    });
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
    ScopedLock lock(state->drawLock);
    platform::PaintContext context = platform::beginPaint(window);
    drawCalibrationTarget(context, state->drawData);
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
    std::lock_guard<std::mutex> guard(registrationLock);
    if (object == recordedWindow) {
        return;
    }
    if (recordedWindow != nullptr) {
        platform::unregisterWindowClass(windowClassName);
        recordedWindow = nullptr;
    }
    if (object == nullptr) {
        return;
    }
    recordedWindow = object;
    platform::WindowClass windowClass;
    windowClass.name = windowClassName;
    windowClass.procedure = &calibrationWindowProc;
    windowClass.background = platform::createSolidBrush(0x707070);  // RGB 112, 112, 112
    platform::registerWindowClass(windowClass);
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
