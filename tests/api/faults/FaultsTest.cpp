// A server process that dies (SIGKILL) while it streams, while a request
// waits for its reply and while a calibration runs; and one that stops
// (SIGSTOP) and leaves the session to be disconnected and destroyed from
// another thread. The session reports ConnectionLost, releases every waiting
// caller with its documented result, and connects again afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ChildServer.h"
#include "support/Bounds.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

// Upper limit for each step that has to end by itself: noticing the loss, releasing a waiting
// caller, disconnecting and destroying.
constexpr milliseconds kBound{3000};

// The parameter is the address the servers listen on, so each test runs once per path and recovers
// over the same path it lost.
class Faults : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        session = std::make_unique<SVApi>("faults");
        session->registerDeviceEventListener(&lostCounter);
    }
    void TearDown() override {
        // The session is null here when a test stopped between destroying it on another thread and
        // making the new one.
        if (session) {
            session->registerDeviceEventListener(nullptr);
            const auto took = timed("destroying the session", kBound, [&] { session.reset(); });
            EXPECT_LT(took, kBound);
        }
    }

    SVApi::ReturnConnect connectTo(const ChildServer& child) {
        return session->connectRemote(serverInfo(child.address(), child.port()));
    }

    // ConnectionLost reported once, the session disconnected by itself.
    void expectLost(const std::string& what) {
        // The counter is never reset, so this holds for one loss per test; a second report seen
        // here would fail the check.
        EXPECT_TRUE(eventually([&] { return lostCounter.lost.load() == 1; }, kBound)) << what;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); }, kBound)) << what;
        // Preset to another event, so that a call that leaves it untouched fails the check below.
        SVApi::DeviceEvent event = SVApi::ScreenChanged;
        // A timeout of 0 means the event must already be queued. The closing result still delivers
        // it: NextDataClosed comes together with ConnectionLost.
        EXPECT_EQ(session->getNextDeviceEvent(event, 0), SVApi::NextDataClosed) << what;
        EXPECT_EQ(event, SVApi::ConnectionLost) << what;
    }

    // The same session works with a server that stays.
    void expectRecovery(const std::string& what) {
        SimServer::Options options;
        options.address = GetParam();
        SimServer good(options);
        ASSERT_EQ(session->connectRemote(serverInfo(good.address(), good.port())), SVApi::ConnectSuccess)
            << what;
        svapi::SVGazeSample sample{};
        // Sends the sample again on each try and reads for up to 20 ms, until stamp 424242 itself
        // comes out; any other sample is passed over.
        EXPECT_TRUE(eventually([&] {
            good.sendGazeSample(makeGazeSample(424242));
            session->getNextGazeSample(sample, 20);
            return sample.stamp == 424242;
        })) << what;
        // Disconnects while the server still lives; it ends with this scope, and its end must not
        // look like another lost connection.
        timed(what + ": disconnect", kBound, [&] { session->disconnect(); });
    }

    // Members are destroyed in reverse order, so lostCounter would go before the session that
    // reports to it. TearDown therefore removes the listener and resets the session first.
    std::unique_ptr<SVApi> session;
    LostCounter lostCounter;
};

TEST_P(Faults, ServerKilledWhileStreaming) {
    ChildServer child(ChildMode::Answer, GetParam());
    ASSERT_TRUE(child.running());
    ASSERT_EQ(connectTo(child), SVApi::ConnectSuccess);
    ASSERT_TRUE(child.waitForStreaming());
    svapi::SVGazeSample sample{};
    ASSERT_TRUE(eventually([&] { return session->getNextGazeSample(sample, 50) == SVApi::NextDataNew; }));
    EXPECT_GT(sample.stamp, 0);

    // A poller waits for the next sample when the server dies.
    std::atomic<int> polled{-1};
    std::thread poller([&] {
        svapi::SVGazeSample next{};
        // A wait of 5000 ms is longer than kBound (3000 ms): a call that begins waiting at the
        // kill meets the bound only if the loss itself ends it, not its timeout.
        for (int i = 0; i < 2000; ++i) {
            const auto result = session->getNextGazeSample(next, 5000);
            if (result == SVApi::NextDataClosed) {
                polled = result;
                return;
            }
        }
    });
    child.kill();
    expectLost("killed while streaming");
    // Checked before the join, which has no time limit of its own.
    EXPECT_TRUE(eventually([&] { return polled.load() == SVApi::NextDataClosed; }, kBound));
    poller.join();
    expectRecovery("killed while streaming");
}

TEST_P(Faults, ServerKilledDuringARequest) {
    // A silent server leaves the request unanswered, so only the loss of the connection can
    // release the caller.
    ChildServer child(ChildMode::Silent, GetParam());
    ASSERT_TRUE(child.running());
    ASSERT_EQ(connectTo(child), SVApi::ConnectSuccess);
    std::atomic<int> result{-1};
    std::thread caller([&] { result = session->requestTracking(2); });
    // The kill must come after the request has reached the server; otherwise the test could pass
    // without a reply being awaited.
    ASSERT_TRUE(child.waitForRequest(static_cast<std::uint8_t>(common::RequestKind::RequestTracking)));
    child.kill();
    EXPECT_TRUE(eventually([&] { return result.load() != -1; }, kBound)) << "the caller still waits";
    caller.join();
    EXPECT_EQ(result.load(), SVApi::StartNotConnected);
    expectLost("killed during a request");
    expectRecovery("killed during a request");
}

