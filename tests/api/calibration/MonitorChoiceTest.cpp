// The target on the monitor chosen with setActiveScreen, on an X server of
// the test's own whose XRandR monitors overlap: two monitors without outputs
// (L and R, side by side) beside the output's own monitor spanning the screen.
#include <string>

#include "ProcedureFixture.h"
#include "support/Shell.h"
#include "support/TestDisplays.h"
#include "support/XScreen.h"

namespace svtest {
namespace {

struct Choice {
    const char* screen;
    int left;  // where its monitor starts
};

class MonitorChoice : public Procedure, public ::testing::WithParamInterface<Choice> {
protected:
    void SetUp() override {
        ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
        ASSERT_TRUE(run(xrandr() + " --setmonitor L 800/211x600/158+0+0 none"));
        ASSERT_TRUE(run(xrandr() + " --setmonitor R 800/211x600/158+800+0 none"));
        display = std::make_unique<DisplayVariable>(own.name());
        x = std::make_unique<XScreen>();
        ASSERT_NE(x->display(), nullptr);
        Procedure::SetUp();
    }
    void TearDown() override {
        session->disconnect();
        x.reset();
        display.reset();  // no window of the library is left to read it
    }
    std::string xrandr() const { return "xrandr -d " + own.name(); }

    // Without a reset when the last client leaves, which drops the monitors.
    OwnXServer own{"1600x600x24", "-nolisten tcp -noreset"};
    std::unique_ptr<DisplayVariable> display;
    std::unique_ptr<XScreen> x;
};

// Seen as the target at L's place when R was chosen.
TEST_P(MonitorChoice, TheTargetIsDrawnOnTheChosenMonitor) {
    const Choice& c = GetParam();
    ASSERT_EQ(session->setActiveScreen(c.screen, oddGeometry()), SVApi::SetScreenSuccess);
    notifyOn({{RequestKind::Calibrate, targetShown(200, 300)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    EXPECT_TRUE(eventually([&] { return x->pixel(c.left + 200, 300) == kRed; }))
        << "no target at (" << c.left + 200 << ", 300) on " << c.screen;
    // A step on: the chosen monitor is taken away during the procedure. The
    // next target goes to the monitor holding the screen's corner (the
    // output's monitor spanning the screen, for both), and nothing waits.
    ASSERT_TRUE(run(xrandr() + " --delmonitor " + c.screen));
    ASSERT_TRUE(server->sendNotification(targetShown(300, 200)));
    EXPECT_TRUE(eventually([&] { return x->pixel(300, 200) == kRed; })) << "no target after the monitor went";
    ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
    EXPECT_EQ(calibration->get(), SVApi::CalibrationSuccess);
    EXPECT_TRUE(notificationsHandled());
}

INSTANTIATE_TEST_SUITE_P(Screens, MonitorChoice, ::testing::Values(Choice{"R", 800}, Choice{"L", 0}));

}  // namespace
}  // namespace svtest
