// The suites' one bounded wait for a condition that another thread or
// process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace svtest {

// Polls the condition every 2 ms until it holds (true) or the limit has
// passed (false).
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace svtest
