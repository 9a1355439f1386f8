#include "display/CalibrationTargetAnimator.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/ScrambledText.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace common {

namespace {

// Times reach the animator from the server's durations: adding them never
// wraps.
std::int64_t addTicks(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so the sign of b alone tells
        // which end to clamp to.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int32_t toPixel(double value) {
    // NaN fails both range comparisons below, and casting it or an out-of-range double to an
    // integer is undefined, so these cases are settled before the cast.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::int64_t systemClockTicks() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs from 0 at t = 0 to 1 at t = 1, fastest at the start: t = 0.5 gives about 0.82, so a radius
// going from 40 to 4 is already at 10.
double easeShrink(double t) { return 1.0 - (std::exp(3.0 * (1.0 - t)) - 1.0) / (std::exp(3.0) - 1.0); }

double easeMove(double t) { return 1.0 - (1.0 - t) * (1.0 - t); }

double animationFraction(std::int64_t now, std::int64_t start, std::int64_t end) {
    const std::int64_t span = (end - start) / 10;
    // Also keeps the division below from dividing by zero.
    if (span == 0) {
        return 1.0;
    }
    return static_cast<double>((now - start) / 10) / static_cast<double>(span);
}

std::int32_t truncateToPixel(double value) { return toPixel(value); }

std::int32_t roundToPixel(double value) { return toPixel(std::round(value)); }

CalibrationTargetAnimator::CalibrationTargetAnimator(std::function<void()> escapeHandler, std::int32_t x,
                                                     std::int32_t y, WallClock wallClock, std::string monitorId)
    : windowX(x), windowY(y), monitor(std::move(monitorId)),
      clock(wallClock ? std::move(wallClock) : WallClock(&systemClockTicks)) {
    window.setEscapeHandler(std::move(escapeHandler));
}

CalibrationTargetAnimator::~CalibrationTargetAnimator() {
    {
        // The flag is set under the lock so that the thread cannot miss it between its check and
        // its wait. The lock is let go before the join, since the thread needs it to leave its
        // wait.
        ScopedLock guard(lock);
        stop = true;
        wake.notify_all();
    }
    if (animationThread.joinable()) {
        animationThread.join();
    }
}

void CalibrationTargetAnimator::command(const DrawCommand& c) {
    ScopedLock guard(lock);
    switch (c.type) {
        case kDrawShow: {
            current.x = truncateToPixel(c.x);
            current.y = truncateToPixel(c.y);
            current.radius = kFullRadius;
            window.setDrawData(current);
            shrinking = true;
            moving = false;
            shrinkStart = addTicks(clock(), c.duration);
            shrinkEnd = addTicks(shrinkStart, kShrinkTicks);
            lastX = c.x;
            lastY = c.y;
            if (!animationThread.joinable()) {
                // Throws std::system_error (resource unavailable) when no
                // thread can be had.
                animationThread = std::thread([this] {
                    registerThreadName(platform::currentThreadId(), SV_TEXT("sv-animator").str());
                    run();
                });
            }
            window.show(windowX, windowY, monitor);
            break;
        }
        case kDrawMove: {
            current.radius = kFullRadius;
            current.flagA = c.flagA;
            current.flagB = c.flagB;
            shrinking = false;
            moving = true;
            moveStart = clock();
            moveEnd = addTicks(moveStart, c.duration);
            fromX = lastX;
            fromY = lastY;
            toX = c.x;
            toY = c.y;
            lastX = c.x;
            lastY = c.y;
            break;
        }
        case kDrawHide:
        case kDrawHideTarget:
            window.hide();
            break;
        default:
            break;
    }
}

void CalibrationTargetAnimator::run() {
    ScopedLock guard(lock);
    if (stop) {
        return;
    }
    do {
        // Woken early or timed out: the round is the same.
        waitFor(wake, guard, Ticks{kTickTicks});
        advance(clock());
    } while (!stop);
}

void CalibrationTargetAnimator::advance(std::int64_t now) {
    if (shrinking) {
        if (now > shrinkEnd) {
            // Frames are copies, so the current record keeps the full radius for later use.
            SVCalibrationWindowOS::DrawData frame = current;
            frame.radius = kFinalRadius;
            window.setDrawData(frame);
            shrinking = false;
        } else if (now > shrinkStart) {
            const double f = easeShrink(animationFraction(now, shrinkStart, shrinkEnd));
            SVCalibrationWindowOS::DrawData frame = current;
            frame.radius = truncateToPixel((1.0 - f) * kFullRadius + f * kFinalRadius);
            window.setDrawData(frame);
        }
    } else if (moving) {
        if (now > moveEnd) {
            // The landing place is rounded while frames on the way are truncated: 300.6 lands on
            // 301. It is stored in the current record because the shrink frames that follow take
            // their position from there.
            current.x = roundToPixel(toX);
            current.y = roundToPixel(toY);
            window.setDrawData(current);
            moving = false;
            shrinking = true;
            shrinkStart = clock();
            shrinkEnd = addTicks(shrinkStart, kShrinkTicks);
        } else if (now > moveStart) {
            // Halfway in time the eased fraction is 0.75, so a move from 100 to 300 is drawn at
            // 250.
            const double f = easeMove(animationFraction(now, moveStart, moveEnd));
            SVCalibrationWindowOS::DrawData frame = current;
            frame.x = truncateToPixel((1.0 - f) * fromX + f * toX);
            frame.y = truncateToPixel((1.0 - f) * fromY + f * toY);
            frame.radius = kFullRadius;
            window.setDrawData(frame);
        }
    }
}

}  // namespace common
