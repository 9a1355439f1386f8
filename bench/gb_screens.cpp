// Cost of one screen enumeration against the X server of $DISPLAY (run it
// under xvfb-run): reaching the server's socket and awaiting its answer to a
// connection set-up, opening the display, the XRandR queries and closing it.
// Time per iteration is the time of one getAvailableScreens' worth of work;
// without a display the benchmark says so and stops.
#include <benchmark/benchmark.h>

#include "display/ScreenEnumeration.h"

namespace {

void BM_EnumerateScreens(benchmark::State& state) {
    if (common::enumerateScreens().empty()) {
        state.SkipWithError("no X display with a monitor ($DISPLAY)");
        return;
    }
    std::size_t screens = 0;
    for (auto _ : state) {
        screens = common::enumerateScreens().size();
        benchmark::DoNotOptimize(screens);
    }
    state.counters["screens"] = static_cast<double>(screens);
}
BENCHMARK(BM_EnumerateScreens)->Unit(benchmark::kMicrosecond);

// The same from several threads at once (Xlib serialises opening and closing).
void BM_EnumerateScreensThreaded(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(common::enumerateScreens().size());
    }
}
BENCHMARK(BM_EnumerateScreensThreaded)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
