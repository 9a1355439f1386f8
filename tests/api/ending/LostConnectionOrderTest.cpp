// The ConnectionLost of a connection the server ended against an application
// that connects again at once, with a third thread contending for the
// session and a gaze-sample listener that keeps the old data thread busy (so
// the old connection's teardown is slow): the event is reported before the
// new connection is up, never to it, and the old connection's teardown
// leaves the new one alone.
#include "EndingFixture.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

struct LostCounter : SVApi::SVDeviceEventCallback {
    std::atomic<bool> newConnectionUp{false};
    std::atomic<int> lost{0};
    std::atomic<int> lostWhileNewUp{0};
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event == SVApi::ConnectionLost) {
            ++lost;
            if (newConnectionUp.load()) {
                ++lostWhileNewUp;
            }
        }
    }
};

// Takes its time over each sample.
struct SlowSamples : SVApi::SVGazeSampleCallback {
    std::atomic<int> calls{0};
    void onGazeSample(const svapi::SVGazeSample&) override {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
};

TEST_P(SessionTest, AReconnectNeverReceivesTheOldConnectionsLoss) {
    struct Case {
        const char* what;
        bool disconnectFirst;  // the application disconnects as soon as the server closes
    };
    const Case cases[] = {
        {"reconnect once the loss shows", false},
        {"disconnect and reconnect at once", true},
    };
    LostCounter counter;
    session->registerDeviceEventListener(&counter);
    SlowSamples slow;
    session->registerGazeSampleListener(&slow);
    std::atomic<bool> contend{true};
    std::thread contender([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        SVApi::DeviceConfig config{};
        while (contend.load() && std::chrono::steady_clock::now() < end) {
            session->isConnected();
            session->getDeviceConfig(config);
        }
    });
    for (const Case& c : cases) {
        for (int round = 0; round < 10; ++round) {
            counter.newConnectionUp = false;
            connectOrFail();
            const int calls = slow.calls.load();
            ASSERT_TRUE(server->sendGazeSample(makeGazeSample(round + 1)));
            ASSERT_TRUE(eventually([&] { return slow.calls.load() > calls; })) << c.what;
            server->closeClient();
            if (c.disconnectFirst) {
                session->disconnect();
            } else {
                ASSERT_TRUE(eventually([&] { return !session->isConnected(); })) << c.what;
            }
            ASSERT_EQ(connect(), SVApi::ConnectSuccess) << c.what << " round " << round;
            counter.newConnectionUp = true;

            // An event stored before the connect completed may still be handed
            // out once; nothing comes after it.
            SVApi::DeviceEvent event{};
            session->getNextDeviceEvent(event, 0);
            event = SVApi::ScreenChanged;
            EXPECT_NE(session->getNextDeviceEvent(event, 80), SVApi::NextDataNew)
                << c.what << " round " << round << " event " << event;
            EXPECT_TRUE(session->isConnected()) << c.what << " round " << round;
            EXPECT_EQ(counter.lostWhileNewUp.load(), 0) << c.what << " round " << round;
            session->disconnect();
        }
    }
    contend = false;
    contender.join();
    EXPECT_GT(counter.lost.load(), 0);
    session->registerDeviceEventListener(nullptr);
    session->registerGazeSampleListener(nullptr);
}

}  // namespace
}  // namespace svtest
