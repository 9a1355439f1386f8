// Shared by the stress tests: the two simulated servers (one per data path)
// and how long the timed tests run.
#pragma once

#include <cstdlib>
#include <memory>

#include "support/Bounds.h"
#include "support/SessionFixture.h"

namespace svtest {

// SVAPI_STRESS_SECONDS if set; otherwise 3 s in CI (CI set) and 10 s elsewhere.
inline int stressSeconds() {
    if (const char* text = std::getenv("SVAPI_STRESS_SECONDS")) {
        const int seconds = std::atoi(text);
        if (seconds > 0) {
            return seconds;
        }
    }
    return std::getenv("CI") != nullptr ? 3 : 10;
}

struct TwoServers {
    TwoServers() {
        SimServer::Options options;
        options.address = kLocal;
        local = std::make_unique<SimServer>(options);
        options.address = kRemote;
        remote = std::make_unique<SimServer>(options);
    }
    SimServer& at(int i) { return i % 2 == 0 ? *local : *remote; }
    svapi::SVApi::ServerInfo info(int i) { return serverInfo(at(i).address(), at(i).port()); }

    std::unique_ptr<SimServer> local;
    std::unique_ptr<SimServer> remote;
};

}  // namespace svtest
