// The ConnectionLost of a connection the server ended against an application
// that connects again at once, with a third thread contending for the
// session: the event is reported before the new connection is up, never to
// it, and the old connection's teardown leaves the new one alone.
#include "ending/EndingFixture.h"
#include "session/SessionFixture.h"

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
        for (int round = 0; round < 15; ++round) {
            counter.newConnectionUp = false;
            connectOrFail();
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
            EXPECT_NE(session->getNextDeviceEvent(event, 30), SVApi::NextDataNew)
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
}

}  // namespace
}  // namespace svtest