TEST_P(Faults, ServerKilledDuringACalibration) {
    ChildServer child(ChildMode::Answer, GetParam());
    ASSERT_TRUE(child.running());
    ASSERT_EQ(connectTo(child), SVApi::ConnectSuccess);
    std::atomic<int> result{-1};
    // The child never ends a calibration, so this call stays blocked until the kill.
    std::thread caller([&] { result = session->calibrate(6); });
    ASSERT_TRUE(child.waitForRequest(static_cast<std::uint8_t>(common::RequestKind::Calibrate)));
    // Returns once the first calibration waits for its end.
    ASSERT_EQ(session->calibrate(7), SVApi::CalibrationBusy);
    child.kill();
    EXPECT_TRUE(eventually([&] { return result.load() != -1; }, kBound)) << "the caller still waits";
    caller.join();
    EXPECT_EQ(result.load(), SVApi::CalibrationFailure);
    expectLost("killed during a calibration");
    expectRecovery("killed during a calibration");
}

TEST_P(Faults, StoppedServerDisconnectedAndDestroyedFromAnotherThread) {
    ChildServer child(ChildMode::Answer, GetParam());
    ASSERT_TRUE(child.running());
    ASSERT_EQ(connectTo(child), SVApi::ConnectSuccess);
    ASSERT_TRUE(child.waitForStreaming());
    // A stopped process keeps its connection open, so nothing tells the session that the server
    // hangs. That is why no ConnectionLost is expected below.
    child.stop();
    // A request now waits for a reply that cannot come.
    std::atomic<int> result{-1};
    std::thread caller([&] { result = session->requestTracking(3); });
    // The stopped child cannot report the request through its pipe, so a pause takes the place of
    // waitForRequest.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(result.load(), -1);
    std::atomic<long long> disconnectMs{-1};
    std::atomic<long long> destroyMs{-1};
    // The order matters: disconnect releases the caller, the join makes sure it has left the
    // session, and only then is the session destroyed.
    std::thread other([&] {
        const auto start = Clock::now();
        session->disconnect();
        disconnectMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        caller.join();
        session->registerDeviceEventListener(nullptr);
        const auto destroyStart = Clock::now();
        session.reset();
        destroyMs = std::chrono::duration_cast<milliseconds>(Clock::now() - destroyStart).count();
    });
    {
        // Covers the join, which would otherwise block forever if disconnect or destruction hung.
        Watchdog watchdog("disconnect and destruction with a stopped server", seconds(20));
        other.join();
    }
    // Still -1 if the thread never stored a time.
    EXPECT_GE(disconnectMs.load(), 0);
    EXPECT_LT(disconnectMs.load(), kBound.count());
    EXPECT_LT(destroyMs.load(), kBound.count());
    EXPECT_EQ(result.load(), SVApi::StartNotConnected);
    EXPECT_EQ(lostCounter.lost.load(), 0) << "a disconnect of our own is no lost connection";
    RecordProperty("disconnectMs", static_cast<int>(disconnectMs.load()));
    RecordProperty("destroyMs", static_cast<int>(destroyMs.load()));
    child.resume();
    child.kill();

    // The new session gets no listener, so lostCounter keeps the old session's count.
    session = std::make_unique<SVApi>("faults, after a stopped server");
    expectRecovery("stopped server");
}

// Unlike the test above, no request is pending and disconnect is not called first: the destructor
// alone has to end a connection whose server no longer reacts.
TEST_P(Faults, StoppedServerDestroyedWhileIdle) {
    ChildServer child(ChildMode::Answer, GetParam());
    ASSERT_TRUE(child.running());
    ASSERT_EQ(connectTo(child), SVApi::ConnectSuccess);
    ASSERT_TRUE(child.waitForStreaming());
    child.stop();
    session->registerDeviceEventListener(nullptr);
    std::atomic<long long> destroyMs{-1};
    std::thread other([&] {
        const auto start = Clock::now();
        session.reset();
        destroyMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    });
    {
        Watchdog watchdog("destruction with a stopped server", seconds(20));
        other.join();
    }
    EXPECT_GE(destroyMs.load(), 0);
    EXPECT_LT(destroyMs.load(), kBound.count());
    RecordProperty("destroyMs", static_cast<int>(destroyMs.load()));
    // SIGKILL also ends a stopped process, so no resume is needed first.
    child.kill();
    session = std::make_unique<SVApi>("faults, after a stopped server");
    expectRecovery("stopped server, idle");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Faults, ::testing::Values(kLocal, kRemote), pathName);

}  // namespace
}  // namespace svtest

int main(int argc, char** argv) {
    // Five arguments: program, flag, mode, address and the number of the pipe's descriptor. This
    // comes before the test framework starts, since a child that ran the tests would start
    // children of its own.
    if (argc == 5 && std::strcmp(argv[1], "--server-child") == 0) {
        svtest::ChildServer::runChild(argv[2], argv[3], std::atoi(argv[4]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
