// The calibration target on screen: a disk of radius 40 pixels that rests for
// the time a show command asks, then shrinks to 4 pixels over 0.3 s along an
// exponential curve; a move glides the full-size target from its last place to
// a new one along a quadratic ease-out and then shrinks it again. An animation
// thread advances the target every 6 ms and hands it to the calibration window.
//
// Waits of the display's threads (for the session's wait graph):
//
// Animation thread "sv-animator" (started by the first show, on the thread
// that calls command):
//   takes   the animator's lock for each round, released while it waits;
//           within a round the window's draw lock (storing the record), then
//           its task-queue lock (queueing one redraw), one at a time and
//           briefly. No X call, no lock held by anyone across an X call.
//   waits   on the condition variable wake, 6 ms (steady clock).
//   joined  by the animator's destructor (the notification thread on a
//           hidden or new target, the application's thread in disconnect()
//           or the session's destructor), after stop is set under the lock
//           and wake notified: within one round.
// Window thread "sv-calwindow" (started by the window's constructor):
//   takes   the window's task-queue lock (taking a task, marking its end,
//           the redraw task), its draw lock (copying the record for a
//           paint), the link's lock and the keyboard holders' lock, each
//           briefly and never across an X call; never the animator's lock.
//           The escape handler runs on it and takes the session's main lock
//           to send the abort (the session's waits from there on).
//   waits   on its own X socket only with deadlines: opening 2 s for the
//           connection and the whole set-up together (a helper thread
//           "sv-x-setup" shuts the socket at the deadline, or within 50 ms
//           of a sever; joined right after the set-up, it waits only on its
//           condition variable); each reply 2 s (atoms and keyboard mapping
//           at the opening, the XRandR monitors at a show, the keyboard grab,
//           the window's state after a show, colours of a non-true-colour
//           screen); a missed deadline marks the connection broken and later
//           calls return at once. Requests are queued only while the socket
//           takes them, so no write waits on the server. Between rounds it
//           sleeps in poll on the X socket and the window's wake-up: 1 s at
//           most, 50 ms while a window holds the keyboard, 20 ms while the
//           socket is full.
//   joined  by the window's destructor (right after the animation thread,
//           on the same thread): stop set and the wake-up signalled, then it
//           waits on the condition variable endedChanged up to 250 ms; a
//           thread not ended by then has its socket shut (link.sever()),
//           which ends any X wait at once, and is joined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
#include "display/SVCalibrationWindowOS.h"

namespace common {

// A command to the animator, built by the session.
struct DrawCommand {
    std::int32_t type = 0;       // 0 show, 1 move, 2 and 3 hide; others do nothing
    double x = 0;                // target centre, window client pixels
    double y = 0;
    std::uint8_t flagA = 0;      // carried into the window's record by a move
    std::uint8_t flagB = 0;
    std::int64_t duration = 0;   // 100-ns ticks: show, the rest before the shrink; move, its length
};

inline constexpr std::int32_t kDrawShow = 0;
inline constexpr std::int32_t kDrawMove = 1;
inline constexpr std::int32_t kDrawHide = 2;
inline constexpr std::int32_t kDrawHideTarget = 3;

// Wall time in 100-ns ticks since 1970-01-01 00:00 UTC.
using WallClock = std::function<std::int64_t()>;
std::int64_t systemClockTicks();

// The easing curves, for t in [0, 1].
double easeShrink(double t);  // 1 - (e^(3(1 - t)) - 1) / (e^3 - 1)
double easeMove(double t);    // 1 - (1 - t)^2

// How far now is from start to end: both spans in whole microseconds, their
// quotient as a double. A span shorter than a microsecond counts as done (1).
double animationFraction(std::int64_t now, std::int64_t start, std::int64_t end);

// Pixel coordinates from doubles: truncated, or rounded with halves away from
// zero; NaN gives 0 and values past the 32-bit range give its ends.
std::int32_t truncateToPixel(double value);
std::int32_t roundToPixel(double value);

class CalibrationTargetAnimator {
public:
    static constexpr std::int32_t kFullRadius = 40;
    static constexpr std::int32_t kFinalRadius = 4;
    static constexpr std::int64_t kShrinkTicks = 3000000;  // 0.3 s
    static constexpr std::int64_t kTickTicks = 60000;      // 6 ms, steady clock

    // Makes the window (its thread starts at once); the animation thread
    // starts at the first show. windowX, windowY: the top-left corner of the
    // active screen's work area; monitor: the active screen's id, the
    // monitor the window fills. A monitor the X server no longer lists when
    // a target is shown (taken away during the procedure) leaves the window
    // to the monitor that holds (windowX, windowY) then, the first monitor
    // when none does; a window already shown stays where it is. The clock
    // gives wall time (the system clock unless a test hands in another).
    CalibrationTargetAnimator(std::function<void()> escapeHandler, std::int32_t windowX, std::int32_t windowY,
                              WallClock clock = {}, std::string monitor = {});
    // Stops and joins the animation thread, then destroys the window. Must
    // not run on the animation thread, nor under a lock the escape handler
    // takes.
    virtual ~CalibrationTargetAnimator();

    CalibrationTargetAnimator(const CalibrationTargetAnimator&) = delete;
    CalibrationTargetAnimator& operator=(const CalibrationTargetAnimator&) = delete;

    void command(const DrawCommand& c);

    // The shown window holds the keyboard while a procedure runs, so that
    // Escape reaches it, and gives it back when the procedure ends.
    void holdKeyboard(bool hold) { window.holdKeyboard(hold); }

    const SVCalibrationWindowOS& calibrationWindow() const { return window; }

private:
    void run();
    void advance(std::int64_t now) SV_REQUIRES(lock);  // one round of the animation

    SVCalibrationWindowOS window;
    OwnerTrackingMutex lock;
    // Started by the first show, joined by the destructor.
    std::thread animationThread SV_GUARDED_BY(lock);
    ConditionVariable wake;
    bool stop SV_GUARDED_BY(lock) = false;
    SVCalibrationWindowOS::DrawData current SV_GUARDED_BY(lock){};
    bool shrinking SV_GUARDED_BY(lock) = false;
    std::int64_t shrinkStart SV_GUARDED_BY(lock) = 0;
    std::int64_t shrinkEnd SV_GUARDED_BY(lock) = 0;
    bool moving SV_GUARDED_BY(lock) = false;
    std::int64_t moveStart SV_GUARDED_BY(lock) = 0;
    std::int64_t moveEnd SV_GUARDED_BY(lock) = 0;
    double fromX SV_GUARDED_BY(lock) = 0;
    double fromY SV_GUARDED_BY(lock) = 0;
    double toX SV_GUARDED_BY(lock) = 0;
    double toY SV_GUARDED_BY(lock) = 0;
    double lastX SV_GUARDED_BY(lock) = 0;
    double lastY SV_GUARDED_BY(lock) = 0;
    // Set by the constructor, read-only afterwards.
    std::int32_t windowX = 0;
    std::int32_t windowY = 0;
    std::string monitor;
    WallClock clock;
};

}  // namespace common
