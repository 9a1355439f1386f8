/*
 * Finds servers by sending one UDP request and collecting the replies until the time is up or the
 * list is full. The calling thread holds lock_ from before the socket is opened and gives it up
 * only inside the timed wait, while the connection's receive thread enters through onReply and
 * needs the same lock to add an endpoint. The receive thread is stopped after the lock is
 * released, because joining it under the lock could block both.
 */
#include "transport/ConnectInfoRequester.h"

#include <algorithm>
#include <chrono>

#include "common/Log.h"
#include "common/ScrambledText.h"
#include "protocol/TupleCodec.h"
#include "transport/Ipv4Address.h"

namespace common {

namespace {

// Room reserved up front; more is taken as replies come. The caller chooses
// maxCount, which may be far larger than any network holds servers.
constexpr std::int32_t kReserveLimit = 16;

// The longest wait one deadline can express without overflowing the clock.
constexpr Ticks kLongestWait{std::int64_t{9} * 100000000 * 10000000};

const std::string& requestText() {
    static const std::string text = SV_TEXT("SVfind").str();
    return text;
}

}  // namespace

std::optional<DiscoveryReply> decodeDiscoveryReply(const std::uint8_t* first,
                                                   const std::uint8_t* last) {
    return tryDecodeTuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t>(first, last);
}

// The exact size is checked first because the decoder would ignore bytes behind the port. For
// example, 'S' 'V' 'p' 0x5A 0x1A gives 0x1A5A, which is port 6746.
std::optional<std::uint16_t> discoveryReplyPort(const std::vector<std::uint8_t>& payload) {
    if (payload.size() != discoveryReplySize) {
        return std::nullopt;
    }
    const auto reply = decodeDiscoveryReply(payload.data(), payload.data() + payload.size());
    if (!reply || std::get<0>(*reply) != 'S' || std::get<1>(*reply) != 'V' ||
        std::get<2>(*reply) != 'p') {
        return std::nullopt;
    }
    return std::get<3>(*reply);
}

std::vector<std::uint8_t> stringToBytes(const std::string& text) { return encodeTuple(text); }

std::vector<ServerEndpoint> ConnectInfoRequester::requestServers(std::int64_t timeout,
                                                                 int maxCount, bool broadcast) {
    ConnectInfoRequester requester;
    return requester.run(timeout, maxCount, broadcast);
}

ConnectInfoRequester::ConnectInfoRequester()
    : udp_([this](const UdpConnection::ClientData& datagram) { onReply(datagram); }) {}

// Also covers the path where run returns early after a failed send without stopping the connection
// itself.
ConnectInfoRequester::~ConnectInfoRequester() { udp_.stop(); }

std::vector<ServerEndpoint> ConnectInfoRequester::run(std::int64_t timeout, int maxCount,
                                                      bool broadcast) {
    std::vector<ServerEndpoint> result;
    {
        ScopedLock lock(lock_);
        // Both results show in the send: it fails on a socket that is not open.
        udp_.open(true);
        // Port 0 lets the system pick a free local port.
        udp_.bind(broadcast ? anyAddress() : loopbackAddress(), 0);
        const std::vector<std::uint8_t> request = stringToBytes(requestText());
        if (!udp_.send(broadcast ? broadcastAddress() : loopbackAddress(), discoveryPort(),
                       request)) {
            logLevel4f("%s", SV_TEXT("request server port failed").c_str());
            return result;
        }
        // Setting these after the send is in time: a reply that is already here waits in onReply
        // for the lock.
        maxCount_ = maxCount;
        found_.clear();
        full_ = false;
        // A maxCount of 1,000,000 reserves 16 places and one of -3 reserves none.
        found_.reserve(static_cast<std::size_t>(std::clamp(maxCount, 0, kReserveLimit)));

        // Replies are recorded only while this wait has released the lock.
        const Ticks limit = std::min(Ticks{timeout}, kLongestWait);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
        for (;;) {
            if (full_) {
                break;
            }
            const auto left = std::chrono::duration_cast<Ticks>(deadline - std::chrono::steady_clock::now());
            waitFor(listFull_, lock, left);
            // The clock is read again because a wait can also end early, without a full list or a
            // passed deadline.
            if (full_ || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        result = found_;
    }
    // Joined only now: onReply may be waiting for the lock.
    udp_.stop();
    return result;
}

void ConnectInfoRequester::onReply(const UdpConnection::ClientData& datagram) {
    const std::optional<std::uint16_t> port = discoveryReplyPort(datagram.payload);
    if (!port) {
        return;
    }
    ScopedLock lock(lock_);
    // Replies can still come in after the list is full and before the connection stops; this keeps
    // them out.
    if (static_cast<std::int64_t>(found_.size()) >= maxCount_) {
        return;
    }
    const ServerEndpoint endpoint{datagram.address, *port};
    // A server that answers twice takes one place, so repeats do not use up maxCount.
    if (std::find(found_.begin(), found_.end(), endpoint) != found_.end()) {
        return;
    }
    found_.push_back(endpoint);
    if (static_cast<std::int64_t>(found_.size()) >= maxCount_) {
        full_ = true;
        listFull_.notify_all();
    }
}

}  // namespace common
