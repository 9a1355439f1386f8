// The calibration window on a real X server (Xvfb): what it puts on screen,
// the keys it takes, and how it goes away.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "support/TestDisplays.h"
#include "display/CalibrationTargetAnimator.h"
#include "display/ScreenEnumeration.h"
#include "display/SVCalibrationWindowOS.h"
#include "support/Eventually.h"
#include "support/Shell.h"
#include "support/XScreen.h"

namespace {

using common::SVCalibrationWindowOS;
using svtest::describe;
using svtest::kGrey;
using svtest::kRed;
using svtest::kWhite;
using svtest::Rgb;
using svtest::eventually;
using DrawData = SVCalibrationWindowOS::DrawData;
using namespace std::chrono_literals;

class CalibrationWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.display(), nullptr) << "the suite runs under xvfb-run";
        window = std::make_unique<SVCalibrationWindowOS>();
        window->setEscapeHandler([this] { escapes.fetch_add(1); });
    }

    void TearDown() override {
        window.reset();
        EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    }

    // Waits until the screen shows colour at (x, y).
    ::testing::AssertionResult shows(int x, int y, const Rgb& colour) {
        if (eventually([&] { return server.pixel(x, y) == colour; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is " << describe(server.pixel(x, y))
                                             << ", not " << describe(colour);
    }

    void showTarget(int x, int y, int radius) {
        window->setDrawData(DrawData{x, y, radius, 0, 0});
        window->show(0, 0);
        ASSERT_TRUE(eventually([&] { return server.calibrationWindow() != None; }));
        ASSERT_TRUE(shows(x, y, kRed));
    }

    svtest::XScreen server;
    std::unique_ptr<SVCalibrationWindowOS> window;
    std::atomic<int> escapes{0};
};

void writePicture(const svtest::XScreen& server, const char* path) {
    const int w = server.width();
    const int h = server.height();
    const auto pixels = server.grab(0, 0, w, h);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (const Rgb& p : pixels) {
        const char rgb[3] = {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
        out.write(rgb, 3);
    }
}

TEST_F(CalibrationWindow, ShownTargetIsAWhiteDiskWithARedDotOnGrey) {
    showTarget(960, 540, 40);
    EXPECT_TRUE(shows(960 + 20, 540, kWhite));
    EXPECT_TRUE(shows(960, 540 - 30, kWhite));
    EXPECT_TRUE(shows(960 - 37, 540, kWhite));
    EXPECT_TRUE(shows(960 + 4, 540, kWhite));  // just outside the dot
    EXPECT_TRUE(shows(960 + 60, 540, kGrey));
    EXPECT_TRUE(shows(960 + 30, 540 + 30, kGrey));  // outside the disk, inside its square
    EXPECT_TRUE(shows(2, 2, kGrey));
    EXPECT_TRUE(shows(1917, 1077, kGrey));

    // The window covers the whole monitor, above everything.
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(server.display(), server.calibrationWindow(), &attributes), 0);
    EXPECT_EQ(attributes.x, 0);
    EXPECT_EQ(attributes.y, 0);
    EXPECT_EQ(attributes.width, 1920);
    EXPECT_EQ(attributes.height, 1080);
    EXPECT_TRUE(attributes.override_redirect);

    if (const char* path = std::getenv("SVAPI_TARGET_PICTURE")) {
        writePicture(server, path);
    }
}

TEST_F(CalibrationWindow, EachNewRecordRepaintsOverTheOldTarget) {
    showTarget(960, 540, 40);
    window->setDrawData(DrawData{300, 200, 10, 1, 1});
    EXPECT_TRUE(shows(300, 200, kRed));
    EXPECT_TRUE(shows(300 + 6, 200, kWhite));
    EXPECT_TRUE(shows(960, 540, kGrey));       // the old target is gone
    EXPECT_TRUE(shows(960 + 20, 540, kGrey));

    // Radius 0: no disk, only the dot inside (x - 2, y - 2) .. (x + 2, y + 2).
    window->setDrawData(DrawData{500, 500, 0, 0, 0});
    EXPECT_TRUE(shows(500, 500, kRed));
    EXPECT_TRUE(shows(503, 500, kGrey));
    EXPECT_TRUE(shows(500, 496, kGrey));
    EXPECT_TRUE(shows(300, 200, kGrey));
}

TEST_F(CalibrationWindow, HideTakesTheWindowAwayAndLaterRecordsAreOnlyStored) {
    showTarget(960, 540, 40);
    window->hide();
    EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    const Rgb after = server.pixel(960, 540);
    EXPECT_FALSE(after == kRed) << describe(after);
    EXPECT_FALSE(after == kGrey) << describe(after);

    window->setDrawData(DrawData{10, 20, 30, 1, 0});
    const DrawData stored = window->drawData();
    EXPECT_EQ(stored.x, 10);
    EXPECT_EQ(stored.radius, 30);
    EXPECT_EQ(stored.flagA, 1);
    window->show(0, 0);  // the thread has ended: nothing comes back
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.calibrationWindow(), static_cast<Window>(None));
}

// Whether the mouse cursor the server shows now has any visible pixel.
bool cursorVisible(Display* d) {
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (image == nullptr) {
        return true;
    }
    bool visible = false;
    for (int i = 0; i < image->width * image->height && !visible; ++i) {
        visible = (image->pixels[i] >> 24) != 0;  // alpha
    }
    XFree(image);
    return visible;
}

TEST_F(CalibrationWindow, TheCursorIsHiddenWhileTheWindowShows) {
    Display* d = server.display();
    int eventBase = 0;
    int errorBase = 0;
    ASSERT_TRUE(XFixesQueryExtension(d, &eventBase, &errorBase));
    XTestFakeMotionEvent(d, -1, 700, 300, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(eventually([&] { return cursorVisible(d); }));
    showTarget(960, 540, 40);
    EXPECT_TRUE(eventually([&] { return !cursorVisible(d); }));
    window->hide();
    EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    EXPECT_TRUE(eventually([&] { return cursorVisible(d); }));
}

TEST_F(CalibrationWindow, EscapeReachesTheHandlerAndOtherKeysAreSwallowed) {
    showTarget(960, 540, 40);
    for (KeySym key : {XK_a, XK_Return, XK_space, XK_F4, XK_Tab}) {
        server.pressKey(key);
    }
    server.pressKey(XK_Escape);
    // The keys arrive in order: once Escape is seen, the others were handled.
    EXPECT_TRUE(eventually([&] { return escapes.load() == 1; }));
    EXPECT_NE(server.calibrationWindow(), static_cast<Window>(None));  // Escape alone does not hide
    server.pressKey(XK_Escape);
    EXPECT_TRUE(eventually([&] { return escapes.load() == 2; }));
    EXPECT_TRUE(shows(960, 540, kRed));
}

TEST_F(CalibrationWindow, ACloseRequestHidesTheWindow) {
    showTarget(960, 540, 40);
    Display* d = server.display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = server.calibrationWindow();
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    ASSERT_NE(XSendEvent(d, event.xclient.window, False, NoEventMask, &event), 0);
    XFlush(d);
    EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    EXPECT_EQ(escapes.load(), 0);
}

TEST_F(CalibrationWindow, DestroyingRightAfterHideDoesNotHang) {
    window.reset();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        auto w = std::make_unique<SVCalibrationWindowOS>();
        w->setDrawData(DrawData{100, 100, 40, 0, 0});
        w->show(0, 0);
        if (i % 2 == 1) {
            ASSERT_TRUE(eventually([&] { return server.calibrationWindow() != None; }));
        }
        w->setDrawData(DrawData{110, 100, 40, 0, 0});
        w->hide();
        w.reset();
        EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The threads of the process by kernel id.
std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') {
                ids.insert(std::atoi(e->d_name));
            }
        }
        closedir(dir);
    }
    return ids;
}

