/*
 * Tests UdpSocket on loopback: its open, bind and close cycle, the size limits of both directions,
 * and above all how a close ends a receive that is blocked on another thread. A socket goes from
 * open to bound to closed and may then be opened again; a receive blocks only while it is bound.
 * Raw sends supply the datagrams that the class itself refuses to send. Cases that end the
 * process, use up its descriptors or spoil the network start for good run in child processes.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "UdpTestSupport.h"
#include "platform/Sockets.h"
#include "support/Eventually.h"
#include "transport/Ipv4Address.h"
#include "transport/UdpSocket.h"
#include "transport/WinsockGuard.h"

namespace {

using namespace std::chrono_literals;
using common::UdpDatagram;
using common::UdpSocket;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// An open socket on a free port picked by the system, so that sockets of different tests do not
// collide.
struct BoundSocket {
    UdpSocket socket;
    std::uint16_t port = 0;
    BoundSocket() {
        EXPECT_TRUE(socket.open(false));
        EXPECT_TRUE(socket.bind(kLoopback, 0));
        port = socket.port();
    }
};

// Fills the buffer with 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats only
// after 256 bytes, so lost or shifted bytes show up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

TEST(UdpSocket, OpenTwiceKeepsTheFirstSocket) {
    UdpSocket socket;
    ASSERT_TRUE(socket.open(false));
    // Reports success although the socket is already open; it does not start over with the other
    // argument.
    ASSERT_TRUE(socket.open(true));
    ASSERT_TRUE(socket.bind(kLoopback, 0));
    // This refusal leaves the socket bound, in contrast to a bind that fails because the port is
    // taken, which closes it.
    EXPECT_FALSE(socket.bind(kLoopback, 0)) << "already bound";
    EXPECT_TRUE(socket.isBound());
}

TEST(UdpSocket, BindToPortZeroReportsTheChosenPort) {
    UdpSocket socket;
    EXPECT_EQ(socket.port(), 0);
    EXPECT_FALSE(socket.bind(kLoopback, 0)) << "not open";
    ASSERT_TRUE(socket.open(false));
    EXPECT_FALSE(socket.isBound());
    ASSERT_TRUE(socket.bind(kLoopback, 0));
    EXPECT_NE(socket.port(), 0);
    socket.close();
    EXPECT_EQ(socket.port(), 0);
    EXPECT_FALSE(socket.isBound());
}

TEST(UdpSocket, FailedBindClosesTheSocket) {
    BoundSocket first;
    UdpSocket second;
    ASSERT_TRUE(second.open(false));
    EXPECT_FALSE(second.bind(kLoopback, first.port));
    // Port 0 could not fail for lack of a free port here: the bind is refused because the failed
    // one before it closed the socket.
    EXPECT_FALSE(second.bind(kLoopback, 0)) << "must be opened again";
    ASSERT_TRUE(second.open(false));
    EXPECT_TRUE(second.bind(kLoopback, 0));
}

TEST(UdpSocket, ReceiveBeforeBindReturnsAtOnce) {
    UdpSocket socket;
    const auto start = std::chrono::steady_clock::now();
    // A receive without a bound socket must return empty and not wait for a bind; it is tried both
    // before and after the open.
    EXPECT_EQ(socket.receive(), std::nullopt);
    ASSERT_TRUE(socket.open(false));
    EXPECT_EQ(socket.receive(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(UdpSocket, DeliversSenderAndPayloadIncludingEmptyDatagrams) {
    BoundSocket receiver;
    BoundSocket sender;
    // Sent raw, because an empty payload is a broken rule for the class's own send. Receiving one
    // is valid and gives a datagram with no bytes, not an empty result.
    ASSERT_TRUE(udptest::sendRaw(kLoopback, receiver.port, {}));
    ASSERT_TRUE(sender.socket.send(kLoopback, receiver.port, {1, 2, 3}));

    std::optional<UdpDatagram> empty = receiver.socket.receive();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_EQ(empty->address, kLoopback);

    std::optional<UdpDatagram> three = receiver.socket.receive();
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(three->address, kLoopback);
    EXPECT_EQ(three->port, sender.port);
}

TEST(UdpSocket, SendsUpTo63999BytesAndRefuses64000) {
    BoundSocket receiver;
    BoundSocket sender;
    // The largest payload that a send accepts; the limit of 64,000 is itself excluded.
    const auto largest = pattern(63999);
    EXPECT_TRUE(sender.socket.send(kLoopback, receiver.port, largest));
    EXPECT_FALSE(sender.socket.send(kLoopback, receiver.port, pattern(64000)));
    EXPECT_FALSE(sender.socket.send(kLoopback, receiver.port, pattern(70000)));
    // A marker after the refused sends: when it arrives directly behind the first datagram, no
    // part of the refused ones was sent.
    ASSERT_TRUE(sender.socket.send(kLoopback, receiver.port, {9}));

    auto first = receiver.socket.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->payload, largest);
    auto second = receiver.socket.receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload, (std::vector<std::uint8_t>{9})) << "nothing of 64,000 bytes left";
}

TEST(UdpSocket, ReceivesExactly64000BytesAndLosesALongerDatagram) {
    BoundSocket receiver;
    // Receiving allows one byte more than sending: 64,000 bytes arrive whole, and 64,001 are too
    // long.
    ASSERT_TRUE(udptest::sendRaw(kLoopback, receiver.port, pattern(64000)));
    ASSERT_TRUE(udptest::sendRaw(kLoopback, receiver.port, pattern(64001)));
    ASSERT_TRUE(udptest::sendRaw(kLoopback, receiver.port, {4, 5}));

    auto full = receiver.socket.receive();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->payload, pattern(64000));
    // The long datagram uses up one receive and is gone, so the next call gets the one behind it.
    // An empty result therefore does not always mean that the socket was closed.
    EXPECT_EQ(receiver.socket.receive(), std::nullopt) << "64,001 bytes are too long";
    auto next = receiver.socket.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->payload, (std::vector<std::uint8_t>{4, 5}));
}

TEST(UdpSocket, SendOnAClosedSocketFails) {
    UdpSocket socket;
    EXPECT_FALSE(socket.send(kLoopback, 9, {1}));
    // On a closed socket an empty payload is an ordinary failure; only on an open one does it end
    // the process.
    EXPECT_FALSE(socket.send(kLoopback, 9, {})) << "the empty-payload rule needs an open socket";
}

TEST(UdpSocketDeathTest, SendToAddressZeroOrOfNothingIsABrokenRule) {
    EXPECT_EXIT(
        {
            UdpSocket socket;
            socket.send(0, 9, {1});
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            BoundSocket s;
            s.socket.send(kLoopback, s.port, {});
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(UdpSocket, CloseEndsABlockedReceiveAndReturnsOnlyAfterIt) {
    BoundSocket receiver;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    // Starts with a value, so that the empty result below can only come from the receive.
    std::optional<UdpDatagram> result = UdpDatagram{};
    std::thread blocked([&] {
        entered = true;
        result = receiver.socket.receive();
        left = true;
    });
    // The flag is set just before the receive, so it shows only that the thread is running; the
    // pause after it covers the step into the system call.
    ASSERT_TRUE(svtest::eventually([&] { return entered.load(); }));
    std::this_thread::sleep_for(50ms);  // let it reach the system call
    EXPECT_FALSE(left.load()) << "the receive must block";
    // That close waits for the receive to leave the socket is what makes
    // destroying the socket right after it safe (see the destruction test,
    // run under AddressSanitizer).
    receiver.socket.close();
    blocked.join();
    EXPECT_EQ(result, std::nullopt);
    // A later receive finds the socket closed and must return at once instead of blocking.
    EXPECT_EQ(receiver.socket.receive(), std::nullopt);
}

TEST(UdpSocket, CloseOfAnUnboundSocketAndASecondCloseReturnAtOnce) {
    UdpSocket socket;
    ASSERT_TRUE(socket.open(false));
    const auto start = std::chrono::steady_clock::now();
    socket.close();
    socket.close();
    // Without a bound socket no receive can be blocked, so neither close has anything to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms) << "no wake and no grace wait";
}

TEST(UdpSocket, CanBeOpenedAndUsedAgainAfterClose) {
    UdpSocket socket;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(socket.open(false));
        ASSERT_TRUE(socket.bind(kLoopback, 0));
        // The payload is the round number, so a datagram left over from round 0 would be noticed
        // in round 1.
        ASSERT_TRUE(udptest::sendRaw(kLoopback, socket.port(), {static_cast<std::uint8_t>(round)}));
        auto d = socket.receive();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->payload, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(round)}));
        socket.close();
    }
}

TEST(UdpSocket, DestroyingTheSocketEndsABlockedReceive) {
    // Allocated by hand so that the test decides when it is destroyed while the other thread still
    // holds the pointer.
    auto* socket = new UdpSocket;
    ASSERT_TRUE(socket->open(false));
    ASSERT_TRUE(socket->bind(kLoopback, 0));
    std::atomic<bool> entered{false};
    std::atomic<bool> empty{false};
    std::thread blocked([socket, &entered, &empty] {
        entered = true;
        empty = !socket->receive().has_value();
    });
    ASSERT_TRUE(svtest::eventually([&] { return entered.load(); }));
    std::this_thread::sleep_for(50ms);
    // The destructor closes first and waits until the receive has left, so
    // the receiving thread never touches a freed socket.
    delete socket;
    blocked.join();
    EXPECT_TRUE(empty.load());
}

// Fills every free descriptor below a lowered limit, so that no socket can be
// created (the wake datagram then cannot be sent).
void exhaustDescriptors() {
    // Lowers only the soft limit, to 64 descriptors, then duplicates descriptor 0 until that
    // fails. The copies are never closed, so this belongs in a child process that is about to end.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 64 && dup(0) >= 0; ++i) {
    }
}

// Shared between the test and its receiving thread. It lives on the test's stack, so the thread
// must be joined before that block is left.
struct BlockedReceive {
    UdpSocket* socket;
    std::atomic<bool> entered{false};
    std::atomic<bool> empty{false};
};

// Has the signature pthread_create asks for; the result travels through the job, not through the
// return value.
void* receiveOnce(void* argument) {
    auto* job = static_cast<BlockedReceive*>(argument);
    job->entered = true;
    job->empty = !job->socket->receive().has_value();
    return nullptr;
}

TEST(UdpSocketDeathTest, CloseReturnsWhenTheWakeDatagramCannotBeSent) {
    // In this style the child runs the test program afresh up to this statement, so it does not
    // inherit the state of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the step that failed: 2 no thread, 4 a socket could still be created, 3
    // the receive returned a datagram, 5 the close and the join took 10 s or more. Only 0 passes.
    EXPECT_EXIT(
        {
            BoundSocket receiver;
            BlockedReceive job;
            job.socket = &receiver.socket;
            // A plain thread: nothing in it needs a descriptor once the
            // descriptors are gone.
            pthread_t thread;
            if (pthread_create(&thread, nullptr, receiveOnce, &job) != 0) {
                // Ends the process at once, without destructors or exit handlers, which could
                // block or need descriptors here.
                std::_Exit(2);
            }
            while (!job.entered.load()) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(50ms);
            exhaustDescriptors();
            if (platform::socket(platform::WS_AF_INET, platform::WS_SOCK_DGRAM, 0) !=
                platform::INVALID_SOCKET) {
                std::_Exit(4);  // the setup did not take
            }
            const auto start = std::chrono::steady_clock::now();
            receiver.socket.close();
            pthread_join(thread, nullptr);
            if (!job.empty.load()) {
                std::_Exit(3);
            }
            std::_Exit(std::chrono::steady_clock::now() - start < 10s ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetworkStartupDeathTest, AFailedStartIsFinalAndEverythingReportsIt) {
    // The simulated failure has to be in place before the first network start, and the outcome
    // stays for the rest of the process, so the check needs a fresh process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // While the start has failed, opening a socket and converting addresses in both directions
    // must fail too. Taking the simulated failure away changes nothing, because the first outcome
    // is kept. All checks are gathered in one flag, which becomes the exit code.
    EXPECT_EXIT(
        {
            platform::simulateStartupFailure(platform::WSASYSNOTREADY);
            bool ok = !common::isWinsockStarted();
            UdpSocket socket;
            ok = ok && !socket.open(false) && !socket.open(true);
            ok = ok && !common::addressFromString("127.0.0.1").has_value();
            ok = ok && common::addressToString(0x7F000001u).empty();
            platform::simulateStartupFailure(0);
            ok = ok && !common::isWinsockStarted() && !socket.open(false);  // not retried
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
