// The screens of a real X server (Xvfb) as the enumeration lists them.
#include <gtest/gtest.h>

#include "display/ScreenEnumeration.h"
#include "support/Shell.h"
#include "support/XScreen.h"

namespace {

using svtest::run;

class X11Screens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.display(), nullptr) << "the suite runs under xvfb-run";
        ASSERT_EQ(server.width(), 1920);
        ASSERT_EQ(server.height(), 1080);
    }
    void TearDown() override {
        run("xrandr --noprimary");
        run("xprop -root -remove _NET_WORKAREA");
        run("xprop -root -remove _NET_CURRENT_DESKTOP");
    }
    svtest::XScreen server;
};

TEST_F(X11Screens, TheOutputOfTheServerIsTheOneScreenWithItsSizes) {
    const auto screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 1u);
    const common::ScreenRecord& s = screens[0];
    EXPECT_EQ(s.id, "screen");
    EXPECT_EQ(s.name, "screen");
    EXPECT_EQ(s.pixelWidth, 1920);
    EXPECT_EQ(s.pixelHeight, 1080);
    EXPECT_EQ(s.horzRes, 1920);
    EXPECT_EQ(s.vertRes, 1080);
    // The output itself reports 0 mm; its monitor has the size at 96 dpi.
    EXPECT_EQ(s.widthMm, 508);
    EXPECT_EQ(s.heightMm, 286);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 0);
    // Xvfb marks no output primary: the one monitor is the primary screen.
    EXPECT_TRUE(s.primary);
}

TEST_F(X11Screens, TheOneMonitorIsPrimaryWhetherOrNotXRandRMarksIt) {
    for (const char* command : {"xrandr --output screen --primary", "xrandr --noprimary"}) {
        ASSERT_TRUE(run(command));
        const auto screens = common::enumerateScreens();
        ASSERT_EQ(screens.size(), 1u) << command;
        EXPECT_TRUE(screens[0].primary) << command;
    }
}

TEST_F(X11Screens, TheWindowManagersWorkAreaMovesTheOrigin) {
    ASSERT_TRUE(run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 40, 1920, 1040'"));
    auto screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].x, 0);
    EXPECT_EQ(screens[0].y, 40);
    EXPECT_EQ(screens[0].pixelHeight, 1080);  // the mode is the whole monitor

    // One work area per desktop: the current desktop's counts.
    ASSERT_TRUE(run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 40, 1920, 1040, 64, 0, 1856, 1080'"));
    ASSERT_TRUE(run("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 1"));
    screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].x, 64);
    EXPECT_EQ(screens[0].y, 0);

    // A work area beside the monitor leaves the monitor's own corner.
    ASSERT_TRUE(run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '5000, 5000, 100, 100'"));
    ASSERT_TRUE(run("xprop -root -remove _NET_CURRENT_DESKTOP"));
    screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].x, 0);
    EXPECT_EQ(screens[0].y, 0);
}

// Runs under a 3840x1080 server split into two monitors.
class WideScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.display(), nullptr);
        ASSERT_EQ(server.width(), 3840) << "run under a 3840x1080 server (the display_wide test)";
        ASSERT_TRUE(run("xrandr --setmonitor '*LEFT' 1920/527x1080/296+0+0 screen"));
        ASSERT_TRUE(run("xrandr --setmonitor RIGHT 1920/527x1080/296+1920+0 none"));
    }
    void TearDown() override {
        run("xrandr --delmonitor LEFT");
        run("xrandr --delmonitor RIGHT");
    }
    svtest::XScreen server;
};

TEST_F(WideScreen, TwoMonitorsAreTwoScreensAndOnlyOneIsPrimary) {
    const auto screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 2u);
    const common::ScreenRecord* left = nullptr;
    const common::ScreenRecord* right = nullptr;
    for (const auto& s : screens) {
        (s.id == "LEFT" ? left : right) = &s;
    }
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    ASSERT_EQ(right->id, "RIGHT");
    EXPECT_EQ(left->name, "screen");  // the output it shows
    EXPECT_EQ(right->name, "");       // a monitor without an output
    EXPECT_TRUE(left->primary);
    EXPECT_FALSE(right->primary);
    for (const auto* s : {left, right}) {
        EXPECT_EQ(s->pixelWidth, 1920);
        EXPECT_EQ(s->pixelHeight, 1080);
        EXPECT_EQ(s->widthMm, 527);
        EXPECT_EQ(s->heightMm, 296);
        EXPECT_EQ(s->y, 0);
    }
    EXPECT_EQ(left->x, 0);
    EXPECT_EQ(right->x, 1920);
}

TEST_F(WideScreen, WithoutAMarkedPrimaryTheFirstMonitorListedIsPrimary) {
    ASSERT_TRUE(run("xrandr --delmonitor LEFT"));
    ASSERT_TRUE(run("xrandr --setmonitor LEFT 1920/527x1080/296+0+0 screen"));  // no '*': not primary
    const auto screens = common::enumerateScreens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_TRUE(screens[0].primary) << screens[0].id;
    EXPECT_FALSE(screens[1].primary) << screens[1].id;
}

TEST_F(WideScreen, TheWorkAreaIsCutToEachMonitor) {
    // A panel along the top of the whole desktop, and one at the left edge.
    ASSERT_TRUE(run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '48, 32, 3792, 1048'"));
    const auto screens = common::enumerateScreens();
    run("xprop -root -remove _NET_WORKAREA");
    ASSERT_EQ(screens.size(), 2u);
    for (const auto& s : screens) {
        if (s.id == "LEFT") {
            EXPECT_EQ(s.x, 48);
            EXPECT_EQ(s.y, 32);
        } else {
            EXPECT_EQ(s.x, 1920);
            EXPECT_EQ(s.y, 32);
        }
    }
}

}  // namespace
