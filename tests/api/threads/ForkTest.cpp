// fork() while a session streams: the forked process inherits a copy of the
// session (its socket, its shared-memory objects and their names) without the
// session's threads. The copy must leave the parent alone: in the forked
// process every call returns its not-connected result at once and the copy
// is destroyed (C++: the destructor; C: exit() or svDestroyApi) with no
// system call on the shared objects, after which a session of its own works;
// the process ends with its status. The
// parent's session stays connected and streaming, its requests are
// answered, and its shared-memory names are still there.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ChildCases.h"
#include "support/ChildProcess.h"

namespace svtest {
namespace {

using svapi::SVApi;

enum class Api { Cpp, C };
enum class Ending { Destroy, Exit, DestroyThenExit };

constexpr int kForkedStatus = 9;

// ThreadSanitizer's runtime cannot start threads in the child of a process
// with threads: under it the forked process makes no session of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnSessionAfterFork = false;
#else
constexpr bool kOwnSessionAfterFork = true;
#endif

struct ForkCase {
    Api api;
    Ending ending;
    std::uint32_t address;
    std::string name() const {
        static const char* const endings[] = {"destroys-then-_exit", "exit", "destroys-then-exit"};
        return std::string("fork/") + (api == Api::C ? "c/" : "cpp/") + (address == kLocal ? "shm/" : "udp/") +
               "forked-process-" + endings[static_cast<int>(ending)];
    }
};

std::vector<ForkCase> forkCases() {
    std::vector<ForkCase> cases;
    for (std::uint32_t address : {kLocal, kRemote}) {
        cases.push_back({Api::Cpp, Ending::Destroy, address});
        cases.push_back({Api::Cpp, Ending::DestroyThenExit, address});
        cases.push_back({Api::C, Ending::Exit, address});
        cases.push_back({Api::C, Ending::DestroyThenExit, address});
    }
    return cases;
}

struct LostEvents : SVApi::SVDeviceEventCallback {
    std::atomic<int> lost{0};
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event == SVApi::ConnectionLost) {
            ++lost;
        }
    }
};
std::atomic<int> cLost{0};
void cDeviceEvent(SVCDeviceEvent event) {
    if (event == SVC_DEVICE_EVENT_CONNECTION_LOST) {
        ++cLost;
    }
}

// The C++ session as one at namespace scope: exit() in the forked process
// runs its destructor too.
std::unique_ptr<SVApi> session;

// Set in the forked process: the objects that the parent's threads hold
// (the simulated server's among them) are not reachable there, so its exit()
// would count them as leaks. LeakSanitizer asks this hook before its check.
std::atomic<bool> inForkedProcess{false};

}  // namespace
}  // namespace svtest

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return svtest::inForkedProcess.load() ? 1 : 0; }

