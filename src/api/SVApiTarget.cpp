// The calibration target that the server's target notifications drive.
#include "api/SVApiImpl.h"

#include <limits>
#include <utility>

#include "common/Trace.h"
#include "display/CalibrationTargetAnimator.h"

namespace svapi {

namespace {
constexpr common::Ticks kShowDuration{4000000};  // 0.4 s
}  // namespace

double impl::scaleToMonitor(double value, std::int32_t monitorPixels, std::int32_t screenPixels) {
    return static_cast<double>(monitorPixels) * value / static_cast<double>(screenPixels);
}

std::int64_t impl::moveDurationTicks(std::int64_t microseconds) {
    // The server's value is taken as it comes; one that does not fit in ticks
    // lasts as long as ticks can say.
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(microseconds, std::int64_t{10}, &ticks)) {
        return microseconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min();
    }
    return ticks;
}

double SVApi::Impl::toMonitorXLocked(double x) const {
    requireMainLock();
    return impl::scaleToMonitor(x, monitorRect.width, activeScreen.pixelWidth);
}

double SVApi::Impl::toMonitorYLocked(double y) const {
    requireMainLock();
    return impl::scaleToMonitor(y, monitorRect.height, activeScreen.pixelHeight);
}

std::shared_ptr<common::CalibrationTargetAnimator> SVApi::Impl::takeAnimator() {
    common::ScopedLock lock(mainLock);
    return takeAnimatorLocked();
}

std::shared_ptr<common::CalibrationTargetAnimator> SVApi::Impl::takeAnimatorLocked() {
    requireMainLock();
    return std::exchange(animator, nullptr);
}

void SVApi::Impl::calibrationStart(double x, double y) {
    // The old animator and its window go before a new one exists.
    takeAnimator().reset();
    std::shared_ptr<common::CalibrationTargetAnimator> created;
    double targetX = 0.0;
    double targetY = 0.0;
    bool procedure = false;
    {
        common::ScopedLock lock(mainLock);
        if (disconnected) {
            return;
        }
        if (monitorRect.left == -1) {
            // No local monitor is known since the last connect or screen
            // change: there is nowhere to show the target.
            SV_TRACE("calibrationStart", "no active screen, target not shown");
            return;
        }
        created = std::make_shared<common::CalibrationTargetAnimator>(
            [this] { abortCalibValidation(); }, monitorRect.left, monitorRect.top, common::WallClock{},
            monitorRect.id);
        animator = created;
        targetX = toMonitorXLocked(x);
        targetY = toMonitorYLocked(y);
        procedure = calibrationRunning;
    }
    created->command(
        common::DrawCommand{common::kDrawShow, targetX, targetY, 1, 1, kShowDuration.count()});
    // The keyboard, so that Escape reaches the target, only while Escape can
    // abort something.
    created->holdKeyboard(procedure);
}

// The procedure has ended: a target still shown gives the keyboard back.
void SVApi::Impl::releaseTargetKeyboard() {
    std::shared_ptr<common::CalibrationTargetAnimator> current;
    {
        common::ScopedLock lock(mainLock);
        current = animator;
    }
    if (current) {
        current->holdKeyboard(false);
    }
}

void SVApi::Impl::calibrationUpdate(double x, double y, bool firstFlag, bool secondFlag,
                                    std::int64_t durationUs) {
    std::shared_ptr<common::CalibrationTargetAnimator> current;
    double targetX = 0.0;
    double targetY = 0.0;
    {
        common::ScopedLock lock(mainLock);
        current = animator;
        targetX = toMonitorXLocked(x);
        targetY = toMonitorYLocked(y);
    }
    if (current) {
        current->command(common::DrawCommand{common::kDrawMove, targetX, targetY,
                                             static_cast<std::uint8_t>(firstFlag),
                                             static_cast<std::uint8_t>(secondFlag),
                                             impl::moveDurationTicks(durationUs)});
    }
}

void SVApi::Impl::calibrationStop(bool firstFlag, bool secondFlag) {
    const std::shared_ptr<common::CalibrationTargetAnimator> current = takeAnimator();
    if (current) {
        current->command(common::DrawCommand{common::kDrawHideTarget, 0.0, 0.0,
                                             static_cast<std::uint8_t>(firstFlag),
                                             static_cast<std::uint8_t>(secondFlag), 0});
    }
}

}  // namespace svapi
