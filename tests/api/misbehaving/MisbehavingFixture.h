// A session that meets a misbehaving server, on either data path, and then a
// well-behaved one: after every scenario the same session must connect to the
// simulated server and receive a sample, which shows that the misbehaviour
// left nothing broken behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/Bounds.h"
#include "support/RawServer.h"
#include "support/SessionFixture.h"

namespace svtest {

using svapi::SVApi;

// Bounds on calls that meet a misbehaving server: a connect lasts at most the
// 0.5 s attempt plus the handshake wait; a disconnect waits at most two grace
// periods of 0.25 s for a peer that does not close.
inline constexpr milliseconds kConnectBound{3000};
inline constexpr milliseconds kDisconnectBound{3000};
inline constexpr milliseconds kRequestBound{3000};

class Misbehaving : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override { newSession("misbehaving"); }

    void TearDown() override {
        if (session) {
            const auto took = timed("destroying the session", kDisconnectBound, [&] { session.reset(); });
            EXPECT_LT(took, kDisconnectBound);
        }
    }

    void newSession(const char* name) {
        session = std::make_unique<SVApi>(name);
        session->registerDeviceEventListener(&lostCounter);
    }

    std::uint32_t address() const { return GetParam(); }
    bool local() const { return GetParam() == kLocal; }

    SVApi::ReturnConnect connectTo(std::uint32_t address, std::uint16_t port,
                                   const std::string& what) {
        SVApi::ReturnConnect result = SVApi::ConnectFailure;
        lostCounter.lost = 0;
        const auto took = timed(what + ": connect", kConnectBound,
                                [&] { result = session->connectRemote(serverInfo(address, port)); });
        EXPECT_LT(took, kConnectBound) << what;
        return result;
    }

    SVApi::ReturnConnect connectTo(const RawServer& server, const std::string& what) {
        return connectTo(server.address(), server.port(), what);
    }

    void disconnectBounded(const std::string& what) {
        const auto took = timed(what + ": disconnect", kDisconnectBound, [&] { session->disconnect(); });
        EXPECT_LT(took, kDisconnectBound) << what;
        EXPECT_FALSE(session->isConnected()) << what;
    }

    // The connection counts as lost: the session disconnected on its own and
    // reported ConnectionLost once, to the listener and in the closed slot.
    void expectConnectionLost(const std::string& what) {
        EXPECT_TRUE(eventually([&] { return lostCounter.lost.load() >= 1; })) << what;
        EXPECT_EQ(lostCounter.lost.load(), 1) << what;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << what;
        SVApi::DeviceEvent event = SVApi::ScreenChanged;
        EXPECT_EQ(session->getNextDeviceEvent(event, 0), SVApi::NextDataClosed) << what;
        EXPECT_EQ(event, SVApi::ConnectionLost) << what;
    }

    // The same session connects to a well-behaved server on the same path and
    // receives a sample; then it disconnects.
    void expectRecovery(const std::string& what) {
        SCOPED_TRACE(what);
        if (session->isConnected()) {
            disconnectBounded(what);
        }
        SimServer::Options options;
        options.address = address();
        SimServer good(options);
        ASSERT_TRUE(good.listening());
        ASSERT_EQ(connectTo(good.address(), good.port(), what + ", then a good server"),
                  SVApi::ConnectSuccess);
        const std::int64_t stamp = ++recoveryStamp_ * 1000;
        svapi::SVGazeSample sample{};
        EXPECT_TRUE(eventually([&] {
            good.sendGazeSample(makeGazeSample(stamp));
            session->getNextGazeSample(sample, 20);
            return sample.stamp == stamp;
        })) << what << ": no sample from the good server";
        disconnectBounded(what + ", good server");
    }

    LostCounter lostCounter;  // outlives the session
    std::unique_ptr<SVApi> session;

private:
    std::int64_t recoveryStamp_ = 0;
};

inline std::string pathOf(const ::testing::TestParamInfo<std::uint32_t>& info) {
    return info.param == kLocal ? "SharedMemory" : "Udp";
}

}  // namespace svtest
