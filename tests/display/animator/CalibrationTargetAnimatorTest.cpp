// The animation arithmetic of the calibration target, driven by a clock the
// test holds still or moves. No X server is used: the window is made without
// a display, so it only stores what it is asked to draw.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "display/CalibrationTargetAnimator.h"
#include "support/Eventually.h"

namespace {

using common::CalibrationTargetAnimator;
using common::DrawCommand;
using DrawData = common::SVCalibrationWindowOS::DrawData;
using namespace std::chrono_literals;
using svtest::eventually;

// No window of this suite may reach a real screen.
const bool displayRemoved = [] {
    // Runs while this file's globals are initialized, ahead of the fixture's first window; SetUp
    // checks the flag. Without DISPLAY, Xlib has no default server to connect to.
    unsetenv("DISPLAY");
    return true;
}();

// Times here count 100 ns ticks: 17000000000000000 ticks are 1.7e9 seconds since 1970, and a
// shrink of 3000000 ticks lasts 0.3 s.
constexpr std::int64_t kStart = 17000000000000000LL;  // some wall time in 2023

// Shared by the test thread, which sets the time, and the animation thread, which reads it; hence
// the atomics.
struct TestClock {
    std::atomic<std::int64_t> now{kStart};
    // Counts calls of the clock, which lets setClockAndSettle tell that the animation thread has
    // gone round again.
    std::atomic<std::int64_t> reads{0};
};

// Leaves the flags out; tests that care about flagA and flagB check them separately.
bool sameFrame(const DrawData& a, int x, int y, int radius) {
    return a.x == x && a.y == y && a.radius == radius;
}

std::string describe(const DrawData& d) {
    return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", r " + std::to_string(d.radius) + ")";
}

class AnimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(displayRemoved);
        clock = std::make_shared<TestClock>();
        auto c = clock;
        // The callable holds its own shared_ptr to the clock, so the clock stays valid for as long
        // as the animator can call it.
        animator = std::make_unique<CalibrationTargetAnimator>(
            [] {}, 0, 0, [c] {
                // Counted before the time is loaded: a read numbered after the test's store is
                // then sure to return the new time.
                c->reads.fetch_add(1);
                return c->now.load();
            });
    }

    DrawData frame() const { return animator->calibrationWindow().drawData(); }

    // Moves the clock and waits until the animation thread has finished a
    // whole round that saw the new time.
    void setClockAndSettle(std::int64_t now) {
        // The store must come before reads is sampled. The first read after that sees the new
        // time, and the second shows that the thread has finished the round begun by the first.
        // This needs a running animation thread, so call it after a show. A timeout ends only this
        // helper, not the test.
        clock->now.store(now);
        const std::int64_t seen = clock->reads.load();
        ASSERT_TRUE(eventually([&] { return clock->reads.load() >= seen + 2; }));
    }

    // Polls with a fresh copy of the frame and passes at the first match. It therefore cannot
    // prove that a frame stays put; such tests settle the clock and compare once.
    void expectFrame(int x, int y, int radius) {
        EXPECT_TRUE(eventually([&] { return sameFrame(frame(), x, y, radius); }))
            << "frame " << describe(frame());
    }

    // The duration is the rest at full size before the shrink starts. Both flags are sent as 1 so
    // that a test can see a show ignore them.
    void show(double x, double y, std::int64_t duration) {
        animator->command(DrawCommand{common::kDrawShow, x, y, 1, 1, duration});
    }
    void move(double x, double y, std::int64_t duration, std::uint8_t a = 0, std::uint8_t b = 0) {
        animator->command(DrawCommand{common::kDrawMove, x, y, a, b, duration});
    }

    // Declared before the animator, so it is destroyed after it.
    std::shared_ptr<TestClock> clock;
    std::unique_ptr<CalibrationTargetAnimator> animator;
};

