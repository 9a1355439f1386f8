// X from several threads of one process at once, and display servers that
// do not answer: the enumeration and the calibration windows each use
// connections of their own, on threads of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/TestDisplays.h"
#include "display/CalibrationTargetAnimator.h"
#include "display/ScreenEnumeration.h"
#include "support/Eventually.h"
#include "support/XScreen.h"

namespace {

using namespace std::chrono_literals;
using svtest::eventually;

// Seen as heap corruption or SIGSEGV within seconds while the library was on
// Xlib, before Xlib was made thread-safe: enumerations on several threads
// while two windows (two sessions calibrating) animate their targets on
// threads of their own.
TEST(XlibFromSeveralThreads, EnumerationsBesideTwoAnimatedTargets) {
    svtest::XScreen server;
    ASSERT_NE(server.display(), nullptr) << "the suite runs under xvfb-run";
    std::vector<std::unique_ptr<common::CalibrationTargetAnimator>> targets;
    for (int i = 0; i < 2; ++i) {
        targets.push_back(std::make_unique<common::CalibrationTargetAnimator>([] {}, 0, 0));
        targets.back()->command(common::DrawCommand{common::kDrawShow, 300.0 + 600 * i, 400, 1, 1, 0});
    }
    ASSERT_TRUE(eventually([&] { return server.calibrationWindow() != None; }));

    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> wrongCounts{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (common::enumerateScreens().size() != 1u) {
                    wrongCounts.fetch_add(1);
                }
            }
            finished.fetch_add(1);
        });
    }
    // The targets glide and a third window comes and goes meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; finished.load() < kThreads && std::chrono::steady_clock::now() < deadline; ++i) {
        for (auto& t : targets) {
            t->command(common::DrawCommand{common::kDrawMove, 100.0 + (i % 9) * 200, 100.0 + (i % 7) * 130, 1, 1,
                                           300000});
        }
        if (i % 5 == 0) {
            common::CalibrationTargetAnimator passing([] {}, 0, 0);
            passing.command(common::DrawCommand{common::kDrawShow, 960, 540, 1, 1, 0});
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(10ms);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(finished.load(), kThreads);
    EXPECT_EQ(wrongCounts.load(), 0);
    targets.clear();
    EXPECT_TRUE(eventually([&] { return server.calibrationWindow() == None; }));
}

// DISPLAY naming a socket that accepts and stays silent, as a stale forwarded
// display does: no screens, a window that never appears, and nothing waits
// much longer than the bound of opening a display.
TEST(ASilentDisplay, CountsAsNoDisplay) {
    svtest::SilentDisplay silent;
    ASSERT_FALSE(silent.name().empty()) << "no free display number for the silent socket";
    const auto bound = 6s;  // opening a display waits 2 s at most for the answer
    svtest::DisplayVariable display(silent.name());

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(common::enumerateScreens().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    EXPECT_GE(silent.connectionsAccepted(), 1) << "the enumeration did not reach the silent socket";

    // Threads enumerating at once each give up in time.
    start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> empty{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] { empty.fetch_add(common::enumerateScreens().empty() ? 1 : 0); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(empty.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);

    // A target: the window's thread finds no display; destroying it ends.
    start = std::chrono::steady_clock::now();
    {
        common::CalibrationTargetAnimator animator([] {}, 0, 0);
        animator.command(common::DrawCommand{common::kDrawShow, 400, 300, 1, 1, 0});
        animator.command(common::DrawCommand{common::kDrawMove, 200, 100, 1, 1, 1000000});
        std::this_thread::sleep_for(100ms);
        animator.command(common::DrawCommand{common::kDrawHideTarget, 0, 0, 0, 0, 0});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
}

}  // namespace
