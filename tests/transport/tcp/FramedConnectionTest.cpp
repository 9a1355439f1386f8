/*
 * Runs framed connections over real loopback sockets, from connecting and the handshake through
 * sending and receiving to stopping. The handshake goes in three steps: the accepting side sends a
 * hello, the client answers with its own, and the accepting side confirms with another; frames may
 * follow directly. Some tests join two real connections, others put a raw socket in the server's
 * place so that they can send broken, split or missing data. Because connect() blocks until the
 * handshake ends, it runs on a second thread while the test plays or creates the other side. State
 * that a reader thread changes is polled instead of being checked once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TcpTestSupport.h"
#include "transport/FramedConnection.h"

namespace {

using namespace std::chrono_literals;
using common::FramedConnection;
using tcptest::Bytes;
using tcptest::kLoopback;
using State = FramedConnection::State;
using Clock = std::chrono::steady_clock;

// One millisecond is 10,000 ticks, so a tick is 100 ns and 5000 * kMs is five seconds.
constexpr std::int64_t kMs = 10000;  // ticks

// A client connected through the whole handshake to an accepting connection.
struct EstablishedPair {
    tcptest::Listener listener;
    std::unique_ptr<FramedConnection> client = std::make_unique<FramedConnection>();
    std::unique_ptr<FramedConnection> server;
    EstablishedPair() {
        // connect() returns after the handshake, which needs the accepted side to take part, so
        // calling it on this thread would leave nobody to accept.
        auto connecting = std::async(std::launch::async, [this] {
            return client->connect(kLoopback, listener.port, 5000 * kMs);
        });
        auto stream = listener.acceptStream();
        EXPECT_NE(stream, nullptr);
        if (stream) {
            server = std::make_unique<FramedConnection>(std::move(stream));
        }
        EXPECT_TRUE(connecting.get());
        // The client finishing does not prove that the server's state has already changed, so that
        // state is polled.
        EXPECT_TRUE(svtest::eventually([this] { return server && server->state() == State::Established; }));
    }
};

// A client whose peer is a raw socket that writes whatever the test says.
struct RawPeer {
    tcptest::Listener listener;
    FramedConnection client;
    std::future<bool> connected;
    std::optional<common::TcpSocket> peer;
    // The timeout is in ticks; the default of 3000 * kMs is three seconds. The constructor returns
    // once the TCP connection is accepted, with the handshake still open for the test to drive.
    explicit RawPeer(std::int64_t timeout = 3000 * kMs) {
        connected = std::async(std::launch::async,
                               [this, timeout] { return client.connect(kLoopback, listener.port, timeout); });
        peer = listener.accept();
        EXPECT_TRUE(peer.has_value());
    }
    // Needs an accepted peer, as it dereferences the optional.
    int fd() const { return peer->handle(); }
    ~RawPeer() {
        // The future is no longer valid once a test has called get(). Otherwise the pending
        // connect() gets up to ten seconds to finish before the client is stopped under it.
        if (connected.valid()) {
            connected.wait_for(10s);
        }
        client.stop();
        if (peer) {
            peer->close();
        }
    }
};

TEST(FramedConnection, HandshakeAndFramesBothWaysEachInOneSend) {
    EstablishedPair pair;
    ASSERT_EQ(pair.client->state(), State::Established);
    EXPECT_TRUE(pair.client->isAlive());
    EXPECT_TRUE(pair.server->isAlive());
    // The sizes lie on both sides of the prefix change at 255, with an empty frame and one of many
    // kilobytes added.
    for (std::size_t size : {std::size_t{0}, std::size_t{254}, std::size_t{255}, std::size_t{70000}}) {
        const Bytes payload(size, static_cast<std::uint8_t>(size));
        // The counter belongs to the calling thread, so sends made by other threads do not disturb
        // the difference. A difference of one means that prefix and payload left in a single call.
        auto calls = platform::sendCallsOnThisThread();
        ASSERT_TRUE(pair.client->send(payload));
        EXPECT_EQ(platform::sendCallsOnThisThread() - calls, 1u) << "client frame of " << size;
        std::optional<Bytes> received;
        // Each receive() waits up to 100 ms and is repeated until a frame comes. The assignment
        // inside the condition keeps that frame for the comparison below.
        ASSERT_TRUE(svtest::eventually([&] { return (received = pair.server->receive(100 * kMs)).has_value(); }));
        EXPECT_EQ(*received, payload);
        calls = platform::sendCallsOnThisThread();
        ASSERT_TRUE(pair.server->send(payload));
        EXPECT_EQ(platform::sendCallsOnThisThread() - calls, 1u) << "server frame of " << size;
        std::optional<Bytes> echoed;
        ASSERT_TRUE(svtest::eventually([&] { return (echoed = pair.client->receive(100 * kMs)).has_value(); }));
        EXPECT_EQ(*echoed, payload);
    }
}

TEST(FramedConnection, HelloInTwoChunksCompletesTheHandshake) {
    RawPeer raw;
    const Bytes hello = tcptest::hello();
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), Bytes(hello.begin(), hello.begin() + 7)));
    // The pause lets the client read the first seven bytes by themselves, so that it has to keep
    // them and wait for the other five.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), Bytes(hello.begin() + 7, hello.end())));
    EXPECT_EQ(tcptest::readExactly(raw.fd(), 12), hello) << "the client answers with its hello";
    // The confirmation and a frame in one chunk: the frame stays buffered.
    Bytes confirm = hello;
    const Bytes frame = tcptest::frame({1, 2, 3});
    confirm.insert(confirm.end(), frame.begin(), frame.end());
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), confirm));
    EXPECT_TRUE(raw.connected.get());
    // A timeout of 0 does not wait, so the frame must have been kept when the confirmation in
    // front of it was consumed.
    EXPECT_EQ(raw.client.receive(0), (Bytes{1, 2, 3}));
}

// The packets fail in the header (first byte, version, byte count) or in the values. The last one
// announces 0x10000 bytes and sends none, so the client has to reject it from the header instead
// of waiting.
TEST(FramedConnection, InvalidHellosEndTheConnectionAndShutTheClientsSendingDirection) {
    const Bytes cases[] = {
        tcptest::handshakePacket(static_cast<std::uint8_t>(tcptest::magic0() + 1), 12, 2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 27, 2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 3, {0, 0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, -2, {0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 4, {0, 0}),
        tcptest::handshakePacket(tcptest::magic0(), 12, 0x10000, {}),
    };
    for (const Bytes& packet : cases) {
        // Each packet needs a new client, because a connection that has left Idle cannot connect
        // again.
        RawPeer raw;
        ASSERT_TRUE(tcptest::writeAll(raw.fd(), packet));
        EXPECT_FALSE(raw.connected.get());
        EXPECT_EQ(raw.client.state(), State::Closed);
        EXPECT_FALSE(raw.client.isAlive());
        EXPECT_TRUE(tcptest::seesEndOfStream(raw.fd())) << "no hello, only the end of the stream";
        EXPECT_FALSE(raw.client.send({1}));
    }
}

// The first hello is good and gets its answer; the second has a correct header but the value 5.
// The confirmation is therefore checked as strictly as the first packet.
TEST(FramedConnection, AnInvalidConfirmationEndsTheConnection) {
    RawPeer raw;
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    EXPECT_EQ(tcptest::readExactly(raw.fd(), 12), tcptest::hello());
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::handshakePacket(tcptest::magic0(), 12, 2, {5})));
    EXPECT_FALSE(raw.connected.get());
    EXPECT_EQ(raw.client.state(), State::Closed);
}

TEST(FramedConnection, HandshakeTimeOutLeavesTheReaderForTheOwnerToStop) {
    // The peer stays silent, so connect() gives up after 200 ms.
    RawPeer raw(200 * kMs);
    EXPECT_FALSE(raw.connected.get());
    // The timeout ends the wait in connect() but does not close the connection: it still awaits
    // the hello until the owner calls stop().
    EXPECT_EQ(raw.client.state(), State::AwaitHello);
    EXPECT_FALSE(raw.client.connect(kLoopback, raw.listener.port, 0)) << "once connected, never again";
    const auto start = Clock::now();
    raw.client.stop();
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(FramedConnection, ConnectWithTimeOutZeroMakesOneAttemptThenWaitsForTheHandshake) {
    FramedConnection lonely;
    const auto start = Clock::now();
    // No listener is on this port, so the single attempt fails. The state goes back to Idle,
    // unlike after a handshake timeout.
    EXPECT_FALSE(lonely.connect(kLoopback, tcptest::freePort(), 0));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(lonely.state(), State::Idle) << "may be called again";

    // Zero limits the connection attempts, not the handshake: the call is still pending after 300
    // ms of silence and succeeds once both hellos have been sent.
    RawPeer raw(0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(raw.connected.wait_for(0ms), std::future_status::timeout) << "no limit on the handshake";
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    EXPECT_EQ(tcptest::readExactly(raw.fd(), 12), tcptest::hello());
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    EXPECT_TRUE(raw.connected.get());
}

TEST(FramedConnection, RetriesUntilAListenerAppears) {
    const std::uint16_t port = tcptest::freePort();
    FramedConnection client;
    auto connecting = std::async(std::launch::async, [&] { return client.connect(kLoopback, port, 5000 * kMs); });
    // For the first 200 ms nothing listens on the port, so the first attempts are refused.
    // connect() has to go on trying within its five seconds.
    std::this_thread::sleep_for(200ms);
    tcptest::Listener listener(port);
    auto stream = listener.acceptStream();
    ASSERT_NE(stream, nullptr);
    FramedConnection server(std::move(stream));
    EXPECT_TRUE(connecting.get());
    client.stop();
}

TEST(FramedConnection, SendBeforeTheHandshakeFails) {
    FramedConnection idle;
    EXPECT_FALSE(idle.send({1}));
    RawPeer raw;
    EXPECT_FALSE(raw.client.send({1})) << "still awaiting the hello";
    // A packet that the client must reject lets the pending connect() end now instead of running
    // to its time limit.
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::handshakePacket(0, 12, 2, {0})));
    EXPECT_FALSE(raw.connected.get());
}

TEST(FramedConnection, FramesBufferedWhenTheServerClosesStayReadable) {
    RawPeer raw;
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    tcptest::readExactly(raw.fd(), 12);
    Bytes bytes = tcptest::hello();
    // The frames are {1}, {2, 2} and {3, 3, 3}, so their order and their borders both show in the
    // content. They leave in one write with the confirmation.
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const Bytes f = tcptest::frame(Bytes(i, i));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), bytes));
    ASSERT_TRUE(raw.connected.get());
    ::shutdown(raw.fd(), SHUT_WR);
    ASSERT_TRUE(svtest::eventually([&] { return !raw.client.isAlive(); }));
    // The reader marks the connection dead before it closes it.
    EXPECT_TRUE(svtest::eventually([&] { return raw.client.state() == State::Closed; }));
    // kNoLimit is used on purpose: buffered frames must be handed out after the close, and once
    // they are gone the call must return nullopt instead of waiting forever.
    EXPECT_EQ(raw.client.receive(FramedConnection::kNoLimit), Bytes(1, 1));
    EXPECT_EQ(raw.client.receive(FramedConnection::kNoLimit), Bytes(2, 2));
    EXPECT_EQ(raw.client.receive(FramedConnection::kNoLimit), Bytes(3, 3));
    const auto start = Clock::now();
    EXPECT_EQ(raw.client.receive(FramedConnection::kNoLimit), std::nullopt);
    EXPECT_LT(Clock::now() - start, 1s) << "an ended connection does not wait";
    EXPECT_FALSE(raw.client.send({1}));
}

TEST(FramedConnection, OversizedFrameLengthsEndTheConnectionWithoutWaitingForTheBytes) {
    const Bytes prefixes[] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF, 0x01, 0x00, 0x10, 0x00},
    };
    // Each round sends the confirmation, a whole frame and then a bare prefix with no payload
    // behind it. The second prefix announces 1,048,577 bytes, one above the bound.
    for (const Bytes& prefix : prefixes) {
        RawPeer raw;
        ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
        tcptest::readExactly(raw.fd(), 12);
        Bytes bytes = tcptest::hello();
        const Bytes good = tcptest::frame({9});
        bytes.insert(bytes.end(), good.begin(), good.end());
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        ASSERT_TRUE(tcptest::writeAll(raw.fd(), bytes));
        // The result is not checked, because the broken prefix may end the connection at the
        // moment the handshake completes.
        raw.connected.wait_for(5s);
        ASSERT_TRUE(svtest::eventually([&] { return !raw.client.isAlive(); }));
        EXPECT_TRUE(tcptest::seesEndOfStream(raw.fd()));
        EXPECT_EQ(raw.client.receive(0), (Bytes{9})) << "the whole frame before it stays readable";
        EXPECT_EQ(raw.client.receive(0), std::nullopt);
    }
}

TEST(FramedConnection, ReceiveTimeOuts) {
    EstablishedPair pair;
    auto start = Clock::now();
    EXPECT_EQ(pair.client->receive(0), std::nullopt);
    // A negative timeout acts like zero: look once, do not wait.
    EXPECT_EQ(pair.client->receive(-5), std::nullopt);
    EXPECT_LT(Clock::now() - start, 1s);

    // The frame is sent 100 ms later, so the unlimited receive() has to sleep and be woken by its
    // arrival.
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        pair.server->send({4, 2});
    });
    std::optional<Bytes> frame;
    ASSERT_TRUE(svtest::eventually([&] { return (frame = pair.client->receive(FramedConnection::kNoLimit)).has_value(); }));
    EXPECT_EQ(*frame, (Bytes{4, 2}));
    later.join();
}

TEST(FramedConnection, StopEndsAReceiveWaitingWithoutLimit) {
    EstablishedPair pair;
    auto waiting = std::async(std::launch::async, [&] { return pair.client->receive(FramedConnection::kNoLimit); });
    // Gives the other thread time to enter receive(), so that stop() meets a call that is already
    // waiting.
    std::this_thread::sleep_for(50ms);
    pair.client->stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_FALSE(pair.client->isAlive());
    EXPECT_FALSE(pair.client->send({1}));
}

TEST(FramedConnection, StopReturnsWithinTheGracePeriodWhenThePeerNeverCloses) {
    RawPeer raw;
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    tcptest::readExactly(raw.fd(), 12);
    ASSERT_TRUE(tcptest::writeAll(raw.fd(), tcptest::hello()));
    ASSERT_TRUE(raw.connected.get());
    // The peer now neither sends nor closes.
    const auto start = Clock::now();
    raw.client.stop();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 3s);
    // Although the peer never closed, stop() has ended the client's sending direction, which the
    // peer sees as the end of the stream.
    EXPECT_TRUE(tcptest::seesEndOfStream(raw.fd()));
    const auto again = Clock::now();
    raw.client.stop();
    EXPECT_LT(Clock::now() - again, 100ms) << "a second stop returns at once";
}

TEST(FramedConnection, StopOfACooperatingPeerNeedsNoGrace) {
    EstablishedPair pair;
    const auto start = Clock::now();
    pair.client->stop();  // the accepting side's reader sees the end and closes its side
    // The grace period is in ticks; dividing by kMs gives milliseconds. Staying below it shows
    // that stop() returned because the peer closed, not because the wait ran out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(common::kStopGraceTicks / kMs));
    pair.server.reset();
    pair.client.reset();
}

TEST(FramedConnection, TheAcceptingSideNeverConnects) {
    EstablishedPair pair;
    // Never Idle, so the state test refuses it before anything else.
    EXPECT_FALSE(pair.server->connect(kLoopback, pair.listener.port, 0));
    EXPECT_EQ(pair.server->peerAddress(), kLoopback);
    EXPECT_EQ(pair.client->peerPort(), pair.listener.port);
}

}  // namespace
