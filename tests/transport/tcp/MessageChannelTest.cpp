/*
 * Tests the channel that takes over a connected client, reads frames on its own thread and passes
 * them to a handler, with a second handler for the end of the connection. The fixture completes
 * the handshake before it gives the client to the channel, and keeps the far end so that tests can
 * send or close from there. Received frames and the close count go into a shared record that the
 * test thread polls. The main rules checked are that a close by the peer is reported once, and a
 * stop by the owner is not reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "transport/MessageChannel.h"

namespace {

using namespace std::chrono_literals;
using common::FramedConnection;
using common::MessageChannel;
using tcptest::Bytes;
using tcptest::kLoopback;

constexpr std::int64_t kMs = 10000;

// The handlers write here on the channel's thread while the test reads, hence the mutex around the
// messages and the atomic counter.
struct Delivered {
    std::mutex lock;
    std::vector<Bytes> messages;
    std::atomic<int> closed{0};
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
};

// A channel on a client connection whose server side the test drives.
struct ChannelFixture {
    tcptest::Listener listener;
    std::unique_ptr<FramedConnection> server;
    Delivered delivered;
    // Declared last and so destroyed first: its handlers use the record above, which must outlive
    // the channel.
    std::unique_ptr<MessageChannel> channel;

    ChannelFixture() {
        auto client = std::make_unique<FramedConnection>();
        auto connecting = std::async(std::launch::async, [&] {
            return client->connect(kLoopback, listener.port, 5000 * kMs);
        });
        auto stream = listener.acceptStream();
        EXPECT_NE(stream, nullptr);
        server = std::make_unique<FramedConnection>(std::move(stream));
        EXPECT_TRUE(connecting.get());
        // The client is moved only after connecting.get(), since the connecting thread uses the
        // same pointer until then.
        channel = std::make_unique<MessageChannel>(
            std::move(client),
            [this](Bytes& frame) {
                std::lock_guard<std::mutex> guard(delivered.lock);
                delivered.messages.push_back(frame);
            },
            [this] { ++delivered.closed; });
    }
};

TEST(MessageChannel, DeliversFramesInOrderThenReportsTheCloseOnce) {
    ChannelFixture f;
    // The client may finish the handshake before the server's state changes, and a send before
    // Established fails.
    ASSERT_TRUE(svtest::eventually([&] { return f.server->state() == FramedConnection::State::Established; }));
    ASSERT_TRUE(f.server->send({1}));
    ASSERT_TRUE(f.server->send({}));
    ASSERT_TRUE(f.server->send(Bytes(300, 3)));
    ASSERT_TRUE(svtest::eventually([&] { return f.delivered.count() == 3; }));
    f.server->stop();
    ASSERT_TRUE(svtest::eventually([&] { return f.delivered.closed.load() == 1; }));
    EXPECT_FALSE(f.channel->isConnected());
    f.channel->stop();
    // Destroying the channel first means no handler can run any more, so the messages are read
    // below without the lock.
    f.channel.reset();
    EXPECT_EQ(f.delivered.closed.load(), 1) << "stop after the end does not call it again";
    ASSERT_EQ(f.delivered.messages.size(), 3u);
    EXPECT_EQ(f.delivered.messages[0], (Bytes{1}));
    EXPECT_TRUE(f.delivered.messages[1].empty());
    EXPECT_EQ(f.delivered.messages[2], Bytes(300, 3));
}

TEST(MessageChannel, SendsThroughTheConnection) {
    ChannelFixture f;
    ASSERT_TRUE(svtest::eventually([&] { return f.server->state() == FramedConnection::State::Established; }));
    EXPECT_TRUE(f.channel->isConnected());
    ASSERT_TRUE(f.channel->send({5, 6, 7}));
    std::optional<Bytes> frame;
    ASSERT_TRUE(svtest::eventually([&] { return (frame = f.server->receive(100 * kMs)).has_value(); }));
    EXPECT_EQ(*frame, (Bytes{5, 6, 7}));
}

TEST(MessageChannel, StopWhileThePumpWaitsDoesNotReportAClose) {
    ChannelFixture f;
    // Gives the channel's thread time to begin waiting for a frame, the case in which stop() has
    // to wake it.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    f.channel->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(f.channel->isConnected());
    EXPECT_FALSE(f.channel->send({1}));
    f.channel.reset();
    EXPECT_EQ(f.delivered.closed.load(), 0);
}

TEST(MessageChannel, TwoThreadsStoppingTogetherBothReturn) {
    for (int round = 0; round < 5; ++round) {
        ChannelFixture f;
        std::atomic<bool> go{false};
        auto stopper = [&] {
            // Both threads spin on the flag so that their stop() calls start as close together as
            // possible; five rounds give different interleavings a chance.
            while (!go.load()) {
                std::this_thread::yield();
            }
            f.channel->stop();
        };
        std::thread a(stopper);
        std::thread b(stopper);
        go = true;
        a.join();
        b.join();
        EXPECT_FALSE(f.channel->isConnected());
        f.channel.reset();
        EXPECT_EQ(f.delivered.closed.load(), 0);
    }
}

TEST(MessageChannel, StopFromInsideAHandlerRaisesResourceDeadlock) {
    tcptest::Listener listener;
    auto client = std::make_unique<FramedConnection>();
    auto connecting = std::async(std::launch::async, [&] { return client->connect(kLoopback, listener.port, 5000 * kMs); });
    FramedConnection server(listener.acceptStream());
    ASSERT_TRUE(connecting.get());
    std::atomic<int> code{0};
    // The handler needs the channel's address, which is set after construction. It spins until
    // ready is true, and that atomic store also makes the plain pointer visible to the channel's
    // thread.
    MessageChannel* self = nullptr;
    std::atomic<bool> ready{false};
    MessageChannel channel(
        std::move(client),
        [&](Bytes&) {
            while (!ready.load()) {
                std::this_thread::yield();
            }
            try {
                // This runs on the thread that stop() would have to wait for. The call must throw
                // instead of waiting for itself, and the handler stores the code for the test
                // thread.
                self->stop();
            } catch (const std::system_error& e) {
                code = e.code().value();
            }
        },
        [] {});
    self = &channel;
    ready = true;
    ASSERT_TRUE(svtest::eventually([&] { return server.state() == FramedConnection::State::Established; }));
    ASSERT_TRUE(server.send({1}));
    ASSERT_TRUE(svtest::eventually([&] { return code.load() != 0; }));
    EXPECT_EQ(code.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
    // The refused call must leave the channel in a state where a stop from outside still works.
    channel.stop();
}

// Each case leaves out one handler and supplies the other, so the exit with code 1 comes from the
// missing one. Death tests run the statement in a child process, which keeps the test program
// alive.
TEST(MessageChannelDeathTest, BothHandlersAreRequired) {
    EXPECT_EXIT(
        { MessageChannel channel(std::make_unique<FramedConnection>(), nullptr, [] {}); },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        { MessageChannel channel(std::make_unique<FramedConnection>(), [](Bytes&) {}, nullptr); },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
