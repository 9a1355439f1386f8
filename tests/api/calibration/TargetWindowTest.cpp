// The calibration target on the suite's X server (Xvfb, one 1920 x 1080
// output named "screen"), driven by the server's notifications 17 to 19.
#include <X11/keysym.h>

#include <limits>

#include "ProcedureFixture.h"
#include "api/SVApiImpl.h"
#include "support/XScreen.h"

namespace svtest {
namespace {

class TargetWindow : public Procedure {
protected:
    void SetUp() override {
        ASSERT_NE(x.display(), nullptr) << "the suite runs under xvfb-run";
        Procedure::SetUp();
    }
    void TearDown() override {
        session->disconnect();
        EXPECT_TRUE(eventually([&] { return !x.calibrationWindowShown(); })) << "disconnect takes the target away";
    }

    ::testing::AssertionResult shows(int px, int py, const Rgb& colour) {
        if (eventually([&] { return x.pixel(px, py) == colour; })) {
            return ::testing::AssertionSuccess();
        }
        const Rgb seen = x.pixel(px, py);
        return ::testing::AssertionFailure() << "(" << px << ", " << py << ") is rgb(" << seen.r << ", "
                                             << seen.g << ", " << seen.b << ")";
    }
    bool windowShown() {
        return eventually([&] { return x.calibrationWindowShown(); });
    }
    // No window comes up for a while after everything sent was handled.
    bool windowStaysAway() {
        return notificationsHandled() && !eventually([&] { return x.calibrationWindowShown(); }, 300ms);
    }

    XScreen x;
};

TEST_F(TargetWindow, NotificationsShowMoveAndHideTheTarget) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    // The server now counts in the 1920 x 1080 pixels it was told.
    ASSERT_TRUE(server->sendNotification(targetShown(1280, 720)));
    ASSERT_TRUE(windowShown());
    EXPECT_TRUE(shows(1280, 720, kRed));

    ASSERT_TRUE(server->sendNotification(targetShown(600, 400)));  // a new target replaces the old
    EXPECT_TRUE(shows(600, 400, kRed));
    EXPECT_TRUE(shows(1280, 720, kGrey));

    ASSERT_TRUE(server->sendNotification(targetMoves(400, 300, 1000)));
    EXPECT_TRUE(shows(400, 300, kRed));
    EXPECT_TRUE(shows(600, 400, kGrey));

    ASSERT_TRUE(server->sendNotification(targetHidden()));
    EXPECT_TRUE(eventually([&] { return !x.calibrationWindowShown(); }));
    // Without a target, moves and hides do nothing.
    ASSERT_TRUE(server->sendNotification(targetMoves(800, 800, 1000)));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    EXPECT_TRUE(windowStaysAway());
    EXPECT_TRUE(session->isConnected());
}

// The hiding arrives while the notification thread is held in a slow
// listener and the queue is full: it must not be lost, or the full-screen
// target would stay up after the procedure.
TEST_F(TargetWindow, TheHidingIsKeptWhenTheNotificationQueueIsFull) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    ASSERT_TRUE(server->sendNotification(targetShown(600, 400)));
    ASSERT_TRUE(windowShown());
    HeldListener listener;
    session->registerDeviceEventListener(&listener);
    for (int i = 0; i < kNoticesFillingTheQueue; ++i) {
        ASSERT_TRUE(sendNotification(Code::DeviceEvent));
    }
    ASSERT_TRUE(eventually([&] { return listener.calls.load() == 1; }));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    // The reply comes after the hiding on the connection: once the request
    // returns, the session has taken (or dropped) it.
    EXPECT_EQ(session->requestTracking(1), SVApi::StartSuccess);
    listener.released = true;
    EXPECT_TRUE(eventually([&] { return !x.calibrationWindowShown(); }));
    EXPECT_TRUE(eventually([&] { return listener.calls.load() == kNoticesFillingTheQueue - 1; }));
    session->registerDeviceEventListener(nullptr);
}

TEST_F(TargetWindow, ATargetOnScreenMovesInPixelsOfTheServersScreen) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    ASSERT_TRUE(server->sendNotification(targetShown(100, 100)));
    ASSERT_TRUE(windowShown());
    ASSERT_TRUE(shows(100, 100, kRed));
    // The server's screen becomes 2560 x 1440; the target shown stays, and
    // its moves are scaled to the 1920 x 1080 monitor.
    common::ServerMessage screen(Code::ServerScreenChanged);
    screen.screenConfig = common::ScreenConfigPart{};
    screen.screenConfig->width = 2560;
    screen.screenConfig->height = 1440;
    ASSERT_TRUE(server->sendNotification(screen));
    ASSERT_TRUE(server->sendNotification(targetMoves(1280, 720, 1000)));
    EXPECT_TRUE(shows(960, 540, kRed));
    EXPECT_TRUE(shows(100, 100, kGrey));
}

