// connect() asks this computer alone (127.0.0.1, port 6746) for a server.
// The port is fixed, so these tests run only in the private network namespace
// the suite's wrapper makes.
#include "SimServerTestSupport.h"

namespace svtest {
namespace {

using svapi::SVApi;

class DiscoveryConnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs a private network namespace for the fixed discovery port 6746 "
                            "(the suite runs through scripts/run_in_netns.sh, as root); none could be made";
        }
    }

    static SimServer::Options discoverable() {
        SimServer::Options options;
        options.discoveryPort = 6746;
        return options;
    }
};

TEST_F(DiscoveryConnect, ConnectFindsTheLocalServerAndRunsASession) {
    SimServer server(discoverable());
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.discoveryListening());
    server.setAutoProcedures(true, std::chrono::milliseconds(100));
    ASSERT_TRUE(server.startStreaming(SimServer::Streaming{}));

    SVApi session("discovered");
    ASSERT_EQ(session.connect(), SVApi::ConnectSuccess);
    EXPECT_GE(server.discoveryRequests(), 1);
    EXPECT_EQ(server.connectionsAccepted(), 1);
    const auto request = server.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(request && request->connectionType);
    EXPECT_EQ(*request->connectionType, 0) << "a server on this computer: shared memory";
    EXPECT_EQ(*request->clientName, "discovered");

    svapi::SVGazeSample sample{};
    EXPECT_TRUE(nextSample(session, sample));
    SVApi::SVValidationResult result{};
    EXPECT_EQ(session.validate(result), SVApi::ValidationSuccess);
    EXPECT_DOUBLE_EQ(result.values[0][3], 15.0);
    session.disconnect();
    EXPECT_TRUE(server.waitForClientGone());
}

TEST_F(DiscoveryConnect, WithoutAnAnswerConnectFails) {
    SimServer server;  // listens, but answers no discovery
    ASSERT_TRUE(server.listening());
    SVApi session("nobody answers");
    EXPECT_EQ(session.connect(), SVApi::ConnectFailure);
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(DiscoveryConnect, OnlyOneServerAnswersOnTheFixedPort) {
    SimServer first(discoverable());
    ASSERT_TRUE(first.discoveryListening());
    SimServer second(discoverable());
    EXPECT_TRUE(second.listening());
    EXPECT_FALSE(second.discoveryListening());
    SVApi session("first one");
    ASSERT_EQ(session.connect(), SVApi::ConnectSuccess);
    EXPECT_EQ(first.connectionsAccepted(), 1);
    EXPECT_EQ(second.connectionsAccepted(), 0);
}

// A disconnect from another thread while connect() still searches for the
// server ends that connect, whichever of the two gets the session first once
// the search is over.
TEST_F(DiscoveryConnect, ADisconnectDuringTheSearchEndsTheConnect) {
    SimServer::Options options = discoverable();
    options.discoveryDelay = std::chrono::milliseconds(300);
    SimServer server(options);
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.discoveryListening());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SVApi session("searching");
        std::atomic<int> result{-1};
        std::thread connecting([&] { result = session.connect(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        session.disconnect();
        connecting.join();
        EXPECT_EQ(result.load(), SVApi::ConnectFailure);
        EXPECT_FALSE(session.isConnected());
        // The session itself goes on: the next connect finds the server.
        EXPECT_EQ(session.connect(), SVApi::ConnectSuccess);
        session.disconnect();
    }
}

}  // namespace
}  // namespace svtest
