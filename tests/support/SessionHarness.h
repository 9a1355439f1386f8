// A session connected to a simulated server on a loopback address, and the
// small tools the tracking and calibration suites share: a call run on a
// thread of its own, the requests the server decoded, and the notifications
// the session has handled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "support/Eventually.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"

namespace svtest {

using namespace std::chrono_literals;
using common::RequestKind;
using svapi::SVApi;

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
        SimServer::Options options;
        options.address = address;
        server = std::make_unique<SimServer>(options);
        session = std::make_unique<SVApi>("harness");
    }

    SVApi::ReturnConnect connect() { return session->connectRemote(serverInfo(server->address(), server->port())); }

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

    std::unique_ptr<SimServer> server;
    std::unique_ptr<SVApi> session;
};

// Geometry values that survive only an unchanged copy.
inline SVApi::DeviceGeometry oddGeometry() { return SVApi::DeviceGeometry{0.1, -2.5e-7}; }

}  // namespace svtest
