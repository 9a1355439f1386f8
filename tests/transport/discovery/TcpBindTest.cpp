// TcpSocket::bind binds to every address, so it is tried in the private
// network namespace of this suite only.
#include <gtest/gtest.h>

#include "support/PrivateNetwork.h"
#include "transport/TcpSocket.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;

using TcpBind = svtest::PrivateNetworkTest;

TEST_F(TcpBind, PortZeroStoresLoopbackAndTheChosenPort) {
    common::TcpSocket socket;
    ASSERT_TRUE(socket.create());
    ASSERT_TRUE(socket.bind(0));
    EXPECT_EQ(socket.peer().address, kLoopback);
    // Port 0 leaves the choice to the system, so the test can only ask that the stored port is no
    // longer 0.
    EXPECT_NE(socket.peer().port, 0);
    EXPECT_EQ(socket.lastError(), 0);
    socket.close();
}

TEST_F(TcpBind, AGivenPortIsStoredAsItIsAndServesConnections) {
    common::TcpSocket listener;
    ASSERT_TRUE(listener.create());
    ASSERT_TRUE(listener.setOption(common::TcpSocket::ReuseAddress, 1));
    ASSERT_TRUE(listener.bind(5000));
    EXPECT_EQ(listener.peer(), (common::ServerEndpoint{kLoopback, 5000}));
    ASSERT_TRUE(listener.listen());
    EXPECT_TRUE(common::probeConnect(kLoopback, 5000, 2000));

    common::TcpSocket second;
    ASSERT_TRUE(second.create());
    // The listener is still open and listening here, which is what makes this bind fail. Closing
    // it earlier would free the port.
    EXPECT_FALSE(second.bind(5000)) << "the port is taken";
    EXPECT_NE(second.lastError(), 0);
    second.close();
    listener.close();
}

}  // namespace