TEST_F(TargetWindow, NoTargetWhileTheMonitorIsUnknown) {
    // Right after the connect no local monitor is known.
    ASSERT_TRUE(server->sendNotification(targetShown(960, 540)));
    ASSERT_TRUE(server->sendNotification(targetMoves(100, 100, 1000)));
    EXPECT_TRUE(windowStaysAway());

    // A change of the server's screen forgets the monitor again.
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    common::ServerMessage screen(Code::ServerScreenChanged);
    screen.screenConfig = common::ScreenConfigPart{};
    screen.screenConfig->width = 2560;
    screen.screenConfig->height = 1440;
    ASSERT_TRUE(server->sendNotification(screen));
    ASSERT_TRUE(server->sendNotification(targetShown(960, 540)));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    EXPECT_TRUE(windowStaysAway());
    EXPECT_TRUE(session->isConnected());

    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    ASSERT_TRUE(server->sendNotification(targetShown(960, 540)));
    ASSERT_TRUE(windowShown());
    EXPECT_TRUE(shows(960, 540, kRed));
}

TEST_F(TargetWindow, EscapeAsksTheServerToAbort) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    notifyOn({{RequestKind::Calibrate, targetShown(960, 540)},
              {RequestKind::AbortCalibValidation, common::ServerMessage(Code::CalibrationFailed)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(windowShown());
    ASSERT_TRUE(shows(960, 540, kRed));
    // The window takes the keyboard as it maps; a key pressed in the moment
    // before is pressed again.
    for (int i = 0; i < 5 && !requested(RequestKind::AbortCalibValidation); ++i) {
        x.pressKey(XK_Escape);
        eventually([&] { return requested(RequestKind::AbortCalibValidation); }, 1s);
    }
    EXPECT_TRUE(requested(RequestKind::AbortCalibValidation));
    EXPECT_EQ(calibration->get(), SVApi::CalibrationFailure);
    EXPECT_TRUE(x.calibrationWindowShown()) << "the end of the procedure leaves the target to the server";
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    EXPECT_TRUE(eventually([&] { return !x.calibrationWindowShown(); }));
}

// Whether a client other than the target's window can take the keyboard now.
bool keyboardFree(Display* d) {
    if (XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
        return false;
    }
    XUngrabKeyboard(d, CurrentTime);
    XFlush(d);
    return true;
}

// Seen as the keyboard staying grabbed after a procedure ended without the
// server hiding its target, when Escape no longer does anything.
TEST_F(TargetWindow, TheKeyboardIsHeldOnlyWhileAProcedureRuns) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    // A target without a procedure takes the focus, not the keyboard.
    ASSERT_TRUE(server->sendNotification(targetShown(960, 540)));
    ASSERT_TRUE(windowShown());
    ASSERT_TRUE(shows(960, 540, kRed));
    EXPECT_FALSE(eventually([&] { return !keyboardFree(x.display()); }, 300ms));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    ASSERT_TRUE(eventually([&] { return !x.calibrationWindowShown(); }));

    notifyOn({{RequestKind::Calibrate, targetShown(600, 400)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(windowShown());
    ASSERT_TRUE(shows(600, 400, kRed));
    EXPECT_TRUE(eventually([&] { return !keyboardFree(x.display()); })) << "the procedure's target left the keyboard";
    // The procedure ends; the server leaves its target shown.
    ASSERT_TRUE(sendNotification(Code::CalibrationFailed));
    EXPECT_EQ(calibration->get(), SVApi::CalibrationFailure);
    EXPECT_TRUE(eventually([&] { return keyboardFree(x.display()); })) << "the keyboard stayed grabbed";
    EXPECT_TRUE(x.calibrationWindowShown());
    EXPECT_TRUE(shows(600, 400, kRed));
}

TEST_F(TargetWindow, AMoveLongerThanTicksCanHoldKeepsTheTargetWhereItWas) {
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    ASSERT_TRUE(server->sendNotification(targetShown(500, 400)));
    ASSERT_TRUE(windowShown());
    ASSERT_TRUE(shows(500, 400, kRed));
    ASSERT_TRUE(server->sendNotification(targetMoves(1500, 900, std::numeric_limits<std::int64_t>::max())));
    ASSERT_TRUE(notificationsHandled());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(x.pixel(500, 400), kRed);
    EXPECT_EQ(x.pixel(1500, 900), kGrey);
    EXPECT_TRUE(session->isConnected());
}

TEST(TargetPlacement, ServerPixelsScaleToTheMonitor) {
    const struct {
        double value;
        std::int32_t monitor;
        std::int32_t screen;
        double expected;
    } cases[] = {{1280, 2048, 2560, 1024}, {1280, 1920, 2560, 960}, {720, 1080, 1440, 540},
                 {1280, 1920, 1920, 1280}, {-40, 1000, 2000, -20}};
    for (const auto& c : cases) {
        EXPECT_EQ(svapi::impl::scaleToMonitor(c.value, c.monitor, c.screen), c.expected)
            << c.value << " of " << c.screen << " on " << c.monitor;
    }
}

TEST(TargetPlacement, MoveDurationsInTicks) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t microseconds;
        std::int64_t ticks;
    } cases[] = {{1000, 10000}, {0, 0}, {-5, -50}, {kMax / 10, kMax / 10 * 10},
                 {kMax / 10 + 1, kMax}, {kMax, kMax}, {kMin, kMin}};
    for (const auto& c : cases) {
        EXPECT_EQ(svapi::impl::moveDurationTicks(c.microseconds), c.ticks) << c.microseconds;
    }
}

}  // namespace
}  // namespace svtest
