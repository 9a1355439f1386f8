// The suite's cases each run in a child process of their own: this program
// started again with --threads-child NAME (fork, then exec at once). A case
// that hangs ends its own child under the child's watchdog (which prints
// every thread's stack first) and fails alone; the test reads the child's
// exit status and output, and removes the shared-memory names the child left.
//
// A case's body runs in the child with its own simulated server and session,
// and returns the status the child ends with; a check that fails prints what
// failed and ends the child with kCheckFailed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"

namespace svtest {

// A child's status when a check of its body failed.
inline constexpr int kCheckFailed = 70;
// How long a child may take before its watchdog ends it (a hang).
inline constexpr std::chrono::seconds kChildBound{25};

using ChildBody = std::function<int()>;

// Registers a case under a unique name (at static initialisation).
struct ChildCase {
    ChildCase(std::string name, ChildBody body);
};
void registerChildCase(std::string name, ChildBody body);

struct ChildOutcome {
    std::string name;
    bool ended = false;     // ended by itself (not killed after the parent's bound)
    int status = -1;        // exit status, or 128 + signal
    std::string output;     // everything the child wrote to stdout and stderr
    int namesLeft = 0;      // its shared-memory names found after its end
};

// Runs the named cases, at most `parallel` at once, and returns their outcomes
// in the same order.
std::vector<ChildOutcome> runChildren(const std::vector<std::string>& names, int parallel = 4);
// The registered names that begin with prefix, in registration order.
std::vector<std::string> childCasesStartingWith(const std::string& prefix);
// Expects each outcome to have ended with its status and printed nothing
// (what a sanitizer or a failed check prints shows in the failure).
void expectStatus(const ChildOutcome& outcome, int status);

// Registers a child case for each of cases (which must outlive the program's
// run): nameOf names it, run(c) is its body. True, for a static's initialiser.
template <typename Case, typename NameOf, typename Run>
bool registerChildCases(const std::vector<Case>& cases, NameOf nameOf, Run run) {
    for (const Case& c : cases) {
        registerChildCase(nameOf(c), [&c, run] { return run(c); });
    }
    return true;
}

// Runs one child for each case and checks that each ends with the status its
// case expects (nameOf and statusOf read a case).
template <typename Case, typename NameOf, typename StatusOf>
void runAndExpect(const std::vector<Case>& cases, NameOf nameOf, StatusOf statusOf) {
    std::vector<std::string> names;
    for (const Case& c : cases) {
        names.push_back(nameOf(c));
    }
    const std::vector<ChildOutcome> outcomes = runChildren(names);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expectStatus(outcomes[i], statusOf(cases[i]));
    }
}

[[noreturn]] void failChild(const char* file, int line, const std::string& what);

#define CHILD_CHECK(condition, what)                          \
    do {                                                      \
        if (!(condition)) {                                   \
            ::svtest::failChild(__FILE__, __LINE__, (what));  \
        }                                                     \
    } while (false)

// --- helpers for the bodies --------------------------------------------------

// Runs call; should it not return within the limit (a hang), the child ends
// with kCheckFailed and says what hung.
template <typename Call>
auto withinBound(const std::string& what, std::chrono::milliseconds limit, Call&& call) {
    Deadline deadline(limit, [what] { failChild(__FILE__, __LINE__, what + ": did not return"); });
    return call();
}

inline svapi::SVApi::ServerInfo infoOf(const SimServer& server) {
    return serverInfo(server.address(), server.port());
}

inline SVCServerInfo cInfoOf(const SimServer& server) {
    const svapi::SVApi::ServerInfo info = infoOf(server);
    SVCServerInfo c{};
    static_assert(sizeof c.address == sizeof info.address, "address record");
    for (std::size_t i = 0; i < sizeof c.address; ++i) {
        c.address[i] = info.address[i];
    }
    c.port = info.port;
    return c;
}

// A simulated server on the address, streaming gaze samples at 250/s (and eye
// images at 50/s to a local client that asks for them) to whoever is its
// client.
inline std::unique_ptr<SimServer> streamingServer(std::uint32_t address) {
    SimServer::Options options;
    options.address = address;
    auto server = std::make_unique<SimServer>(options);
    CHILD_CHECK(server->listening(), "the simulated server listens");
    SimServer::Streaming streaming;
    streaming.gazeRate = 250.0;
    streaming.eyeImageRate = address == kLocal ? 50.0 : 0.0;
    CHILD_CHECK(server->startStreaming(streaming), "the simulated server streams");
    return server;
}

// A gaze sample newer than `after` reaches the polls within the limit; its
// stamp, or 0.
inline std::int64_t newerSample(svapi::SVApi& session, std::int64_t after,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    svapi::SVGazeSample sample{};
    std::int64_t seen = 0;
    eventually([&] {
        if (session.getNextGazeSample(sample, 20) == svapi::SVApi::NextDataNew && sample.stamp > after) {
            seen = sample.stamp;
        }
        return seen != 0;
    }, limit);
    return seen;
}

inline std::int64_t newerCSample(std::int64_t after,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    SVCGazeSample sample{};
    std::int64_t seen = 0;
    eventually([&] {
        if (svGetNextGazeSample(&sample, 20) == 0 && sample.stamp > after) {
            seen = sample.stamp;
        }
        return seen != 0;
    }, limit);
    return seen;
}

// Lines of /proc/self/maps: the process's mappings (a thread's stack is two).
int mappingCount();

}  // namespace svtest
