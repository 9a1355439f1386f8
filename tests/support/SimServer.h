// A stand-in for the eye-tracking server, built from the library's own server
// halves: the accepting framed connection, the request decoder, the
// server-message encoder, the opening side of the shared-memory objects and
// the data-message encoders. It serves one client at a time on a loopback
// address, records every request it decodes, answers each request kind with a
// scripted reply code, sends notifications on demand, streams data through
// the client's shared memory or as UDP datagrams, and misbehaves on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/DataMessages.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace common {
class FramedConnection;
class UdpConnection;
class SharedMemoryChannel;
class NamedSemaphore;
}  // namespace common

namespace svtest {

using namespace std::chrono_literals;

// What the server does with each request it decodes.
enum class Behaviour {
    Answer,          // the scripted reply
    Silent,          // never answers (and never closes)
    CloseOnRequest,  // closes the connection instead of answering
};

class SimServer {
public:
    struct Options {
        std::uint32_t address = 0x7F000001;  // a loopback address
        // Port on which to answer discovery requests; 0 answers none.
        std::uint16_t discoveryPort = 0;
        // Port of the command listener; 0 lets the system choose.
        std::uint16_t commandPort = 0;
    };

    SimServer();
    explicit SimServer(Options options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    std::uint16_t port() const { return commandPort_; }
    std::uint32_t address() const { return options_.address; }
    bool listening() const { return listener_ >= 0; }

    // Scripting. Every kind answers 0 by default, except Connect, which
    // answers the full reply 11 (connectReply).
    void setReplyCode(common::RequestKind kind, std::int32_t code);
    void setConnectReply(const common::ServerMessage& reply);
    // A raw frame payload sent as the reply to this kind instead.
    void setRawReply(common::RequestKind kind, std::vector<std::uint8_t> payload);
    void setBehaviour(Behaviour behaviour);
    // Called on the server's thread for each decoded request, after the reply.
    void onRequest(std::function<void(const common::RequestMessage&)> hook);

    // Observation.
    std::vector<common::RequestMessage> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    std::optional<common::RequestMessage> lastRequest(common::RequestKind kind) const;
    bool waitForClient(std::chrono::milliseconds timeout = 5s) const;
    bool waitForClientGone(std::chrono::milliseconds timeout = 5s) const;
    int connectionsAccepted() const { return accepted_.load(); }
    int discoveryRequests() const { return discoveryRequests_.load(); }

    // Sending to the current client.
    bool sendNotification(const common::ServerMessage& message);
    bool sendFrame(const std::vector<std::uint8_t>& payload);
    void closeClient();

    // Data: through the client's shared memory (a local client) or as one
    // datagram to the client's port from the server's address (a remote one).
    bool sendGazeSample(const common::GazeSampleRecord& record);
    bool sendEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image);
    bool sendDataMessage(const std::vector<std::uint8_t>& message);
    // Writes a raw length into the shared-memory slot and signals it.
    bool writeSharedMemoryLength(std::int32_t length);
    // A datagram to the client's data port from another loopback address.
    bool sendDatagramFrom(std::uint32_t fromAddress, const std::vector<std::uint8_t>& payload);

private:
    struct Client;

    void acceptLoop();
    void serveClient(std::shared_ptr<Client> client);
    void handleRequest(Client& client, const common::RequestMessage& request);
    bool openSharedMemory(Client& client, std::int32_t sessionId);
    std::shared_ptr<Client> currentClient() const;

    Options options_;
    int listener_ = -1;
    std::uint16_t commandPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> discoveryRequests_{0};

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<common::RequestKind, std::int32_t> replyCodes_;
    std::map<common::RequestKind, std::vector<std::uint8_t>> rawReplies_;
    common::ServerMessage connectReply_;
    Behaviour behaviour_ = Behaviour::Answer;
    std::function<void(const common::RequestMessage&)> hook_;
    std::vector<common::RequestMessage> requests_;
    std::shared_ptr<Client> client_;

    std::unique_ptr<common::UdpConnection> discovery_;
    std::unique_ptr<common::UdpConnection> dataSender_;
    std::thread acceptThread_;
};

// A device part, a server screen of 2560 x 1440 pixels and 597 x 336 mm.
common::ServerMessage makeConnectReply();
// A gaze sample with every group present, values derived from the stamp.
common::GazeSampleRecord makeGazeSample(std::int64_t stamp);

}  // namespace svtest
