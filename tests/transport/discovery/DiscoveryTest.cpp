// Discovery against stand-in servers on port 6746, in the private network
// namespace that scripts/run_in_netns.sh makes for this suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Sockets.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "transport/ConnectInfoRequester.h"
#include "transport/Ipv4Address.h"
#include "transport/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using common::ConnectInfoRequester;
using common::ServerEndpoint;

constexpr std::uint32_t kLoopback = 0x7F000001u;
// Time-outs are passed in ticks of 100 ns, so 700 ms is 700 * 10000 = 7,000,000 ticks.
constexpr std::int64_t kTicksPerMs = 10000;

using PrivateNetwork = svtest::PrivateNetworkTest;

// A well-formed reply: three letters, then the port with its low byte first. Port 7000 is 0x1B58,
// so it is sent as 0x58, 0x1B.
Bytes reply(std::uint16_t port) {
    return Bytes{'S', 'V', 'p', static_cast<std::uint8_t>(port & 0xFF),
                 static_cast<std::uint8_t>(port >> 8)};
}

// A stand-in server: answers every datagram on port 6746 with its scripted
// replies, each after its delay, and keeps what it was sent.
class StandInServer {
public:
    // A failed bind is only recorded here; each test asserts bound() before it relies on the
    // server. The thread starts last, once the socket and the replies it reads are in place.
    StandInServer(std::uint32_t address, std::vector<std::pair<std::chrono::milliseconds, Bytes>> replies)
        : replies_(std::move(replies)) {
        socket_ = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_DGRAM, 0);
        const int on = 1;
        platform::setsockopt(socket_, platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR,
                             reinterpret_cast<const char*>(&on), sizeof(on));
        platform::SockAddrIn local{};
        local.sin_family = static_cast<std::uint16_t>(platform::WS_AF_INET);
        local.sin_port = platform::hostToNetwork16(common::discoveryPort());
        local.sin_addr = platform::hostToNetwork32(address);
        bound_ = platform::bind(socket_, &local, sizeof(local)) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the blocked receive so that serve returns. The socket is closed only
    // after the join, so the thread never uses a closed descriptor. A server in the middle of its
    // replies finishes them first, delays included.
    ~StandInServer() {
        platform::shutdown(socket_, platform::SD_RECEIVE);
        thread_.join();
        platform::closesocket(socket_);
    }
    bool bound() const { return bound_; }
    // Returns a copy made under the lock, since the serving thread may still be appending.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void serve() {
        // Larger than any UDP datagram, so a request is never cut short.
        std::vector<char> buffer(70000);
        for (;;) {
            platform::SockAddrIn from{};
            int fromLength = sizeof(from);
            const int n = platform::recvfrom(socket_, buffer.data(), static_cast<int>(buffer.size()),
                                             0, &from, &fromLength);
            if (n <= 0) {
                return;  // shut down (0) or failed
            }
            {
                // The request is stored before any reply goes out, so a test that has received a
                // reply finds the request here without waiting. The lock is released before the
                // delays, so requests() is not held up by them.
                std::lock_guard<std::mutex> guard(lock_);
                requests_.emplace_back(buffer.begin(), buffer.begin() + n);
            }
            // Delays add up: each counts from the previous reply, not from the request. Requests
            // that arrive meanwhile wait in the socket.
            for (const auto& [delay, bytes] : replies_) {
                std::this_thread::sleep_for(delay);
                platform::sendto(socket_, reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), 0, &from, sizeof(from));
            }
        }
    }

    platform::SOCKET socket_;
    bool bound_ = false;
    std::vector<std::pair<std::chrono::milliseconds, Bytes>> replies_;
    // Guards requests_ only; replies_ is not changed once the thread runs.
    std::mutex lock_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

TEST_F(PrivateNetwork, LocalModeFindsTheServerAndReturnsAtTheFirstReply) {
    StandInServer server(kLoopback, {{0ms, reply(6747)}});
    ASSERT_TRUE(server.bound());
    const auto start = Clock::now();
    const auto found = ConnectInfoRequester::requestServers(5000 * kTicksPerMs, 1, false);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (ServerEndpoint{kLoopback, 6747}));
    // The bound lies well under the 5 s time-out, so a run that waited it out would fail here.
    EXPECT_LT(elapsed, 3s) << "a maximum of 1 ends the run at the first reply";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], (Bytes{'S', 'V', 'f', 'i', 'n', 'd'}));
}

// Both servers bind every address so that each receives the broadcast. The 150 ms delay fixes the
// reply order, and a maximum of 3 with two servers keeps the run from ending early.
TEST_F(PrivateNetwork, BroadcastFindsTwoServersInReplyOrderAfterTheWholeTimeOut) {
    StandInServer first(common::anyAddress(), {{0ms, reply(5000)}});
    StandInServer second(common::anyAddress(), {{150ms, reply(5001)}});
    ASSERT_TRUE(first.bound() && second.bound());
    const auto start = Clock::now();
    const auto found = ConnectInfoRequester::requestServers(700 * kTicksPerMs, 3, true);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (ServerEndpoint{kLoopback, 5000}));
    EXPECT_EQ(found[1], (ServerEndpoint{kLoopback, 5001}));
    EXPECT_GE(elapsed, 700ms) << "fewer than the maximum: the whole time-out";
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
}

