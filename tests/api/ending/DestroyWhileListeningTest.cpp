// A session destroyed while one of its listeners is inside a session call,
// and listeners that throw: on the data thread and on the notification
// thread, over shared memory and over UDP.
#include <stdexcept>

#include "EndingFixture.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

// Chooses which session thread the listener blocks: a gaze sample is delivered on the data thread,
// a device event on the notification thread.
enum class Kind { GazeSample, DeviceEvent };

// Parks in its first delivery until the test has begun to destroy the
// session, then calls the session (through a plain pointer: the test's owner
// is already empty) and records that every call came back.
struct SlowCaller : SVApi::SVGazeSampleCallback, SVApi::SVDeviceEventCallback {
    SVApi* session = nullptr;
    // Set by the first delivery and polled by the test, which must not start the destruction
    // before a delivery is in progress.
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    Gate destroying;

    void onGazeSample(const svapi::SVGazeSample&) override { callTheSession(); }
    void onDeviceEvent(SVApi::DeviceEvent) override { callTheSession(); }

    void callTheSession() {
        // The exchange lets just the first delivery through. Later ones return at once, so calls
        // ends at exactly 5 however many messages arrive.
        if (inside.exchange(true)) {
            return;
        }
        // The wait is bounded by the gate's default of 5 seconds. If the gate stays shut, the
        // listener returns with done still false, so the test fails on that flag instead of
        // hanging.
        if (!destroying.waitOpen()) {
            return;
        }
        // Let the destructor get under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The results are ignored, because what counts is that each call returns while the
        // destructor is running. The counter goes up after each one, so a run stuck with calls at
        // 2 points to getActiveScreen, the third call.
        session->isConnected();
        ++calls;
        SVApi::DeviceConfig config{};
        session->getDeviceConfig(config);
        ++calls;
        SVApi::ScreenConfig screen{};
        session->getActiveScreen(screen);
        ++calls;
        svapi::SVGazeSample sample{};
        session->getNextGazeSample(sample, 0);
        ++calls;
        SVApi::DeviceEvent event{};
        session->getNextDeviceEvent(event, 0);
        ++calls;
        done = true;
    }
};

// A failed ASSERT leaves this helper alone, not the test that called it. The caller then goes on
// and fails when it waits for the delivery.
void sendOne(SimServer& server, Kind kind) {
    if (kind == Kind::GazeSample) {
        ASSERT_TRUE(server.sendGazeSample(makeGazeSample(7)));
    } else {
        ASSERT_TRUE(server.sendNotification(
            common::ServerMessage(common::ServerMessageCode::DeviceEvent)));
    }
}

TEST_P(SessionTest, DestructionWaitsForAListenerInsideASessionCall) {
    for (const Kind kind : {Kind::GazeSample, Kind::DeviceEvent}) {
        const char* what = kind == Kind::GazeSample ? "data thread" : "notification thread";
        // The first pass uses the fixture's session and ends by destroying it, so the second pass
        // has to make its own.
        if (!session) {
            session = std::make_unique<SVApi>("destroyed while listening");
        }
        SlowCaller listener;
        listener.session = session.get();
        if (kind == Kind::GazeSample) {
            session->registerGazeSampleListener(&listener);
        } else {
            session->registerDeviceEventListener(&listener);
        }
        connectOrFail();
        sendOne(*server, kind);
        ASSERT_TRUE(eventually([&] { return listener.inside.load(); })) << what;

        // Opened before the reset, because the reset blocks this thread until the listener has
        // returned. The other way round, the listener would sit out its 5 second limit and make
        // none of its calls. Its 100 ms sleep gives the destructor time to start.
        listener.destroying.open();
        const auto start = std::chrono::steady_clock::now();
        session.reset();
        // The destructor returned only after the listener's calls had.
        EXPECT_TRUE(listener.done.load()) << what;
        EXPECT_EQ(listener.calls.load(), 5) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << what;
        ASSERT_TRUE(server->waitForClientGone()) << what;
    }
}

// Throws from every delivery; counts them.
struct Thrower : SVApi::SVGazeSampleCallback,
                 SVApi::SVDeviceEventCallback,
                 SVApi::SVGazeEventCallback {
    // Counted before each throw, so a delivery shows even though the listener leaves by an
    // exception. The thrown types are a runtime_error, an int, a bad_alloc and a string literal: a
    // handler for std::exception alone would miss the int and the literal.
    std::atomic<int> calls{0};
    void onGazeSample(const svapi::SVGazeSample&) override { ++calls; throw std::runtime_error("sample"); }
    void onDeviceEvent(SVApi::DeviceEvent) override { ++calls; throw 5; }
    void onGazeEventA(const SVApi::GazeEventA&) override { ++calls; throw std::bad_alloc(); }
    void onGazeEventB(const SVApi::GazeEventB&) override { ++calls; throw "b"; }
};

TEST_P(SessionTest, AListenerThatThrowsStaysRegisteredAndDeliveriesGoOn) {
    struct Case {
        const char* what;
        std::function<void(SVApi&, Thrower*)> registerIt;
        std::function<bool(SimServer&, int)> send;
    };
    const Case cases[] = {
        {"gaze sample", [](SVApi& s, Thrower* t) { s.registerGazeSampleListener(t); },
         [](SimServer& server, int n) { return server.sendGazeSample(makeGazeSample(100 + n)); }},
        {"device event", [](SVApi& s, Thrower* t) { s.registerDeviceEventListener(t); },
         [](SimServer& server, int) {
             return server.sendNotification(
                 common::ServerMessage(common::ServerMessageCode::DeviceEvent));
         }},
        {"gaze events", [](SVApi& s, Thrower* t) { s.registerGazeEventListener(t); },
         [](SimServer& server, int n) {
             // The rounds 1, 2, 3 send Second, First, Second, so both kinds of gaze event meet a
             // throwing listener.
             common::ServerMessage event(n % 2 == 0 ? common::ServerMessageCode::GazeEventFirst
                                                    : common::ServerMessageCode::GazeEventSecond);
             event.gazeEvent = common::GazeEventPart{};
             return server.sendNotification(event);
         }},
    };
    connectOrFail();
    for (const Case& c : cases) {
        Thrower thrower;
        c.registerIt(*session, &thrower);
        // Each round waits for its own delivery before the next message goes out. A listener
        // dropped after its first throw would stay at 1 call and fail in round 2.
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(c.send(*server, n)) << c.what;
            EXPECT_TRUE(eventually([&] { return thrower.calls.load() >= n; })) << c.what << " " << n;
        }
        // Taken out before the thrower leaves scope at the end of this pass, since the session
        // holds a pointer to it. The connection stays up for the next case.
        c.registerIt(*session, nullptr);
        EXPECT_TRUE(session->isConnected()) << c.what;
    }
}

// Runs the SessionTest cases linked into this program once per address. The neighbouring files
// define such cases without instantiating them, so they depend on this line too.
INSTANTIATE_TEST_SUITE_P(Paths, SessionTest, ::testing::Values(kLocal, kRemote), pathName);

}  // namespace
}  // namespace svtest