// CPU time a thread has used, in nanoseconds.
long long threadCpuNs(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    in >> ns;
    return ns;
}

TEST(CalibrationWindowThread, SleepsBetweenFramesWhileATargetAnimates) {
    svtest::XScreen server;
    ASSERT_NE(server.display(), nullptr);
    const std::set<int> before = threadIds();
    common::CalibrationTargetAnimator animator([] {}, 0, 0);
    std::set<int> added;
    for (int id : threadIds()) {
        if (before.count(id) == 0) {
            added.insert(id);
        }
    }
    ASSERT_EQ(added.size(), 1u);  // the window's thread
    const int uiThread = *added.begin();
    ASSERT_GE(threadCpuNs(uiThread), 0);

    animator.command(common::DrawCommand{common::kDrawShow, 960, 540, 1, 1, 0});
    ASSERT_TRUE(eventually([&] { return server.calibrationWindow() != None; }));

    const char* secondsText = std::getenv("SVAPI_UI_CPU_SECONDS");
    const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 3;
    const long long cpuStart = threadCpuNs(uiThread);
    const auto wallStart = std::chrono::steady_clock::now();
    // A move every 400 ms, each gliding for 300 ms, then shrinking.
    for (int i = 0; i < seconds * 5 / 2; ++i) {
        animator.command(common::DrawCommand{common::kDrawMove, 200.0 + (i % 7) * 220.0,
                                             150.0 + (i % 5) * 180.0, 1, 1, 3000000});
        std::this_thread::sleep_for(400ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = static_cast<double>(threadCpuNs(uiThread) - cpuStart) / 1e9;
    const double share = cpu / wall;
    std::printf("user-interface thread: %.3f s CPU in %.1f s animating (%.2f %% of one core)\n", cpu, wall,
                share * 100.0);
    RecordProperty("ui_thread_cpu_percent", std::to_string(share * 100.0));
    // A thread that polled without sleeping would use the whole core.
    EXPECT_LT(share, 0.5);
}

}  // namespace

namespace {

using svtest::OwnXServer;

TEST(CalibrationWindowThread, ALostXServerEndsNeitherTheWindowNorTheProcess) {
    OwnXServer own;
    ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
    ASSERT_GT(own.pid(), 0);
    const std::string suiteDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    // No thread of the libraries runs now: the environment can change.
    setenv("DISPLAY", own.name().c_str(), 1);
    {
        common::CalibrationTargetAnimator animator([] {}, 0, 0);
        animator.command(common::DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
        EXPECT_EQ(common::enumerateScreens().size(), 1u);
        std::this_thread::sleep_for(200ms);
        own.kill();
        std::this_thread::sleep_for(500ms);
        animator.command(common::DrawCommand{common::kDrawMove, 200, 100, 1, 1, 1000000});
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(common::enumerateScreens().empty());
        animator.command(common::DrawCommand{common::kDrawHideTarget, 0, 0, 0, 0, 0});
    }
    setenv("DISPLAY", suiteDisplay.c_str(), 1);
    // Still here, and the suite's own server is still served.
    EXPECT_EQ(common::enumerateScreens().size(), 1u);
}

}  // namespace

namespace {

// Sends the window-manager close request to the calibration window on screen.
void sendCloseRequest(Display* d, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

// The window closed by its close message while the server keeps moving the
// target: each animation step used to queue a redraw that no thread took.
TEST(CalibrationWindowThread, MovesAfterACloseMessageQueueNothing) {
    svtest::XScreen server;
    ASSERT_NE(server.display(), nullptr);
    common::CalibrationTargetAnimator animator([] {}, 0, 0);
    const SVCalibrationWindowOS& window = animator.calibrationWindow();
    animator.command(common::DrawCommand{common::kDrawShow, 960, 540, 1, 1, 0});
    ASSERT_TRUE(eventually([&] { return server.calibrationWindow() != None; }));

    // While the window lives, redraws waiting for its thread coalesce.
    std::size_t longest = 0;
    for (int i = 0; i < 40; ++i) {
        animator.command(common::DrawCommand{common::kDrawMove, 100.0 + (i % 9) * 200, 100.0 + (i % 7) * 130, 1,
                                             1, 2000000});
        longest = std::max(longest, window.queuedTaskCount());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(longest, 3u);

    sendCloseRequest(server.display(), server.calibrationWindow());
    ASSERT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
    // Moves of 2 s, one every 10 ms for a second: the animation thread sends
    // a record every 6 ms all along.
    longest = 0;
    for (int i = 0; i < 100; ++i) {
        animator.command(common::DrawCommand{common::kDrawMove, 100.0 + (i % 9) * 200, 100.0 + (i % 7) * 130, 1,
                                             1, 20000000});
        longest = std::max(longest, window.queuedTaskCount());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(longest, 1u);  // at most what was queued while the thread was ending
    EXPECT_EQ(window.queuedTaskCount(), 0u);
}

// Under a 3840x1080 server split into two monitors (the display_wide test):
// two windows at once, one on each monitor, as two sessions calibrating
// together would show them.
class WideScreenTwoWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.display(), nullptr);
        ASSERT_EQ(server.width(), 3840) << "run under a 3840x1080 server (the display_wide test)";
        ASSERT_TRUE(svtest::run("xrandr --setmonitor '*LEFT' 1920/527x1080/296+0+0 screen"));
        ASSERT_TRUE(svtest::run("xrandr --setmonitor RIGHT 1920/527x1080/296+1920+0 none"));
    }
    void TearDown() override {
        svtest::run("xrandr --delmonitor LEFT");
        svtest::run("xrandr --delmonitor RIGHT");
    }

    bool red(int x, int y) {
        return eventually([&] { return server.pixel(x, y) == kRed; });
    }
    // Presses Escape until count moves (the keyboard passes on within a round
    // of the window threads); false when it never did.
    bool escapeReaches(std::atomic<int>& count) {
        const int before = count.load();
        for (int i = 0; i < 10; ++i) {
            server.pressKey(XK_Escape);
            if (eventually([&] { return count.load() > before; }, 300ms)) {
                return true;
            }
        }
        return false;
    }

    svtest::XScreen server;
};

TEST_F(WideScreenTwoWindows, EachDrawsItsTargetAndEscapeGoesToTheWindowHoldingTheKeyboard) {
    std::atomic<int> leftEscapes{0};
    std::atomic<int> rightEscapes{0};
    auto left = std::make_unique<SVCalibrationWindowOS>();
    left->setEscapeHandler([&] { leftEscapes.fetch_add(1); });
    left->setDrawData(DrawData{400, 300, 40, 0, 0});
    left->show(0, 0);
    left->holdKeyboard(true);
    ASSERT_TRUE(red(400, 300));

    SVCalibrationWindowOS right;
    right.setEscapeHandler([&] { rightEscapes.fetch_add(1); });
    right.setDrawData(DrawData{500, 600, 40, 0, 0});
    right.show(1920, 0);
    right.holdKeyboard(true);
    ASSERT_TRUE(red(1920 + 500, 600));
    EXPECT_TRUE(red(400, 300)) << "the first target vanished";

    // The window asked last holds the keyboard.
    EXPECT_TRUE(escapeReaches(rightEscapes));
    EXPECT_EQ(leftEscapes.load(), 0);
    // And passes it back when the other asks again.
    left->holdKeyboard(true);
    EXPECT_TRUE(escapeReaches(leftEscapes));
    EXPECT_EQ(rightEscapes.load(), 1);

    // Each window keeps its own target as the other changes or goes.
    left->setDrawData(DrawData{700, 200, 40, 0, 0});
    EXPECT_TRUE(red(700, 200));
    EXPECT_TRUE(red(1920 + 500, 600));
    left.reset();
    right.setDrawData(DrawData{300, 800, 40, 0, 0});
    EXPECT_TRUE(red(1920 + 300, 800)) << "the second window stopped painting once the first went";
    EXPECT_TRUE(eventually([&] { return server.pixel(1920 + 500, 600) == kGrey; }));
}

}  // namespace
