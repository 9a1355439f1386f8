// A session and a simulated server on a loopback address, connected through
// connectRemote: 127.0.0.1 is a local server (shared memory), any other
// loopback address a remote one (UDP).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace svtest {

inline svapi::SVApi::ServerInfo serverInfo(std::uint32_t address, std::uint16_t port) {
    svapi::SVApi::ServerInfo info{};
    const std::string text = common::addressToString(address);
    std::memcpy(info.address, text.c_str(), text.size());
    info.port = port;
    return info;
}

inline constexpr std::uint32_t kLocal = 0x7F000001;   // shared memory
inline constexpr std::uint32_t kRemote = 0x7F000002;  // UDP

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SessionTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        SimServer::Options options;
        options.address = GetParam();
        server = std::make_unique<SimServer>(options);
        ASSERT_TRUE(server->listening());
        session = std::make_unique<svapi::SVApi>("session test");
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
};

inline std::string pathName(const ::testing::TestParamInfo<std::uint32_t>& info) {
    return info.param == kLocal ? "SharedMemory" : "Udp";
}

}  // namespace svtest
