/*
 * Drives TcpStream over real loopback connections and checks the state it reports after connects,
 * half-closes, resets, time-outs and misuse. Several tests start from a connected pair, in which
 * the client is the stream under test and the server plays the peer. Where a receive should find
 * data or an end, the test first polls the raw handle for up to 5 s, so that a lost event fails
 * the test instead of blocking it. Calls in a wrong state end the process and therefore run in
 * death tests.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "TcpTestSupport.h"
#include "transport/TcpStream.h"

namespace {

using namespace std::chrono_literals;
using common::TcpStream;
using tcptest::Bytes;
using tcptest::kLoopback;
using State = TcpStream::State;
using Result = TcpStream::ReceiveResult;

struct StreamPair {
    tcptest::Listener listener;
    TcpStream client;
    std::unique_ptr<TcpStream> server;
    // One thread can connect first and accept afterwards, because the system completes the
    // handshake for a listening socket before anyone accepts.
    StreamPair() {
        EXPECT_TRUE(client.connect(kLoopback, listener.port));
        server = listener.acceptStream();
        EXPECT_NE(server, nullptr);
    }
};

TEST(TcpStream, ConnectsAndCarriesBytesBothWays) {
    StreamPair pair;
    EXPECT_EQ(pair.client.state(), State::Connected);
    EXPECT_EQ(pair.server->state(), State::Connected);
    EXPECT_EQ(pair.client.peerAddress(), kLoopback);
    EXPECT_EQ(pair.client.peerPort(), pair.listener.port);
    ASSERT_TRUE(pair.client.send({1, 2, 3}));
    Bytes buffer;
    ASSERT_TRUE(tcptest::readable(pair.server->handle(), 5000));
    EXPECT_EQ(pair.server->receive(buffer, 1024), Result::Data);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
}

TEST(TcpStream, PeerCloseShutsTheReceivingDirectionAndSendingStillWorks) {
    StreamPair pair;
    pair.server->shutdownSend();
    // Filled beforehand, so that the empty buffer below proves that the receive cleared it.
    Bytes buffer{9, 9};
    ASSERT_TRUE(tcptest::readable(pair.client.handle(), 5000));
    EXPECT_EQ(pair.client.receive(buffer, 1024), Result::Closed);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(pair.client.state(), State::ReceiveShut);
    EXPECT_FALSE(pair.client.isConnected());
    EXPECT_TRUE(pair.client.send({4}));
    EXPECT_EQ(tcptest::readSome(pair.server->handle()), (Bytes{4}));

    pair.client.shutdownSend();
    EXPECT_EQ(pair.client.state(), State::SendShut);
    // Shutting the receiving direction led to ReceiveShut above; from SendShut the same step must
    // change nothing.
    pair.client.shutdown(common::Receive);
    EXPECT_EQ(pair.client.state(), State::SendShut) << "no way back from SendShut";
}

TEST(TcpStream, SendAfterTheSendingDirectionIsShutSendsNothing) {
    StreamPair pair;
    pair.client.shutdownSend();
    // Comparing the count before and after tells a refusal by the stream itself from an error
    // returned by the system.
    const auto calls = platform::sendCallsOnThisThread();
    EXPECT_FALSE(pair.client.send({1}));
    EXPECT_EQ(platform::sendCallsOnThisThread(), calls);
    EXPECT_TRUE(tcptest::seesEndOfStream(pair.server->handle()));
}

TEST(TcpStream, AResetShutsBothDirectionsAndReportsClosed) {
    StreamPair pair;
    // A linger time of zero makes the close drop the connection with a reset instead of an orderly
    // end.
    tcptest::resetOnClose(pair.server->handle());
    ::close(pair.server->handle());  // the stream's own close would shut down first
    Bytes buffer;
    ASSERT_TRUE(tcptest::readable(pair.client.handle(), 5000));
    EXPECT_EQ(pair.client.receive(buffer, 1024), Result::Closed);
    EXPECT_EQ(pair.client.state(), State::SendShut);
    pair.server.reset();  // its handle is closed already: the stream's calls on it fail quietly
}

TEST(TcpStream, OtherReceiveErrorsLeaveTheStateAlone) {
    StreamPair pair;
    // 20,000 microseconds, so the receive gives up after 20 ms. The peer sends nothing, and the
    // time-out arrives as EAGAIN, which maps to WSAEWOULDBLOCK.
    timeval shortWait{0, 20000};
    ASSERT_EQ(::setsockopt(pair.client.handle(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof(shortWait)), 0);
    Bytes buffer{1};
    EXPECT_EQ(pair.client.receive(buffer, 1024), Result::Error);
    EXPECT_EQ(pair.client.lastError(), platform::WSAEWOULDBLOCK);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(pair.client.state(), State::Connected);
}

TEST(TcpStream, AFailedConnectMayBeRetriedOnTheSameStream) {
    // Nothing listens on the released port, so the first connect is refused; the listener then
    // takes the same number for the retry.
    const std::uint16_t port = tcptest::freePort();
    TcpStream stream;
    EXPECT_FALSE(stream.connect(kLoopback, port));
    EXPECT_EQ(stream.lastError(), platform::WSAECONNREFUSED);
    EXPECT_EQ(stream.state(), State::NotConnected);
    tcptest::Listener listener(port);
    EXPECT_TRUE(stream.connect(kLoopback, port));
    EXPECT_EQ(stream.state(), State::Connected);
}

TEST(TcpStream, DestroyingANeverConnectedStreamIsQuiet) {
    { TcpStream stream; }
    TcpStream stream;
    stream.shutdownSend();
    EXPECT_EQ(stream.state(), State::SendShut);
}

// Each block runs in a child process that must exit with code 1; the empty pattern accepts any
// error output. The first connects a stream that is already connected, the other two use one that
// never was.
TEST(TcpStreamDeathTest, WrongStateCallsAreBrokenRules) {
    EXPECT_EXIT(
        {
            StreamPair pair;
            pair.client.connect(kLoopback, pair.listener.port);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            TcpStream stream;
            Bytes buffer;
            stream.receive(buffer, 16);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            TcpStream stream;
            stream.send({1});
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