namespace svtest {
namespace {

// In the forked process: only this thread exists. Every call returns at once
// (the parent bounds the whole process) with its not-connected result.
[[noreturn]] void forked(const ForkCase& c) {
    // Each wrong result is printed; the process still ends the case's way,
    // with kCheckFailed + 1 in place of its status.
    inForkedProcess = true;
    bool wrong = false;
    const auto expect = [&wrong](bool holds, const char* what) {
        if (!holds) {
            std::fprintf(stderr, "forked process: %s\n", what);
            wrong = true;
        }
    };
    if (c.api == Api::Cpp) {
        expect(!session->isConnected(), "isConnected is true");
        expect(session->requestTracking(1) == SVApi::StartNotConnected, "requestTracking is not StartNotConnected");
        svapi::SVGazeSample sample{};
        expect(session->getNextGazeSample(sample, 50) != SVApi::NextDataNew, "the gaze poll hands out a sample");
        SVApi::DeviceEvent event{};
        expect(session->getNextDeviceEvent(event, 50) != SVApi::NextDataNew, "the event poll hands out an event");
        session->unrequestTracking();
        session->disconnect();
        if (c.ending == Ending::Destroy || c.ending == Ending::DestroyThenExit) {
            session.reset();
        }
        if (kOwnSessionAfterFork && c.ending != Ending::Exit) {
            // A session of the forked process's own works as any other.
            auto own = streamingServer(c.address);
            session = std::make_unique<SVApi>("threads forked process");
            expect(session->connectRemote(infoOf(*own)) == SVApi::ConnectSuccess,
                   "a session of its own does not connect");
            expect(newerSample(*session, 0) != 0, "a session of its own gets no sample");
            session.reset();
        }
    } else {
        expect(!svIsConnected(), "svIsConnected is true");
        expect(svRequestTracking(1) == 1, "svRequestTracking is not 1 (not connected)");
        SVCGazeSample sample{};
        expect(svGetNextGazeSample(&sample, 50) != 0, "svGetNextGazeSample hands out a sample");
        SVCDeviceEvent event{};
        expect(svGetNextDeviceEvent(&event, 50) != 0, "svGetNextDeviceEvent hands out an event");
        svUnrequestTracking();
        svDisconnect();
        if (c.ending == Ending::DestroyThenExit) {
            svDestroyApi();
        }
        if (kOwnSessionAfterFork && c.ending == Ending::DestroyThenExit) {
            auto own = streamingServer(c.address);
            expect(svInitApi("threads forked process") == 0, "no session of its own");
            expect(svConnectRemote(cInfoOf(*own)) == 0, "a session of its own does not connect");
            expect(newerCSample(0) != 0, "a session of its own gets no sample");
            svDestroyApi();
        }
    }
    std::fflush(stderr);
    const int status = wrong ? kCheckFailed + 1 : kForkedStatus;
    if (c.ending == Ending::Destroy) {
        ::_exit(status);
    }
    std::exit(status);
}

int forkWithALiveSession(const ForkCase& c) {
    auto server = streamingServer(c.address);
    LostEvents lost;
    const bool cpp = c.api == Api::Cpp;
    if (cpp) {
        session = std::make_unique<SVApi>("threads fork parent");
        session->registerDeviceEventListener(&lost);
        CHILD_CHECK(session->connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "connect");
    } else {
        CHILD_CHECK(svInitApi("threads fork parent") == 0, "svInitApi");
        svRegisterDeviceEventCallback(cDeviceEvent);
        CHILD_CHECK(svConnectRemote(cInfoOf(*server)) == 0, "svConnectRemote");
    }
    auto newer = [&](std::int64_t after) { return cpp ? newerSample(*session, after) : newerCSample(after); };
    CHILD_CHECK(newer(0) != 0, "samples flow before the fork");
    const int names = sessionObjectCount();
    const int accepted = server->connectionsAccepted();

    const pid_t pid = ::fork();
    CHILD_CHECK(pid >= 0, "fork");
    if (pid == 0) {
        forked(c);
    }
    const auto status = reapWithin(pid, std::chrono::seconds(15));
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    CHILD_CHECK(status.has_value(), "the forked process did not end");
    CHILD_CHECK(*status == kForkedStatus, "the forked process ended with " + std::to_string(*status));

    // The parent's session is intact: still the same connection, streaming
    // samples stamped after the forked process had ended (the first poll
    // may hand out one from before).
    const std::int64_t ended = newer(0);
    const std::int64_t stamp = newer(ended);
    CHILD_CHECK(ended != 0 && stamp != 0, "samples with newer stamps flow after the forked process ended");
    CHILD_CHECK(cpp ? session->isConnected() : svIsConnected(), "still connected");
    CHILD_CHECK((cpp ? static_cast<int>(session->requestTracking(1)) : svRequestTracking(1)) == 0,
                "requests are answered");
    CHILD_CHECK(sessionObjectCount() == names, "its shared-memory names are still there");
    CHILD_CHECK(server->connectionsAccepted() == accepted, "the same connection");
    CHILD_CHECK((cpp ? lost.lost.load() : cLost.load()) == 0, "no ConnectionLost");
    if (cpp) {
        session->disconnect();
        session.reset();
    } else {
        svDisconnect();
        svDestroyApi();
    }
    return 0;
}

const std::vector<ForkCase> kCases = forkCases();
const bool registered =
    registerChildCases(kCases, [](const ForkCase& c) { return c.name(); }, forkWithALiveSession);

TEST(Fork, AForkedProcessLeavesTheParentsSessionAlone) {
    ASSERT_TRUE(registered);
    runAndExpect(kCases, [](const ForkCase& c) { return c.name(); },
                 [](const ForkCase&) { return 0; });
}

}  // namespace
}  // namespace svtest
