// A session and a simulated server on a loopback address, connected through
// connectRemote: 127.0.0.1 is a local server (shared memory), any other
// loopback address a remote one (UDP).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"

namespace svtest {

// Counts the ConnectionLost events it has been told of.
struct LostCounter : svapi::SVApi::SVDeviceEventCallback {
    std::atomic<int> lost{0};
    void onDeviceEvent(svapi::SVApi::DeviceEvent event) override {
        if (event == svapi::SVApi::ConnectionLost) {
            ++lost;
        }
    }
};

// A calibration (with calibrationValue) or a validation into values, its
// result as an int: one call for the tests that run either.
inline int runProcedure(svapi::SVApi& session, bool validation,
                        svapi::SVApi::SVValidationResult& values, int calibrationValue) {
    return validation ? static_cast<int>(session.validate(values))
                      : static_cast<int>(session.calibrate(calibrationValue));
}

class SessionTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    // The session's client name is what the server sees in the connect request.
    explicit SessionTest(std::string clientName = "session test") : clientName_(std::move(clientName)) {}

    void SetUp() override {
        SimServer::Options options;
        options.address = GetParam();
        server = std::make_unique<SimServer>(options);
        ASSERT_TRUE(server->listening());
        session = std::make_unique<svapi::SVApi>(clientName_.c_str());
    }

    svapi::SVApi::ReturnConnect connect() {
        return session->connectRemote(serverInfo(server->address(), server->port()));
    }

    void connectOrFail() { ASSERT_EQ(connect(), svapi::SVApi::ConnectSuccess); }

    // The newest sample the session received, polled until its stamp shows.
    bool pollUntilStamp(std::int64_t stamp, svapi::SVGazeSample& sample) {
        return eventually([&] {
            session->getNextGazeSample(sample, 10);
            return sample.stamp == stamp;
        });
    }

    std::unique_ptr<SimServer> server;
    std::unique_ptr<svapi::SVApi> session;

private:
    std::string clientName_;
};

}  // namespace svtest
