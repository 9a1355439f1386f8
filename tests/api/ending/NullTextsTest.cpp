// Null texts are the empty text, as in the C interface: a null client name is
// the default name, a null procedure path the empty path, and no exception
// leaves the session's members for them.
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

TEST(NullTexts, AreTheEmptyText) {
    SimServer server;
    ASSERT_TRUE(server.listening());
    // Refused at once: the calls return without a procedure to wait for.
    server.setReplyCode(common::RequestKind::Calibrate, 1);
    server.setReplyCode(common::RequestKind::Validate, 1);
    SVApi session(nullptr);
    ASSERT_EQ(session.connectRemote(serverInfo(server.address(), server.port())),
              SVApi::ConnectSuccess);
    const auto connectRequest = server.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(connectRequest && connectRequest->clientName);
    EXPECT_EQ(*connectRequest->clientName, "SVApi C++ Client");

    EXPECT_EQ(session.calibrateCustom(1, 2, nullptr), SVApi::CalibrationFailure);
    const auto calibrate = server.lastRequest(common::RequestKind::Calibrate);
    ASSERT_TRUE(calibrate && calibrate->procedurePath);
    EXPECT_EQ(*calibrate->procedurePath, "");

    SVApi::SVValidationResult result{};
    EXPECT_EQ(session.validateCustom(2, nullptr, result), SVApi::ValidationFailure);
    const auto validate = server.lastRequest(common::RequestKind::Validate);
    ASSERT_TRUE(validate && validate->procedurePath);
    EXPECT_EQ(*validate->procedurePath, "");
    session.disconnect();
}

}  // namespace
}  // namespace svtest
