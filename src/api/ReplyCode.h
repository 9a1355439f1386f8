// The codes 0 to 10 that the server answers a request with. The protocol
// layer leaves their meaning to the requests: each request maps the ones it
// knows to its own result, and any other code is a server that breaks the
// protocol.
#pragma once

#include <cstdint>

#include "protocol/ServerMessage.h"

namespace svapi {
namespace impl {

enum ReplyCode : std::int32_t {
    kReplyOk = 0,
    kReplyFailure = 1,
    kReplyRefused = 2,
    kReplyNotConnected = 3,
    kReplyRefusedA = 4,
    kReplyRefusedB = 5,
    kReplyRefusedC = 6,
    kReplyProcedureRefusedA = 7,
    kReplyValidationRefusedB = 8,
    kReplyCalibrationRefusedB = 9,
    kReplyProcedureBusy = 10,
};

// The reply's code as a number: a server may send any.
inline std::int32_t replyCode(const common::ServerMessage& reply) {
    return static_cast<std::int32_t>(reply.code);
}

}  // namespace impl
}  // namespace svapi