// The six-byte reply would add port 1 + 2 * 256 = 513 if its length were not checked. The last
// 7000 follows 7001, so a duplicate must be looked for in the whole list, not just against the
// latest entry.
TEST_F(PrivateNetwork, DuplicateAndMalformedRepliesAreIgnored) {
    StandInServer server(kLoopback, {
                                        {0ms, Bytes{'S', 'V', 'p', 1}},
                                        {0ms, Bytes{'S', 'V', 'p', 1, 2, 3}},
                                        {0ms, Bytes{'S', 'V', 'q', 0x58, 0x1B}},
                                        {0ms, Bytes{'s', 'v', 'p', 0x58, 0x1B}},
                                        {0ms, Bytes{}},
                                        {0ms, reply(7000)},
                                        {0ms, reply(7000)},
                                        {0ms, reply(7001)},
                                        {0ms, reply(7000)},
                                    });
    ASSERT_TRUE(server.bound());
    const auto found = ConnectInfoRequester::requestServers(400 * kTicksPerMs, 5, false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (ServerEndpoint{kLoopback, 7000}));
    EXPECT_EQ(found[1], (ServerEndpoint{kLoopback, 7001}));
}

// The server answers at once, so the empty list comes from the maximum and not from silence. One
// server serves all three runs, as its loop goes back to receiving after each request.
TEST_F(PrivateNetwork, AMaximumOfZeroOrBelowRecordsNothingAndWaitsOutTheTimeOut) {
    StandInServer server(kLoopback, {{0ms, reply(7000)}});
    ASSERT_TRUE(server.bound());
    for (int maxCount : {0, -1, INT_MIN}) {
        const auto start = Clock::now();
        const auto found = ConnectInfoRequester::requestServers(200 * kTicksPerMs, maxCount, false);
        EXPECT_TRUE(found.empty()) << "maxCount " << maxCount;
        EXPECT_GE(Clock::now() - start, 200ms) << "maxCount " << maxCount;
    }
}

// The maximum is a limit and not a size: room reserved for INT_MAX endpoints would run to
// gigabytes.
TEST_F(PrivateNetwork, AHugeMaximumGivesWhatWasFound) {
    StandInServer server(kLoopback, {{0ms, reply(7000)}, {0ms, reply(7002)}});
    ASSERT_TRUE(server.bound());
    const auto found = ConnectInfoRequester::requestServers(300 * kTicksPerMs, INT_MAX, false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1], (ServerEndpoint{kLoopback, 7002}));
}

// The reply is held back 100 ms so that it cannot be there when the call looks. A negative
// time-out must act like zero, and the 1 s bound leaves slack for a slow machine.
TEST_F(PrivateNetwork, TimeOutZeroReturnsAnEmptyListAtOnce) {
    StandInServer server(kLoopback, {{100ms, reply(7000)}});
    ASSERT_TRUE(server.bound());
    for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
        const auto start = Clock::now();
        const auto found = ConnectInfoRequester::requestServers(timeout, 1, false);
        EXPECT_TRUE(found.empty());
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

// With a maximum of 1 only a reply could end the run early, and nothing is bound to send one.
TEST_F(PrivateNetwork, NoServerGivesAnEmptyListAfterTheTimeOut) {
    const auto start = Clock::now();
    const auto found = ConnectInfoRequester::requestServers(200 * kTicksPerMs, 1, false);
    EXPECT_TRUE(found.empty());
    EXPECT_GE(Clock::now() - start, 200ms);
}

// Port 0 lets the system choose a free port.
TEST_F(PrivateNetwork, CloseOfASocketBoundToEveryAddressWakesItsReceiveThroughLoopback) {
    common::UdpSocket socket;
    ASSERT_TRUE(socket.open(false));
    ASSERT_TRUE(socket.bind(common::anyAddress(), 0));
    std::atomic<bool> entered{false};
    std::atomic<bool> empty{false};
    std::thread blocked([&] {
        entered = true;
        empty = !socket.receive().has_value();
    });
    ASSERT_TRUE(svtest::eventually([&] { return entered.load(); }));
    // The flag is set just before the receive call, so this pause gives the thread time to block
    // inside it. Otherwise the close could come first and the wake-up would go untested.
    std::this_thread::sleep_for(50ms);
    socket.close();
    // Returns only if the close woke the receive; the result is read after it, when the thread has
    // stored it.
    blocked.join();
    EXPECT_TRUE(empty.load());
}

}  // namespace