TEST(Easing, CurvesAndFractionsFollowTheirFormulas) {
    EXPECT_DOUBLE_EQ(common::easeShrink(0.0), 0.0);
    EXPECT_DOUBLE_EQ(common::easeShrink(1.0), 1.0);
    EXPECT_NEAR(common::easeShrink(0.5), 0.8176, 1e-4);
    EXPECT_DOUBLE_EQ(common::easeMove(0.0), 0.0);
    EXPECT_DOUBLE_EQ(common::easeMove(0.5), 0.75);
    EXPECT_DOUBLE_EQ(common::easeMove(1.0), 1.0);
    // Both spans are cut to whole microseconds before they are divided.
    EXPECT_DOUBLE_EQ(common::animationFraction(kStart + 19, kStart, kStart + 39), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(common::animationFraction(kStart + 1500000, kStart, kStart + 3000000), 0.5);
    // A span below a microsecond has no middle: it is over.
    EXPECT_DOUBLE_EQ(common::animationFraction(kStart + 5, kStart, kStart + 9), 1.0);
}

TEST(Easing, PixelsFromDoublesTruncateOrRoundAndStayInRange) {
    struct Case {
        double value;
        std::int32_t truncated;
        std::int32_t rounded;
    };
    // NaN and values beyond the int32 range have no defined plain cast in C++; the expected
    // results are 0 and the nearest limit. Halves round away from zero, so -100.5 gives -101,
    // while truncation gives -100.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {100.5, 100, 101},        {-100.5, -100, -101}, {2.4, 2, 2},
        {-0.4, 0, 0},             {39.99, 39, 40},      {nan, 0, 0},
        {1e300, INT32_MAX, INT32_MAX}, {-1e300, INT32_MIN, INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::truncateToPixel(c.value), c.truncated) << c.value;
        EXPECT_EQ(common::roundToPixel(c.value), c.rounded) << c.value;
    }
}

TEST_F(AnimatorTest, ShowDrawsTheFullTargetAtOnceAndShrinksAlongTheCurve) {
    show(640.9, 360.2, 0);
    // Compared without waiting: the frame has to be stored by the time command returns. With the
    // clock standing still, the shrink cannot advance.
    EXPECT_TRUE(sameFrame(frame(), 640, 360, 40)) << describe(frame());
    EXPECT_EQ(frame().flagA, 0);  // a show keeps the flags as they were

    setClockAndSettle(kStart + 1500000);  // t = 0.5
    // The radius falls from 40 to 4, and easeShrink(0.5) is 0.8176: 40 - 36 * 0.8176 = 10.57, cut
    // to 10.
    expectFrame(640, 360, 10);
    setClockAndSettle(kStart + 3000000);  // t = 1, still inside the shrink
    expectFrame(640, 360, 4);
    setClockAndSettle(kStart + 3000001);  // past the end: the last frame
    expectFrame(640, 360, 4);
}

TEST_F(AnimatorTest, ShowWithDurationZeroShrinksFromTheFirstTickOn) {
    show(100, 100, 0);
    // 30000 of 3000000 ticks is t = 0.01, so the radius has only just begun to fall; a range is
    // enough here.
    setClockAndSettle(kStart + 30000);  // 3 ms later
    EXPECT_TRUE(eventually([&] { return frame().radius < 40 && frame().radius > 30; })) << describe(frame());
}

TEST_F(AnimatorTest, ShowRestsAtFullSizeForItsDuration) {
    show(100, 100, 4000000);
    setClockAndSettle(kStart + 4000000);
    EXPECT_TRUE(sameFrame(frame(), 100, 100, 40)) << describe(frame());
    // The shrink is timed from the end of the rest, so this is its halfway point, not 5500000
    // ticks into it.
    setClockAndSettle(kStart + 4000000 + 1500000);
    expectFrame(100, 100, 10);
}

TEST_F(AnimatorTest, MoveGlidesWithEaseOutThenShrinksAtTheRoundedTarget) {
    show(0, 0, 0);
    setClockAndSettle(kStart + 3000001);
    expectFrame(0, 0, 4);

    const std::int64_t moveAt = kStart + 4000000;
    // Set before the command, so that the glide is timed from moveAt and not from the end of the
    // earlier shrink.
    clock->now.store(moveAt);
    move(100.5, -200.5, 1000000, 1, 0);
    setClockAndSettle(moveAt + 500000);  // halfway in time: 3/4 of the way
    // easeMove(0.5) is 0.75: 75.375 and -150.375 truncate to 75 and -150. The radius is back at 40
    // for the whole glide.
    expectFrame(75, -150, 40);
    setClockAndSettle(moveAt + 1000000);  // the end, truncated
    expectFrame(100, -200, 40);
    setClockAndSettle(moveAt + 1000001);  // over: rounded, and the shrink begins
    expectFrame(101, -201, 40);
    EXPECT_EQ(frame().flagA, 1);
    EXPECT_EQ(frame().flagB, 0);
    setClockAndSettle(moveAt + 1000001 + 3000001);
    expectFrame(101, -201, 4);
}

