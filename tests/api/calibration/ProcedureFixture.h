// A session connected to the simulated server (local path), with the server's
// notifications of a calibration or validation at hand.
#pragma once

#include <array>
#include <atomic>
#include <thread>
#include <functional>
#include <map>

#include "support/SessionFixture.h"
#include "support/SessionHarness.h"

namespace svtest {

using Entry = std::array<double, 12>;
using Entries = std::array<Entry, 4>;
using Code = common::ServerMessageCode;
inline const double X = svapi::SVInvalidValue;  // absent

inline common::ServerMessage validationResult(const Entries& entries) {
    common::ServerMessage message(Code::ValidationResult);
    message.validation = common::ValidationPart{};
    message.validation->entries = entries;
    return message;
}

inline common::ServerMessage targetShown(double x, double y) {
    common::ServerMessage message(Code::TargetShown);
    message.targetPosition = common::TargetPositionPart{x, y};
    return message;
}

inline common::ServerMessage targetMoves(double x, double y, std::int64_t microseconds) {
    common::ServerMessage message(Code::TargetMoves);
    message.targetPosition = common::TargetPositionPart{x, y};
    message.targetFlags = common::TargetFlagsPart{true, false};
    message.targetDuration = common::TargetDurationPart{microseconds};
    return message;
}

inline common::ServerMessage targetHidden() {
    common::ServerMessage message(Code::TargetHidden);
    message.targetFlags = common::TargetFlagsPart{false, true};
    return message;
}

inline SVApi::SVValidationResult filledResult(double value) {
    SVApi::SVValidationResult result;
    for (auto& row : result.values) {
        for (double& v : row) {
            v = value;
        }
    }
    return result;
}

inline bool allEqual(const SVApi::SVValidationResult& result, double value) {
    for (const auto& row : result.values) {
        for (double v : row) {
            if (v != value) {
                return false;
            }
        }
    }
    return true;
}

// A device-event listener that holds the notification thread until it is
// released (10 s at most), so that the server's notifications queue up.
struct HeldListener : SVApi::SVDeviceEventCallback {
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    void onDeviceEvent(SVApi::DeviceEvent) override {
        ++calls;
        for (int i = 0; i < 10000 && !released.load(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Device notices that leave the session's notification queue full while the
// first of them is in a HeldListener: one there, 16 queued.
inline constexpr int kNoticesFillingTheQueue = 1 + 16;

class Procedure : public ::testing::Test, protected Harness {
protected:
    void SetUp() override { ASSERT_EQ(connect(), SVApi::ConnectSuccess); }

    // The server answers a request of these kinds (with its scripted reply)
    // and then sends the notification given for the kind.
    void notifyOn(std::map<RequestKind, common::ServerMessage> script) {
        svtest::SimServer* s = server.get();
        server->onRequest([s, script = std::move(script)](const common::RequestMessage& request) {
            const auto found = script.find(request.kind);
            if (found != script.end()) {
                s->sendNotification(found->second);
            }
        });
    }

    void reconnectIfLost() {
        if (eventually([&] { return session->isConnected(); }, 0ms)) {
            return;
        }
        ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    }

    bool requested(RequestKind kind) const { return server->lastRequest(kind).has_value(); }
};

}  // namespace svtest
