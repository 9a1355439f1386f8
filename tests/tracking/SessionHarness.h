// A session connected to a simulated server on a loopback address, and the
// small tools the tracking and calibration suites share: bounded waits, a
// call run on a thread of its own, the requests the server decoded, and the
// X server's outputs set through xrandr.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace sessiontest {

using namespace std::chrono_literals;
using common::RequestKind;
using svapi::SVApi;

inline constexpr std::uint32_t kLocal = 0x7F000001;   // shared memory
inline constexpr std::uint32_t kRemote = 0x7F000002;  // UDP

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A shell command against the suite's X server; true when it exited with 0.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A session call that may block, on a thread of its own. release ends the
// call when it is still running after the bound (a disconnect does), so that
// no test waits without limit.
template <typename T>
class Background {
public:
    template <typename F>
    Background(F call, std::function<void()> release)
        : future_(std::async(std::launch::async, std::move(call))), release_(std::move(release)) {}
    ~Background() {
        if (future_.valid() && !doneWithin(10s)) {
            release_();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool doneWithin(std::chrono::milliseconds limit) {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    // The result; a call still running after 10 s is released and fails the test.
    T get() {
        if (!doneWithin(10s)) {
            ADD_FAILURE() << "the call did not return";
            release_();
        }
        return future_.get();
    }

private:
    std::future<T> future_;
    std::function<void()> release_;
};

class Harness {
public:
    explicit Harness(std::uint32_t address = kLocal) {
        svtest::SimServer::Options options;
        options.address = address;
        server = std::make_unique<svtest::SimServer>(options);
        session = std::make_unique<SVApi>("harness");
    }

    SVApi::ReturnConnect connect() {
        SVApi::ServerInfo info{};
        const std::string text = common::addressToString(server->address());
        std::memcpy(info.address, text.c_str(), text.size());
        info.port = server->port();
        return session->connectRemote(info);
    }

    template <typename F>
    auto inBackground(F call) {
        using T = decltype(call());
        return std::make_unique<Background<T>>(std::move(call), [this] { session->disconnect(); });
    }

    std::vector<RequestKind> kinds() const {
        std::vector<RequestKind> out;
        for (const auto& request : server->requests()) {
            out.push_back(request.kind);
        }
        return out;
    }

    // The kinds sent so far, known complete: a last request that asks for
    // nothing (unrequestTracking) has reached the server, so every earlier
    // one would have too.
    std::vector<RequestKind> kindsAfterMarker() {
        const std::size_t before = server->requests().size();
        session->unrequestTracking();
        EXPECT_TRUE(server->waitForRequests(before + 1));
        std::vector<RequestKind> out = kinds();
        EXPECT_EQ(out.back(), RequestKind::UnrequestTracking);
        out.pop_back();
        return out;
    }

    bool sendNotification(common::ServerMessageCode code) {
        return server->sendNotification(common::ServerMessage(code));
    }

    // Every notification sent before has been handled: the device notice
    // sent after them has come out of the session's event slot.
    bool notificationsHandled() {
        if (!sendNotification(common::ServerMessageCode::DeviceEvent)) {
            return false;
        }
        SVApi::DeviceEvent event{};
        return eventually([&] {
            return session->getNextDeviceEvent(event, 50) == SVApi::NextDataNew &&
                   event == SVApi::DeviceNotice;
        });
    }

    std::unique_ptr<svtest::SimServer> server;
    std::unique_ptr<SVApi> session;
};

// Geometry values that survive only an unchanged copy.
inline SVApi::DeviceGeometry oddGeometry() { return SVApi::DeviceGeometry{0.1, -2.5e-7}; }

}  // namespace sessiontest