TEST_F(AnimatorTest, MoveWithDurationZeroJumpsOnTheNextTick) {
    show(10, 20, 0);
    setClockAndSettle(kStart + 3000001);
    const std::int64_t moveAt = kStart + 5000000;
    clock->now.store(moveAt);
    move(100.5, -100.5, 0);
    // Even a glide of zero length ends only once the clock is past its start, so the old position
    // and the shrunken radius remain.
    setClockAndSettle(moveAt);  // no time has passed: nothing moves
    EXPECT_TRUE(sameFrame(frame(), 10, 20, 4)) << describe(frame());
    setClockAndSettle(moveAt + 1);
    expectFrame(101, -101, 40);
    setClockAndSettle(moveAt + 1 + 1500000);
    expectFrame(101, -101, 10);
    setClockAndSettle(moveAt + 1 + 3000001);
    expectFrame(101, -101, 4);
}

TEST_F(AnimatorTest, ABackwardClockStepHoldsTheFrameUntilTheClockCatchesUp) {
    show(50, 60, 0);
    setClockAndSettle(kStart + 1500000);
    expectFrame(50, 60, 10);
    setClockAndSettle(kStart - 10000000);  // ten seconds back
    setClockAndSettle(kStart - 9000000);
    // A single comparison after settling, since the frame must not have changed; the clock moved
    // forward again but is still before the show.
    EXPECT_TRUE(sameFrame(frame(), 50, 60, 10)) << describe(frame());
    setClockAndSettle(kStart + 3000001);
    expectFrame(50, 60, 4);

    const std::int64_t moveAt = kStart + 4000000;
    clock->now.store(moveAt);
    move(150, 60, 1000000);
    setClockAndSettle(moveAt + 500000);
    // Three quarters of the way from 50 to 150.
    expectFrame(125, 60, 40);
    setClockAndSettle(moveAt - 1000000);
    EXPECT_TRUE(sameFrame(frame(), 125, 60, 40)) << describe(frame());
}

TEST_F(AnimatorTest, HideKeepsTheAnimationRunningUntilTheAnimatorGoes) {
    show(10, 10, 0);
    animator->command(DrawCommand{common::kDrawHideTarget, 0, 0, 0, 0, 0});
    const std::int64_t moveAt = kStart + 100;
    clock->now.store(moveAt);
    move(30, 40, 0);
    setClockAndSettle(moveAt + 1);
    expectFrame(30, 40, 40);
    // Unknown commands change nothing.
    animator->command(DrawCommand{7, 500, 500, 1, 1, 0});
    // One more tick forces a further round, so a delayed effect of the unknown command would show
    // up.
    setClockAndSettle(moveAt + 2);
    EXPECT_TRUE(sameFrame(frame(), 30, 40, 40)) << describe(frame());
}

TEST_F(AnimatorTest, HugeDurationsAndCoordinatesFromTheServerStayHarmless) {
    // The start time plus this duration does not fit in 64 bits; a wrapped sum would put the end
    // of the rest in the past and start the shrink.
    show(1e300, -1e300, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(sameFrame(frame(), INT32_MAX, INT32_MIN, 40)) << describe(frame());
    setClockAndSettle(kStart + 1000);
    EXPECT_EQ(frame().radius, 40);  // the rest never ends
    move(std::numeric_limits<double>::quiet_NaN(), 5, std::numeric_limits<std::int64_t>::max());
    setClockAndSettle(kStart + 2000);
    EXPECT_EQ(frame().radius, 40);
}

// Linux lists one directory per thread here; the names starting with a dot are skipped. Returns 0
// if the listing cannot be opened.
int countThreads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n;
}

TEST_F(AnimatorTest, OnlyTheFirstShowStartsTheAnimationThread) {
    // Already includes the window thread that SetUp's animator started. With no other threads the
    // counts run 2, then 3 after the first show, then 1 after the reset.
    const int before = countThreads();
    show(1, 1, 0);
    EXPECT_EQ(countThreads(), before + 1);
    show(2, 2, 0);
    show(3, 3, 0);
    EXPECT_EQ(countThreads(), before + 1);
    animator.reset();
    EXPECT_TRUE(eventually([&] { return countThreads() == before - 1; }));  // window thread gone too
}

TEST(AnimatorLifetime, DestroyingWithoutAnyShowOrRightAfterOneReturns) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        // No clock is passed, so these animators run on their default one. Even rounds destroy an
        // animator that never had a show; odd rounds destroy one whose rest of 0.4 s has just
        // begun.
        auto animator = std::make_unique<CalibrationTargetAnimator>([] {}, 0, 0);
        if (i % 2 == 1) {
            animator->command(DrawCommand{common::kDrawShow, 5, 5, 1, 1, 4000000});
            animator->command(DrawCommand{common::kDrawHideTarget, 0, 0, 0, 0, 0});
        }
        animator.reset();
    }
    // Neither thread waits for anything but its stop: no destruction lingers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
