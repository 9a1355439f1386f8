// Server discovery: one request datagram to port 6746, as a broadcast on the
// local network or to the local computer only, and the distinct endpoints of
// the replies that arrive within a time-out, at most a given number of them,
// in the order the replies arrived.
//
// Request: the 6 characters of the discovery request text, nothing else.
// Reply: 5 bytes, 'S' 'V' 'p' and the server's TCP command port as an
// unsigned 16-bit little-endian value; the server's address is the sender's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
#include "transport/ServerEndpoint.h"
#include "transport/UdpConnection.h"

namespace common {

constexpr std::uint16_t discoveryPort() noexcept { return 6746; }

using DiscoveryReply = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t>;
inline constexpr std::size_t discoveryReplySize = 5;

// The reply fields of received bytes; absent when fewer than 5 bytes are
// given (bytes behind the fifth are not looked at).
std::optional<DiscoveryReply> decodeDiscoveryReply(const std::uint8_t* first,
                                                   const std::uint8_t* last);
// The command port of a reply that is exactly 5 bytes with the magic; absent
// for anything else.
std::optional<std::uint16_t> discoveryReplyPort(const std::vector<std::uint8_t>& payload);

// The characters of a text as bytes, exactly its length.
std::vector<std::uint8_t> stringToBytes(const std::string& text);

class ConnectInfoRequester {
public:
    // One discovery: a requester is made, run once and destroyed. The
    // time-out is in 100-ns ticks.
    static std::vector<ServerEndpoint> requestServers(std::int64_t timeout, int maxCount,
                                                      bool broadcast);

    ConnectInfoRequester();
    virtual ~ConnectInfoRequester();
    ConnectInfoRequester(const ConnectInfoRequester&) = delete;
    ConnectInfoRequester& operator=(const ConnectInfoRequester&) = delete;

    // A maxCount of 0 or below records nothing: the list is empty after the
    // whole time-out.
    std::vector<ServerEndpoint> run(std::int64_t timeout, int maxCount, bool broadcast);

    // The handler of the UDP connection, on its receive thread.
    void onReply(const UdpConnection::ClientData& datagram);

private:
    OwnerTrackingMutex lock_;
    std::vector<ServerEndpoint> found_ SV_GUARDED_BY(lock_);
    std::int32_t maxCount_ SV_GUARDED_BY(lock_) = 0;
    ConditionVariable listFull_;
    bool full_ SV_GUARDED_BY(lock_) = false;
    // Last, so that it is destroyed first: its thread calls onReply.
    UdpConnection udp_;
};

}  // namespace common
