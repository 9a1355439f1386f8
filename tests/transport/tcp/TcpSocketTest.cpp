/*
 * Exercises the socket wrapper on loopback connections: results and recorded error codes of the
 * basic calls, then waiting for events, then a connection probe. The wrapper reports Winsock error
 * numbers, and a successful call records 0. For events, a test first selects what it wants to hear
 * about and then waits; a wake from another thread ends the wait as Closed. Broken calling rules
 * end the process with code 1, so those are run as death tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TcpTestSupport.h"
#include "platform/Sockets.h"
#include "transport/TcpSocket.h"

namespace {

using namespace std::chrono_literals;
using common::TcpSocket;
using tcptest::Bytes;
using tcptest::kLoopback;

// No second thread is needed here: the system completes a loopback connect while the connection is
// still queued at the listener, and accept() collects it afterwards.
struct ConnectedPair {
    tcptest::Listener listener;
    TcpSocket client;
    std::optional<TcpSocket> server;
    ConnectedPair() {
        EXPECT_TRUE(client.create());
        EXPECT_TRUE(client.connect({kLoopback, listener.port}));
        server = listener.accept();
        EXPECT_TRUE(server.has_value());
    }
};

// A range check would not do: 10050 and 10052 count as lost, but 10051 between them does not.
TEST(ConnectionLostError, ExactlyTheSixCodes) {
    for (int code : {10050, 10052, 10053, 10054, 10060, 10064}) {
        EXPECT_TRUE(common::isConnectionLostError(code)) << code;
    }
    for (int code : {0, 10004, 10035, 10051, 10055, 10056, 10057, 10058, 10059, 10061, 10065}) {
        EXPECT_FALSE(common::isConnectionLostError(code)) << code;
    }
}

TEST(TcpSocket, ConnectAndAcceptRecordPeersAndSuccess) {
    ConnectedPair pair;
    EXPECT_EQ(pair.client.lastError(), 0);
    EXPECT_EQ(pair.client.peer(), (common::ServerEndpoint{kLoopback, pair.listener.port}));
    EXPECT_EQ(pair.server->lastError(), 0);
    EXPECT_EQ(pair.server->peer().address, kLoopback);
    // The client's port is chosen by the system, so all that can be checked is that one was
    // recorded.
    EXPECT_NE(pair.server->peer().port, 0);
    EXPECT_EQ(pair.listener.socket.lastError(), 0);
}

TEST(TcpSocket, RefusedConnectRecordsTheWinsockCode) {
    TcpSocket socket;
    ASSERT_TRUE(socket.create());
    EXPECT_FALSE(socket.connect({kLoopback, tcptest::freePort()}));
    EXPECT_EQ(socket.lastError(), platform::WSAECONNREFUSED);
    socket.close();
}

TEST(TcpSocket, EmptySendMakesNoCallAndRecordsSuccess) {
    ConnectedPair pair;
    // This overload records an error for -1, whereas the one taking a byte vector ends the
    // process.
    pair.client.receive(nullptr, -1);  // a failure, so that success must be recorded anew
    ASSERT_NE(pair.client.lastError(), 0);
    const auto calls = platform::sendCallsOnThisThread();
    EXPECT_EQ(pair.client.send({}), 0);
    EXPECT_EQ(platform::sendCallsOnThisThread(), calls);
    EXPECT_EQ(pair.client.lastError(), 0);
}

TEST(TcpSocket, LargeSendGoesInChunksOfAtMostOneMebibyte) {
    ConnectedPair pair;
    Bytes data(2500000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The value depends on the position (index 9 gives 279, stored as 23), so shifted or
        // missing bytes show up in the comparison.
        data[i] = static_cast<std::uint8_t>(i * 31);
    }
    // The data may exceed what the socket buffers hold, so someone must read while send() is still
    // running.
    auto reader = std::async(std::launch::async, [&] {
        return tcptest::readExactly(pair.server->handle(), data.size(), 10000);
    });
    const auto calls = platform::sendCallsOnThisThread();
    EXPECT_EQ(pair.client.send(data), 2500000);
    // Three is the minimum, not the exact count, since the system may accept less than a whole
    // chunk in one call.
    EXPECT_GE(platform::sendCallsOnThisThread() - calls, 3u) << "1,048,576 + 1,048,576 + 402,848";
    EXPECT_EQ(reader.get(), data);
}

TEST(TcpSocket, ReceiveCountsAndTheEndOfStream) {
    ConnectedPair pair;
    ASSERT_TRUE(tcptest::writeAll(pair.server->handle(), {1, 2, 3}));
    Bytes buffer(3);
    ASSERT_TRUE(tcptest::readable(pair.client.handle(), 5000));
    EXPECT_EQ(pair.client.receive(buffer, 3), 3) << "maxBytes equal to the length is accepted";
    EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
    ::shutdown(pair.server->handle(), SHUT_WR);
    // An orderly end is 0 bytes with no error; a failed receive gives nullopt instead.
    EXPECT_EQ(pair.client.receive(buffer, 3), 0) << "the peer closed its side";
    EXPECT_EQ(pair.client.lastError(), 0);
}

// None of these sockets has been created, so the arguments themselves must be what is refused. A
// maxBytes of 4 exceeds the 3-byte buffer, while 3 would be accepted.
TEST(TcpSocketDeathTest, ReceiveIntoAShortBufferOrABadShutdownIsABrokenRule) {
    EXPECT_EXIT(
        {
            TcpSocket socket;
            Bytes buffer(3);
            socket.receive(buffer, 4);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            TcpSocket socket;
            Bytes buffer(3);
            socket.receive(buffer, -1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            TcpSocket socket;
            socket.shutdown(3);
        },
        ::testing::ExitedWithCode(1), "");
}

// isValid() says that a handle was assigned, not that it is still open, so it cannot be used to
// find out whether close() was called.
TEST(TcpSocket, CloseKeepsTheHandleValue) {
    TcpSocket socket;
    EXPECT_FALSE(socket.isValid());
    ASSERT_TRUE(socket.create());
    const auto handle = socket.handle();
    EXPECT_TRUE(socket.close());
    EXPECT_TRUE(socket.isValid());
    EXPECT_EQ(socket.handle(), handle);
}

TEST(TcpSocket, UnknownOptionFailsWithoutASocketCall) {
    TcpSocket socket;
    ASSERT_TRUE(socket.create());
    // A marker value: finding it again after the failure shows that no other error code was
    // recorded.
    platform::WSASetLastError(4242);
    EXPECT_FALSE(socket.setOption(2, 1));
    EXPECT_EQ(socket.lastError(), 4242);
    EXPECT_TRUE(socket.setOption(TcpSocket::NonBlocking, 1));
    EXPECT_TRUE(socket.setOption(TcpSocket::NonBlocking, 0));
    socket.close();
}

TEST(TcpSocketEvents, WakeEndsEveryLaterWaitWithClosed) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client.selectEvents(TcpSocket::Read));
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        pair.client.wake();
    });
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Closed);
    waker.join();
    // The wake is not used up by the wait it ends, so a thread that comes back later cannot block
    // again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Closed);
    }
    // wake() can also be called through a const reference.
    const TcpSocket& constClient = pair.client;
    EXPECT_TRUE(constClient.wake());
}

TEST(TcpSocketEvents, ReadableForDataAndClosedForTheOrderlyEnd) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client.selectEvents(TcpSocket::All));
    // Selecting All includes Write, and a connected socket is writable at once. This event has to
    // be taken first, or it would come in place of Readable.
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Writable) << "once after the selection";
    ASSERT_TRUE(tcptest::writeAll(pair.server->handle(), {7, 7}));
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Readable);
    Bytes buffer(16);
    EXPECT_EQ(pair.client.receive(buffer, 16), 2);
    ::shutdown(pair.server->handle(), SHUT_WR);
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Closed);
    EXPECT_EQ(pair.client.lastError(), 0);
}

TEST(TcpSocketEvents, AResetIsAnErrorWithItsCode) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client.selectEvents(TcpSocket::Read));
    // Makes the following close() send a reset instead of an orderly end, so the client sees Error
    // and not Closed.
    tcptest::resetOnClose(pair.server->handle());
    pair.server->close();
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Error);
    Bytes buffer(4);
    EXPECT_EQ(pair.client.receive(buffer, 4), std::nullopt) << "the receive reports it too";
    EXPECT_EQ(pair.client.lastError(), platform::WSAECONNRESET);
}

TEST(TcpSocketEvents, WritableIsReportedOnceAfterTheSelection) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.client.selectEvents(TcpSocket::Write));
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Writable);
    // The socket stays writable but is not reported again, so the second wait would never return
    // without this wake.
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        pair.client.wake();
    });
    EXPECT_EQ(pair.client.waitForEvent(), TcpSocket::Event::Closed) << "no second Writable";
    waker.join();
}

// On a listening socket, Read stands for a connection waiting to be accepted.
TEST(TcpSocketEvents, ListenerIsReadableWhenAConnectionWaits) {
    tcptest::Listener listener;
    ASSERT_TRUE(listener.socket.selectEvents(TcpSocket::Read));
    TcpSocket client;
    ASSERT_TRUE(client.create());
    ASSERT_TRUE(client.connect({kLoopback, listener.port}));
    EXPECT_EQ(listener.socket.waitForEvent(), TcpSocket::Event::Readable);
    auto accepted = listener.socket.accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->lastError(), 0);
    EXPECT_EQ(accepted->peer().address, kLoopback);
    client.close();
    accepted->close();
}

TEST(TcpSocketEvents, WaitWithoutSelectionIsAnErrorNotACrash) {
    TcpSocket socket;
    ASSERT_TRUE(socket.create());
    EXPECT_EQ(socket.waitForEvent(), TcpSocket::Event::Error);
    EXPECT_NE(socket.lastError(), 0);
    // Built by hand with a socket but without the event that selectEvents() sets up, to show that
    // waking it does no harm.
    auto impl = std::make_unique<TcpSocket::Impl>();
    impl->socket = socket.handle();
    TcpSocket::wake(*impl);  // no wake event: logged, nothing else
    socket.close();
}

// Unlike a missing event, a missing socket is a broken rule and ends the process.
TEST(TcpSocketDeathTest, WakeOfAnImplWithoutSocketIsABrokenRule) {
    EXPECT_EXIT(
        {
            TcpSocket::Impl impl;
            TcpSocket::wake(impl);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ProbeConnect, TrueForAListenerFalseForAClosedPort) {
    tcptest::Listener listener;
    EXPECT_TRUE(common::probeConnect(kLoopback, listener.port, 2000));
    EXPECT_FALSE(common::probeConnect(kLoopback, tcptest::freePort(), 2000));
    // A negative timeout fails even though the listener is there.
    EXPECT_FALSE(common::probeConnect(kLoopback, listener.port, -1));
}

}  // namespace
