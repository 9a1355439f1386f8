// CPU cost of the calibration window while its target animates: the
// calibration target animator and its window on the X server of $DISPLAY
// (scripts/bench.sh runs this under xvfb-run), driven as a calibration drives
// them: a show, then every second a move to the next of nine points that
// glides for 0.7 s and shrinks for 0.3 s. Reports the CPU of the whole
// process, of the window's user-interface thread and of the animation
// thread, as shares of one core over `seconds`.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "BenchSupport.h"
#include "display/CalibrationTargetAnimator.h"

namespace {

std::vector<int> newThreads(const std::vector<int>& before) {
    const std::set<int> old(before.begin(), before.end());
    std::vector<int> added;
    for (int id : bench::threadIds()) {
        if (old.count(id) == 0) {
            added.push_back(id);
        }
    }
    return added;
}

std::string share(std::int64_t cpuNs, std::int64_t wallNs) {
    return bench::fmt(100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs), 2) + "% of a core";
}

// The least the design's two threads can cost: a thread that wakes every
// 6 ms and hands a frame through a mutex and condition variable to a second
// thread, which only takes it (no drawing). CPU of the process over `seconds`.
std::int64_t bareTicks(double seconds, std::int64_t& wallNs) {
    std::mutex m;
    std::condition_variable tick, frame;
    bool stop = false;
    long frames = 0;
    long taken = 0;
    std::thread second([&] {
        std::unique_lock<std::mutex> g(m);
        while (!stop) {
            frame.wait(g, [&] { return stop || frames != taken; });
            taken = frames;
        }
    });
    std::thread ticker([&] {
        std::unique_lock<std::mutex> g(m);
        while (!stop) {
            tick.wait_for(g, std::chrono::microseconds(6000));
            ++frames;
            g.unlock();
            frame.notify_one();
            g.lock();
        }
    });
    bench::sleepMs(100);
    const std::int64_t t0 = bench::nowNs();
    const std::int64_t cpu0 = bench::processCpuNs();
    bench::sleepMs(static_cast<int>(seconds * 1000));
    const std::int64_t cpu = bench::processCpuNs() - cpu0;
    wallNs = bench::nowNs() - t0;
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    tick.notify_all();
    frame.notify_all();
    ticker.join();
    second.join();
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options(argc, argv);
    const double seconds = options.number("seconds", 10);
    const std::string item = "5 cost window";
    if (std::getenv("DISPLAY") == nullptr) {
        bench::row(item, "calibration window animating", "no X display (run under xvfb-run)");
        return 0;
    }
    const std::vector<int> start = bench::threadIds();
    auto animator = std::make_unique<common::CalibrationTargetAnimator>([] {}, 0, 0);
    bench::sleepMs(200);  // the window is made on its own thread
    const std::vector<int> windowThreads = newThreads(start);
    const std::vector<int> withWindow = bench::threadIds();
    const double points[9][2] = {{960, 540}, {192, 108}, {960, 108}, {1728, 108}, {1728, 540},
                                 {1728, 972}, {960, 972}, {192, 972}, {192, 540}};
    animator->command(common::DrawCommand{common::kDrawShow, points[0][0], points[0][1], 1, 1, 4000000});
    bench::sleepMs(50);
    const std::vector<int> animationThreads = newThreads(withWindow);

    const auto sum = [](const std::vector<int>& ids) {
        std::int64_t total = 0;
        for (int id : ids) {
            const std::int64_t ns = bench::threadCpuNs(id);
            total += ns > 0 ? ns : 0;
        }
        return total;
    };
    const std::int64_t t0 = bench::nowNs();
    const std::int64_t cpu0 = bench::processCpuNs();
    const std::int64_t ui0 = sum(windowThreads);
    const std::int64_t anim0 = sum(animationThreads);
    const int moves = static_cast<int>(seconds);
    for (int i = 1; i <= moves; ++i) {
        bench::sleepUntilNs(t0 + static_cast<std::int64_t>(i - 1) * 1000000000LL + 500000000LL);
        const double* p = points[i % 9];
        animator->command(common::DrawCommand{common::kDrawMove, p[0], p[1], 1, 0, 7000000});
    }
    bench::sleepUntilNs(t0 + static_cast<std::int64_t>(seconds * 1e9));
    const std::int64_t wall = bench::nowNs() - t0;
    const std::int64_t cpu = bench::processCpuNs() - cpu0;
    const std::int64_t ui = sum(windowThreads) - ui0;
    const std::int64_t anim = sum(animationThreads) - anim0;
    animator.reset();

    std::int64_t bareWall = 0;
    const std::int64_t bare = bareTicks(seconds / 2, bareWall);
    const double ratio = (static_cast<double>(cpu) / static_cast<double>(wall)) /
                         (static_cast<double>(bare) / static_cast<double>(bareWall));
    bench::row(item, "window + animator, " + bench::fmt(seconds, 0) + " s animating (whole process)",
               share(cpu, wall), share(bare, bareWall) + " (bare 6 ms tick + hand-off)", bench::fmt(ratio, 2),
               "< 2%", static_cast<double>(cpu) < 0.02 * static_cast<double>(wall) ? "met" : "SHORT");
    bench::row(item, "  window's user-interface thread", share(ui, wall));
    bench::row(item, "  animation thread (6 ms tick)", share(anim, wall));
    return 0;
}
