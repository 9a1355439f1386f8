/*
 * Exercises UdpConnection, which receives on a thread of its own and passes each datagram to a
 * handler given at construction. The usual path is open, bind to port 0, read the chosen port,
 * send to it and wait until the handler has collected the data. Since delivery is asynchronous,
 * the tests poll for results and guard what the handler shares with them by a lock or atomics.
 * Other tests cover the waiting before a bind, recovery after a failed bind, and stopping from
 * outside and from inside the handler.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "UdpTestSupport.h"
#include "support/Eventually.h"
#include "transport/UdpConnection.h"

namespace {

using namespace std::chrono_literals;
using common::UdpConnection;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// Collects what the handler is given.
struct Received {
    // Guards items: the handler adds on the receiving thread while the test polls the size on its
    // own.
    std::mutex lock;
    std::vector<UdpConnection::ClientData> items;
    // Stores a copy, so the data outlives the handler call.
    void add(const UdpConnection::ClientData& d) {
        std::lock_guard<std::mutex> guard(lock);
        items.push_back(d);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return items.size();
    }
};

TEST(UdpConnection, ConstructedAndDestroyedWithoutOpen) {
    // The receiving side has no socket to be woken through here, so the time limit shows that
    // destruction does not depend on one.
    const auto start = std::chrono::steady_clock::now();
    { UdpConnection connection([](const UdpConnection::ClientData&) {}); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(UdpConnection, DeliversEveryDatagramInOrderAfterBind) {
    Received received;
    UdpConnection connection([&](const UdpConnection::ClientData& d) { received.add(d); });
    EXPECT_EQ(connection.port(), 0);
    ASSERT_TRUE(connection.open(false));
    ASSERT_TRUE(connection.bind(kLoopback, 0));
    const std::uint16_t port = connection.port();
    ASSERT_NE(port, 0);

    ASSERT_TRUE(udptest::sendRaw(kLoopback, port, {1}));
    ASSERT_TRUE(udptest::sendRaw(kLoopback, port, {}));
    // One byte more than a receive accepts. It is sent before the last datagram, so its loss must
    // not stop the delivery of what follows.
    ASSERT_TRUE(udptest::sendRaw(kLoopback, port, std::vector<std::uint8_t>(64001, 7)));  // lost
    ASSERT_TRUE(udptest::sendRaw(kLoopback, port, {2, 2}));
    // Three of the four datagrams sent are expected; the empty one counts as a delivery.
    ASSERT_TRUE(svtest::eventually([&] { return received.size() >= 3; }));
    // Stopping ends the deliveries, so items can be read below without the lock. The second call
    // checks that a repeated stop is harmless.
    connection.stop();
    connection.stop();

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received.items[0].payload, (std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(received.items[1].payload.empty());
    EXPECT_EQ(received.items[2].payload, (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(received.items[2].address, kLoopback);
}

TEST(UdpConnection, SendsThroughItsSocket) {
    Received received;
    UdpConnection target([&](const UdpConnection::ClientData& d) { received.add(d); });
    ASSERT_TRUE(target.open(false));
    ASSERT_TRUE(target.bind(kLoopback, 0));
    UdpConnection source([](const UdpConnection::ClientData&) {});
    ASSERT_TRUE(source.open(false));
    ASSERT_TRUE(source.bind(kLoopback, 0));
    ASSERT_TRUE(source.send(kLoopback, target.port(), {5, 6}));
    ASSERT_TRUE(svtest::eventually([&] { return received.size() == 1; }));
    // The receiver must see the port the source is bound to, which shows that the send used that
    // socket and not a temporary one.
    EXPECT_EQ(received.items[0].port, source.port());
}

// Processor time of the whole process, all threads included, so a spinning receive thread shows up
// although the test thread sleeps.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(UdpConnection, WaitsWithoutSpinningUntilBoundAndDeliversRightAfterBind) {
    Received received;
    UdpConnection connection([&](const UdpConnection::ClientData& d) { received.add(d); });
    // The two sleeps last 600 ms together. A thread spinning all that time would use up to about
    // 0.6 s of processor time, well above the limit of 0.2 s.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(300ms);  // not open
    ASSERT_TRUE(connection.open(false));
    std::this_thread::sleep_for(300ms);  // open, not bound
    const double used = processCpuSeconds() - before;
    EXPECT_LT(used, 0.2) << "the receive loop spins while the socket is unusable";

    ASSERT_TRUE(connection.bind(kLoopback, 0));
    // Sent right after the bind: the system queues it on the bound socket even if the receive loop
    // has not noticed the bind yet.
    ASSERT_TRUE(udptest::sendRaw(kLoopback, connection.port(), {3}));
    EXPECT_TRUE(svtest::eventually([&] { return received.size() == 1; }));
}

TEST(UdpConnection, StaysUsableAfterAFailedBind) {
    UdpConnection holder([](const UdpConnection::ClientData&) {});
    ASSERT_TRUE(holder.open(false));
    ASSERT_TRUE(holder.bind(kLoopback, 0));

    Received received;
    UdpConnection connection([&](const UdpConnection::ClientData& d) { received.add(d); });
    ASSERT_TRUE(connection.open(false));
    // The port is taken by the holder. The failure closes the socket, so the connection has to be
    // opened again before the next bind.
    EXPECT_FALSE(connection.bind(kLoopback, holder.port()));
    EXPECT_EQ(connection.port(), 0);
    ASSERT_TRUE(connection.open(false));
    ASSERT_TRUE(connection.bind(kLoopback, 0));
    ASSERT_TRUE(udptest::sendRaw(kLoopback, connection.port(), {8}));
    EXPECT_TRUE(svtest::eventually([&] { return received.size() == 1; }));
}

TEST(UdpConnection, DestroyingItWhileTheReceiveIsBlockedReturns) {
    std::atomic<int> calls{0};
    auto connection = std::make_unique<UdpConnection>(
        [&](const UdpConnection::ClientData&) { ++calls; });
    ASSERT_TRUE(connection->open(false));
    ASSERT_TRUE(connection->bind(kLoopback, 0));
    // Gives the receive thread time to block in the system call, which is the case under test.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    connection.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Destruction ends the blocked receive by a datagram of its own, which must not reach the
    // handler.
    EXPECT_EQ(calls.load(), 0) << "the wake datagram is not delivered";
}

TEST(UdpConnection, StopFromInsideTheHandlerRaisesResourceDeadlock) {
    std::atomic<int> code{0};
    std::atomic<bool> done{false};
    // Lets the handler reach the connection that owns it. It is set before the open, so no
    // datagram can arrive while it is still null.
    UdpConnection* self = nullptr;
    UdpConnection connection([&](const UdpConnection::ClientData&) {
        try {
            // The handler runs on the receiving thread, and a thread that waits for its own end
            // would wait forever; the join reports this as an error instead.
            self->stop();
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
        // Set last, so that once the test sees it, the code is already stored.
        done = true;
    });
    self = &connection;
    ASSERT_TRUE(connection.open(false));
    ASSERT_TRUE(connection.bind(kLoopback, 0));
    ASSERT_TRUE(udptest::sendRaw(kLoopback, connection.port(), {1}));
    ASSERT_TRUE(svtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(code.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
    // The failed stop must leave the connection in a state where a stop from outside still works.
    connection.stop();
}

TEST(UdpConnectionDeathTest, OpenAfterStopIsABrokenRule) {
    // A stop is final: opening afterwards must end the child process with exit code 1, unlike
    // opening again after a failed bind.
    EXPECT_EXIT(
        {
            UdpConnection connection([](const UdpConnection::ClientData&) {});
            connection.stop();
            connection.open(false);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
