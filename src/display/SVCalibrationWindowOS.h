// The top-most full-screen window in which the calibration target is drawn: a
// mid-grey background, a white disk and a small red centre dot. The window has
// a user-interface thread of its own that makes the window, runs every window
// operation in the order queued and delivers the window's messages; callers on
// any thread only queue work for it.
//
// Several window objects may live at once (sessions calibrating together):
// each user-interface thread hands the messages of its window to its own
// object. The window asked last to hold the keyboard holds it, so Escape
// reaches that object's handler; every shown window keeps drawing its target.
// Once the user-interface thread has ended (hide, or a close message), work
// queued for it is dropped, and redraws waiting to run coalesce into one, so
// the queue stays short however often the target changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/DisplayWindow.h"

namespace common {

struct CalibrationWindowState;

class SVCalibrationWindowOS {
public:
    // The target as the window draws it, in window client pixels. The flags
    // are carried, never drawn.
    struct DrawData {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t radius = 0;
        std::uint8_t flagA = 0;
        std::uint8_t flagB = 0;
    };

    // Starts the user-interface thread and queues the making of the window.
    // Throws std::system_error when the thread cannot be started.
    SVCalibrationWindowOS();
    // Stops and joins the user-interface thread; tasks still queued are
    // dropped. A thread still talking to an X server after kTeardownGraceMs
    // (a server that stopped answering) has its connection cut, which ends
    // the call it waits in. Must not run on the user-interface thread.
    virtual ~SVCalibrationWindowOS();

    SVCalibrationWindowOS(const SVCalibrationWindowOS&) = delete;
    SVCalibrationWindowOS& operator=(const SVCalibrationWindowOS&) = delete;

    // Any thread. show: full screen on the monitor named monitor (the id of
    // its screen record) while the X server lists it, otherwise on the
    // monitor holding (x, y); on top, focused, mouse cursor hidden. hide:
    // cursor shown again, window hidden, the user-interface thread ends
    // (later tasks never run).
    void show(int x, int y, const std::string& monitor = {});
    void hide();
    // Stores the record (even after hide) and queues a repaint unless one
    // is already waiting (it paints the newest record).
    void setDrawData(const DrawData& data);
    DrawData drawData() const;
    // Any thread: the shown window holds the keyboard, or gives it back.
    void holdKeyboard(bool hold);

    // How many tasks wait for the user-interface thread (for tests).
    std::size_t queuedTaskCount() const;

    static constexpr int kTeardownGraceMs = 250;

    // Called on the user-interface thread when the user presses Escape.
    void setEscapeHandler(std::function<void()> handler);

    // For the window procedure, on the user-interface thread.
    void callEscapeHandler();
    void paint(platform::WindowHandle window);
    bool isOwnUserInterfaceThread() const;

private:
    void queueTask(std::function<void()> task);

    std::unique_ptr<CalibrationWindowState> state;
    std::function<void()> escapeHandler;  // guarded by the task-queue lock
};

// Records a live window object; the window class is registered while at
// least one is recorded.
void registerCalibrationWindowClass(SVCalibrationWindowOS* object);
void unregisterCalibrationWindowClass(SVCalibrationWindowOS* object);

std::intptr_t calibrationWindowProc(platform::WindowHandle window, std::uint32_t message,
                                    std::uintptr_t wParam, std::intptr_t lParam);

// Draws the target (white disk of the radius, red dot of radius 2) into a
// paint context.
void drawCalibrationTarget(platform::PaintContext context, const SVCalibrationWindowOS::DrawData& data);

}  // namespace common
