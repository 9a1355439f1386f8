// Cost of one screen enumeration against the X server of $DISPLAY (run it
// under xvfb-run): the XRandR queries over the connection the listings keep,
// and, for comparison, the same over a connection opened (socket, connection
// set-up with its deadline) and closed for each listing. Time per iteration
// is the time of one getAvailableScreens' worth of work; without a display
// the benchmark says so and stops.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "display/ScreenEnumeration.h"
#include "platform/X11DisplayDevices.h"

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

// A connection of its own for each listing: two spellings of the display in
// turn, so that the kept connection never serves the next one.
void BM_EnumerateScreensFreshConnection(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    const std::string name = display != nullptr ? display : "";
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos || platform::readX11Displays(name.c_str())->desktop().empty()) {
        state.SkipWithError("no X display with a monitor ($DISPLAY)");
        return;
    }
    const std::string other = name.substr(0, colon) + ":+" + name.substr(colon + 1);
    bool plain = false;
    for (auto _ : state) {
        plain = !plain;
        benchmark::DoNotOptimize(platform::readX11Displays(plain ? name.c_str() : other.c_str())->desktop().size());
    }
}
BENCHMARK(BM_EnumerateScreensFreshConnection)->Unit(benchmark::kMicrosecond);

// The same from several threads at once (one of them at a time has the kept
// connection; the others open their own).
void BM_EnumerateScreensThreaded(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(common::enumerateScreens().size());
    }
}
BENCHMARK(BM_EnumerateScreensThreaded)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
