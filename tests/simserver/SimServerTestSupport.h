// Helpers of the simulated server's tests: a bounded wait for a session's next
// sample, and a bare client that speaks the command protocol itself, so that
// every notification the server sends can be seen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/Version.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "transport/FramedConnection.h"

namespace svtest {

// The next sample newer than the last one the session handed out, within 50
// polls of 100 ms.
inline bool nextSample(svapi::SVApi& session, svapi::SVGazeSample& sample) {
    for (int i = 0; i < 50; ++i) {
        if (session.getNextGazeSample(sample, 100) == svapi::SVApi::NextDataNew) {
            return true;
        }
    }
    return false;
}

// The client side of the command connection, without a session: requests go
// out as they are built, frames come back decoded.
class BareClient {
public:
    bool connect(const SimServer& server) {
        if (!connection_.connect(server.address(), server.port(), 5000000)) {
            return false;
        }
        if (!send(common::makeConnectRequestUdp(50000, "bare client"))) {
            return false;
        }
        const auto reply = next();
        return reply && reply->code == common::ServerMessageCode::ConnectAccepted;
    }

    bool send(const common::RequestMessage& request) {
        return connection_.send(common::encodeRequest(request));
    }
    bool sendProcedure(common::RequestKind kind) {
        common::RequestMessage request = kind == common::RequestKind::Calibrate
                                             ? common::makeRequest(kind, 0)
                                             : common::makeRequest(kind, std::nullopt);
        request.procedureValue = 112;
        request.procedurePath = std::string();
        return send(request);
    }

    // The next message from the server, or nothing within the time-out.
    std::optional<common::ServerMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto frame = connection_.receive(static_cast<std::int64_t>(timeout.count()) * 10000);
        if (!frame) {
            return std::nullopt;
        }
        return common::decodeServerMessage(*frame, common::protocolVersion());
    }
    std::optional<std::int32_t> nextCode(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto message = next(timeout);
        if (!message) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(message->code);
    }

    void close() { connection_.stop(); }

private:
    common::FramedConnection connection_;
};

}  // namespace svtest
