// X servers as applications meet them: display names in every form X reads,
// servers that answer the connection set-up in part or reach us over TCP
// only, overlapping XRandR monitors, and an application that uses Xlib
// itself beside the library.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display/CalibrationTargetAnimator.h"
#include "display/ScreenEnumeration.h"
#include "platform/X11Connection.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "support/Shell.h"
#include "support/TestDisplays.h"
#include "support/XScreen.h"

namespace {

using namespace std::chrono_literals;
using common::CalibrationTargetAnimator;
using common::DrawCommand;
using svtest::eventually;

using Clock = std::chrono::steady_clock;

// Opening a display waits 2 s at most; everything here ends well within this.
constexpr auto kBound = 8s;

std::string suiteDisplay() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

std::string suiteNumber() {
    const std::string name = suiteDisplay();
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? "" : name.substr(colon + 1, name.find('.', colon) - colon - 1);
}

// --- display names -----------------------------------------------------------

struct NameCase {
    const char* name;
    bool read;
    const char* protocol;
    const char* host;
    int number;
    int screen;
};

class DisplayNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DisplayNames, AreReadAsXReadsThem) {
    const NameCase& c = GetParam();
    platform::X11DisplayAddress address;
    ASSERT_EQ(platform::parseX11DisplayName(c.name, address), c.read) << "'" << c.name << "'";
    if (c.read) {
        EXPECT_EQ(address.protocol, c.protocol);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.number, c.number);
        EXPECT_EQ(address.screen, c.screen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DisplayNames,
    ::testing::Values(NameCase{":0", true, "", "", 0, 0}, NameCase{":+714", true, "", "", 714, 0},
                      NameCase{":0000714", true, "", "", 714, 0}, NameCase{": 714", true, "", "", 714, 0},
                      NameCase{":7.1", true, "", "", 7, 1}, NameCase{"unix:3", true, "", "unix", 3, 0},
                      NameCase{"tcp/localhost:5", true, "tcp", "localhost", 5, 0},
                      NameCase{"[::1]:2", true, "", "[::1]", 2, 0},
                      NameCase{"/tmp/x.sock:4", true, "", "/tmp/x.sock", 4, 0}, NameCase{"", false, "", "", 0, 0},
                      NameCase{"714", false, "", "", 0, 0}, NameCase{":", false, "", "", 0, 0},
                      NameCase{":abc", false, "", "", 0, 0}, NameCase{":7x", false, "", "", 0, 0},
                      NameCase{"host::0", false, "", "", 0, 0}, NameCase{":1.", false, "", "", 0, 0},
                      NameCase{":1.x", false, "", "", 0, 0}, NameCase{":-1", false, "", "", 0, 0},
                      NameCase{":99999", false, "", "", 0, 0}));

// Each spelling of the suite's display that X accepts reaches it.
TEST(DisplayNameForms, EachReachesTheServer) {
    const std::string number = suiteNumber();
    ASSERT_FALSE(number.empty()) << "the suite runs under xvfb-run";
    for (const std::string& name : {":" + number, ":+" + number, ":000" + number, ": " + number,
                                    "unix:" + number, ":" + number + ".0"}) {
        svtest::DisplayVariable display(name);
        EXPECT_EQ(common::enumerateScreens().size(), 1u) << "DISPLAY='" << name << "'";
    }
}

// --- servers that answer the set-up in part ------------------------------------

// Seen as screen calls that never returned, and a window's destructor that
// waited for its thread in the opening of the display, while a server had
// answered one byte of the connection set-up and fallen silent.
class PartAnswer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PartAnswer, CountsAsNoDisplayWithinTheBound) {
    svtest::SilentDisplay silent(GetParam());
    ASSERT_FALSE(silent.name().empty()) << "no free display number for the silent socket";
    const std::string n = std::to_string(silent.number());
    // Every spelling is reached and bounded, not only the plain one.
    for (const std::string& name : {":" + n, ":+" + n, ":000" + n, ": " + n}) {
        svtest::DisplayVariable display(name);
        const int before = silent.connectionsAccepted();
        const auto start = Clock::now();
        EXPECT_TRUE(common::enumerateScreens().empty()) << name;
        EXPECT_LT(Clock::now() - start, kBound) << name;
        EXPECT_GT(silent.connectionsAccepted(), before) << name << ": the server was not reached";
    }
    // The window's thread is the first to open it: the target's teardown
    // ends within the bound all the same.
    svtest::DisplayVariable display(silent.name());
    const int before = silent.connectionsAccepted();
    const auto start = Clock::now();
    {
        CalibrationTargetAnimator animator([] {}, 0, 0);
        animator.command(DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
        animator.command(DrawCommand{common::kDrawMove, 200, 100, 1, 1, 1000000});
        EXPECT_TRUE(eventually([&] { return silent.connectionsAccepted() > before; }));
    }
    EXPECT_LT(Clock::now() - start, kBound);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PartAnswer, ::testing::Values(0u, 1u, 8u));

// --- a server reached over TCP only --------------------------------------------

// Seen as an empty screen list for ":N" while Xlib reached the same server at
// 127.0.0.1, port 6000 + N. Runs in a private network namespace
// (display_tcp), where the server's TCP port is seen by nothing else.
class TcpOnlyDisplay : public svtest::PrivateNetworkTest {};

TEST_F(TcpOnlyDisplay, IsReachedAtTheLoopbackAddress) {
    // A number no local socket of the machine answers on: ":N" tries those
    // first (their files are seen from the namespace too), as X does.
    const int number = svtest::OwnXServer::unusedNumber(720, 40);
    ASSERT_GE(number, 0) << "no free display number";
    svtest::OwnXServer own("800x600x24", svtest::OwnXServer::kTcpOnly, number);
    ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
    const std::string n = own.name().substr(1);
    for (const std::string& name : {":" + n, "127.0.0.1:" + n, "localhost:" + n}) {
        svtest::DisplayVariable display(name);
        EXPECT_EQ(common::enumerateScreens().size(), 1u) << "DISPLAY='" << name << "'";
    }
    // A step on: the target is drawn there too.
    svtest::DisplayVariable display(own.name());
    svtest::XScreen x;
    ASSERT_NE(x.display(), nullptr);
    CalibrationTargetAnimator animator([] {}, 0, 0);
    animator.command(DrawCommand{common::kDrawShow, 300, 200, 1, 1, 0});
    EXPECT_TRUE(eventually([&] { return x.pixel(300, 200) == svtest::kRed; }));
}

// --- overlapping monitors ------------------------------------------------------

enum class OutputMonitor {
    Automatic,  // the output keeps the monitor the server gives it
    Own,        // a monitor S made for the output, spanning the screen
    Deleted,    // S made, then deleted (the output's own monitor returns)
};

struct MonitorCase {
    const char* chosen;
    OutputMonitor output;
    int left;  // where the chosen monitor starts
};

class OverlappingMonitors : public ::testing::TestWithParam<MonitorCase> {};

// Seen as the target at L's place when R was chosen: two monitors without
// outputs beside the output's own monitor spanning the screen (listed L, R,
// screen), and the window matched to the last monitor holding its corner.
TEST_P(OverlappingMonitors, TheTargetIsOnTheChosenMonitor) {
    const MonitorCase& c = GetParam();
    // Without a reset when the last client leaves, which drops the monitors.
    svtest::OwnXServer own("1600x600x24", "-nolisten tcp -noreset");
    ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
    const std::string xrandr = "xrandr -d " + own.name();
    ASSERT_TRUE(svtest::run(xrandr + " --setmonitor L 800/211x600/158+0+0 none"));
    ASSERT_TRUE(svtest::run(xrandr + " --setmonitor R 800/211x600/158+800+0 none"));
    if (c.output != OutputMonitor::Automatic) {
        ASSERT_TRUE(svtest::run(xrandr + " --setmonitor S 1600/423x600/159+0+0 screen"));
    }
    if (c.output == OutputMonitor::Deleted) {
        ASSERT_TRUE(svtest::run(xrandr + " --delmonitor S"));
    }
    svtest::DisplayVariable display(own.name());
    svtest::XScreen x;
    ASSERT_NE(x.display(), nullptr);
    const auto screens = common::enumerateScreens();
    const common::ScreenRecord* chosen = nullptr;
    for (const auto& s : screens) {
        if (s.id == c.chosen) {
            chosen = &s;
        }
    }
    ASSERT_NE(chosen, nullptr) << c.chosen << " is not listed (" << screens.size() << " screens)";
    CalibrationTargetAnimator animator([] {}, chosen->x, chosen->y, {}, chosen->id);
    animator.command(DrawCommand{common::kDrawShow, 200, 300, 1, 1, 40000000});
    ASSERT_TRUE(eventually([&] { return x.calibrationWindowShown(); }));
    EXPECT_TRUE(eventually([&] { return x.pixel(c.left + 200, 300) == svtest::kRed; }))
        << "no target at (" << c.left + 200 << ", 300) on " << c.chosen;
    const int elsewhere = c.left == 0 ? 1000 : 200;
    EXPECT_FALSE(x.pixel(elsewhere, 300) == svtest::kRed) << "a target at (" << elsewhere << ", 300)";
}

INSTANTIATE_TEST_SUITE_P(Choices, OverlappingMonitors,
                         ::testing::Values(MonitorCase{"R", OutputMonitor::Automatic, 800},
                                           MonitorCase{"L", OutputMonitor::Automatic, 0},
                                           MonitorCase{"screen", OutputMonitor::Automatic, 0},
                                           MonitorCase{"R", OutputMonitor::Own, 800},
                                           MonitorCase{"R", OutputMonitor::Deleted, 800},
                                           MonitorCase{"L", OutputMonitor::Deleted, 0}));

// --- an application using Xlib beside the library --------------------------------

// Seen as SIGSEGV within 0.2 s: an application thread reading XRandR
// monitors through a Display of its own while the library listed screens
// (Xlib's extension records were shared). A step on: a target animates too.
TEST(ApplicationXlib, ReadsXRandRMonitorsWhileTheLibraryListsScreens) {
    ASSERT_FALSE(suiteDisplay().empty()) << "the suite runs under xvfb-run";
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrongReads{0};
    std::thread application([&] {
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) {
            wrongReads.fetch_add(1);
            return;
        }
        const auto deadline = Clock::now() + 20s;
        for (int i = 0; i < 100000 && !stop.load() && Clock::now() < deadline; ++i) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
            wrongReads.fetch_add(monitors == nullptr || count != 1 ? 1 : 0);
            if (monitors != nullptr) {
                XRRFreeMonitors(monitors);
            }
            reads.fetch_add(1);
        }
        XCloseDisplay(d);
    });
    CalibrationTargetAnimator animator([] {}, 0, 0);
    animator.command(DrawCommand{common::kDrawShow, 500, 500, 1, 1, 0});
    int wrongListings = 0;
    for (int i = 0; i < 300; ++i) {
        wrongListings += common::enumerateScreens().size() == 1u ? 0 : 1;
        if (i % 30 == 0) {
            animator.command(DrawCommand{common::kDrawMove, 100.0 + i, 200, 1, 1, 200000});
        }
    }
    stop.store(true);
    application.join();
    EXPECT_EQ(wrongListings, 0);
    EXPECT_EQ(wrongReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

std::atomic<int> applicationErrors{0};
int countError(Display*, XErrorEvent*) {
    applicationErrors.fetch_add(1);
    return 0;
}
int exitOnIOError(Display*) { std::_Exit(3); }

// Seen as the library's protocol errors reaching the handler an application
// installed after the library's first X call, and as SIGSEGV once the
// library shut a stuck window's socket with Xlib's exiting I/O error handler
// in place. The library's connections report to themselves alone: the
// application's handlers hear nothing of them.
TEST(ApplicationXlib, HandlersInstalledLaterHearNothingOfTheLibrary) {
    svtest::XScreen server;
    ASSERT_NE(server.display(), nullptr) << "the suite runs under xvfb-run";
    EXPECT_EQ(common::enumerateScreens().size(), 1u);  // the library's first X call
    const XErrorHandler keptError = XSetErrorHandler(countError);
    const XIOErrorHandler keptIO = XSetIOErrorHandler(exitOnIOError);
    applicationErrors.store(0);
    {
        // The application destroys the library's window: its paints then
        // fail on the library's connection.
        CalibrationTargetAnimator animator([] {}, 0, 0);
        animator.command(DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
        ASSERT_TRUE(eventually([&] { return server.calibrationWindowShown(); }));
        XDestroyWindow(server.display(), server.calibrationWindow());
        XSync(server.display(), False);
        for (int i = 0; i < 10; ++i) {
            animator.command(DrawCommand{common::kDrawMove, 100.0 + 50 * i, 300, 1, 1, 20000});
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(common::enumerateScreens().size(), 1u);
    }
    {
        // A step on: a stopped server of our own, whose window is given up
        // (its socket shut) when the target goes.
        svtest::OwnXServer own;
        ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
        svtest::DisplayVariable display(own.name());
        auto animator = std::make_unique<CalibrationTargetAnimator>([] {}, 0, 0);
        animator->command(DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
        std::this_thread::sleep_for(300ms);
        own.stop();
        animator->command(DrawCommand{common::kDrawMove, 100, 100, 1, 1, 300000});
        std::this_thread::sleep_for(200ms);
        const auto start = Clock::now();
        animator.reset();
        EXPECT_LT(Clock::now() - start, kBound);
        own.resume();
    }
    XSync(server.display(), False);
    EXPECT_EQ(applicationErrors.load(), 0) << "the library's errors reached the application's handler";
    XSetErrorHandler(keptError);
    XSetIOErrorHandler(keptIO);
}

// --- writes to a server that is gone ----------------------------------------------

// XCB writes with writev: on an application thread, a listing whose server
// went away between two requests would raise SIGPIPE, which ends a process
// that does not handle it. The listings write inside an X11QuietPipe.
TEST(QuietPipe, AWriteToAClosedPeerFailsWithoutASignal) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    {
        const platform::X11QuietPipe quiet;
        const char byte = 1;
        const iovec part{const_cast<char*>(&byte), 1};
        errno = 0;
        EXPECT_EQ(::writev(pair[0], &part, 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the SIGPIPE is left pending";
    ::close(pair[0]);
}

// --- thread names ----------------------------------------------------------------

std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.insert(name);
        }
    }
    ::closedir(dir);
    return names;
}

TEST(DisplayThreads, CarryNamesOfTheirOwn) {
    CalibrationTargetAnimator animator([] {}, 0, 0);
    animator.command(DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
    EXPECT_TRUE(eventually([] {
        const auto names = threadNames();
        return names.count("sv-animator") == 1 && names.count("sv-calwindow") == 1;
    })) << "threads of the target not named";
}

}  // namespace
