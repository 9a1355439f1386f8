#include "support/SimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "common/Version.h"
#include "transport/FramedConnection.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"
#include "transport/TcpSocket.h"
#include "transport/TcpStream.h"
#include "transport/UdpConnection.h"

namespace svtest {

namespace {

constexpr std::int64_t kReceivePollTicks = 1000000;  // 100 ms
constexpr int kChannelCapacity = 81009;

}  // namespace

struct SimServer::Client {
    std::unique_ptr<common::FramedConnection> connection;
    std::thread thread;
    std::atomic<bool> gone{false};
    std::uint32_t peerAddress = 0;

    std::mutex dataLock;
    bool local = false;
    std::uint16_t udpPort = 0;
    std::unique_ptr<common::SharedMemoryChannel> channel;
    std::unique_ptr<common::NamedSemaphore> dataReady;
    std::unique_ptr<common::SharedMemoryMapping> rawView;
};

common::ServerMessage makeConnectReply() {
    common::ServerMessage reply(common::ServerMessageCode::ConnectAccepted);
    common::DeviceConfigPart device;
    device.value = 0x1122334455667788ull;
    device.firstText = "Simulated eye tracker";
    device.secondText = "SIM-0001";
    device.flag = true;
    device.values16 = {60, 120, 250, 0, 500};
    device.values8 = {1, 2, 0, 4, 5};
    reply.deviceConfig = device;
    common::ScreenConfigPart screen;
    const char id[] = "SIMULATED-SCREEN";
    std::memcpy(screen.screenId.data(), id, sizeof id - 1);
    screen.width = 2560;
    screen.height = 1440;
    screen.widthMm = 597.0;
    screen.heightMm = 336.0;
    reply.screenConfig = screen;
    return reply;
}

common::GazeSampleRecord makeGazeSample(std::int64_t stamp) {
    const double base = static_cast<double>(stamp);
    common::GazeSampleRecord record;
    record.stamp = stamp;
    record.integer = static_cast<std::int32_t>(stamp % 1000);
    record.pair1 = common::GazePair{base + 0.1, base + 0.2};
    record.pair2 = common::GazePair{base + 1.1, base + 1.2};
    record.pair3 = common::GazePair{base + 2.1, base + 2.2};
    record.triple1 = common::GazeTriple{base + 3.1, base + 3.2, base + 3.3};
    record.single1 = base + 4.0;
    record.pair4 = common::GazePair{base + 5.1, base + 5.2};
    record.triple2 = common::GazeTriple{base + 6.1, base + 6.2, base + 6.3};
    record.single2 = base + 7.0;
    return record;
}

SimServer::SimServer() : SimServer(Options{}) {}

SimServer::SimServer(Options options) : options_(options), connectReply_(makeConnectReply()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        return;
    }
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(options_.address);
    local.sin_port = htons(options_.commandPort);
    socklen_t length = sizeof local;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    commandPort_ = ntohs(local.sin_port);

    dataSender_ = std::make_unique<common::UdpConnection>([](const common::UdpConnection::ClientData&) {});
    dataSender_->open(false);
    dataSender_->bind(options_.address, 0);

    if (options_.discoveryPort != 0) {
        discovery_ = std::make_unique<common::UdpConnection>(
            [this](const common::UdpConnection::ClientData& datagram) {
                const std::vector<std::uint8_t> request = {'S', 'V', 'f', 'i', 'n', 'd'};
                if (datagram.payload != request) {
                    return;
                }
                ++discoveryRequests_;
                const std::vector<std::uint8_t> reply = {
                    'S', 'V', 'p', static_cast<std::uint8_t>(commandPort_ & 0xFF),
                    static_cast<std::uint8_t>(commandPort_ >> 8)};
                discovery_->send(datagram.address, datagram.port, reply);
            });
        discovery_->open(false);
        discovery_->bind(options_.address, options_.discoveryPort);
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

SimServer::~SimServer() {
    stopping_ = true;
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> guard(lock_);
        client = std::move(client_);
    }
    if (client) {
        client->connection->stop();
        if (client->thread.joinable()) {
            client->thread.join();
        }
    }
    if (discovery_) {
        discovery_->stop();
    }
    if (dataSender_) {
        dataSender_->stop();
    }
}

void SimServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto impl = std::make_unique<common::TcpSocket::Impl>();
        impl->socket = fd;
        impl->endpoint.address = ntohl(from.sin_addr.s_addr);
        impl->endpoint.port = ntohs(from.sin_port);
        auto stream = std::make_unique<common::TcpStream>(common::TcpSocket(std::move(impl)));
        auto client = std::make_shared<Client>();
        client->peerAddress = ntohl(from.sin_addr.s_addr);
        client->connection = std::make_unique<common::FramedConnection>(std::move(stream));

        std::shared_ptr<Client> previous;
        {
            std::lock_guard<std::mutex> guard(lock_);
            previous = std::move(client_);
            client_ = client;
        }
        if (previous) {
            previous->connection->stop();
            if (previous->thread.joinable()) {
                previous->thread.join();
            }
        }
        ++accepted_;
        client->thread = std::thread([this, client] { serveClient(client); });
        changed_.notify_all();
    }
}

void SimServer::serveClient(std::shared_ptr<Client> client) {
    while (!stopping_ && client->connection->isAlive()) {
        const std::optional<std::vector<std::uint8_t>> frame =
            client->connection->receive(kReceivePollTicks);
        if (!frame) {
            continue;
        }
        const std::optional<common::RequestMessage> request =
            common::decodeRequest(*frame, common::protocolVersion());
        if (!request) {
            continue;
        }
        handleRequest(*client, *request);
    }
    client->gone = true;
    changed_.notify_all();
}

void SimServer::handleRequest(Client& client, const common::RequestMessage& request) {
    if (request.kind == common::RequestKind::Connect) {
        std::lock_guard<std::mutex> guard(client.dataLock);
        if (request.connectionType &&
            *request.connectionType == static_cast<std::int32_t>(common::ConnectionType::SharedMemory) &&
            request.sessionId) {
            client.local = true;
            openSharedMemory(client, *request.sessionId);
        } else if (request.udpPort) {
            client.local = false;
            client.udpPort = *request.udpPort;
        }
    }
    Behaviour behaviour;
    std::optional<std::vector<std::uint8_t>> reply;
    std::function<void(const common::RequestMessage&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        behaviour = behaviour_;
        hook = hook_;
        const auto raw = rawReplies_.find(request.kind);
        if (raw != rawReplies_.end()) {
            reply = raw->second;
        } else {
            std::int32_t code = request.kind == common::RequestKind::Connect ? 11 : 0;
            const auto scripted = replyCodes_.find(request.kind);
            if (scripted != replyCodes_.end()) {
                code = scripted->second;
            }
            const common::ServerMessage message =
                code == 11 ? connectReply_
                           : common::ServerMessage(static_cast<common::ServerMessageCode>(code));
            reply = common::encodeServerMessage(message, common::protocolVersion());
        }
    }
    changed_.notify_all();
    switch (behaviour) {
        case Behaviour::Silent:
            break;
        case Behaviour::CloseOnRequest:
            client.connection->stop();
            break;
        case Behaviour::Answer:
            client.connection->send(*reply);
            break;
    }
    if (hook) {
        hook(request);
    }
}

bool SimServer::openSharedMemory(Client& client, std::int32_t sessionId) {
    const std::string id = std::to_string(sessionId);
    client.channel = std::make_unique<common::SharedMemoryChannel>();
    client.dataReady = std::make_unique<common::NamedSemaphore>();
    const bool channelOpen = client.channel->open(
        common::sharedObjectName(common::kSharedObjectDataChannel) + id, kChannelCapacity);
    const bool semaphoreOpen =
        client.dataReady->open(common::sharedObjectName(common::kSharedObjectDataReady) + id);
    client.rawView = std::make_unique<common::SharedMemoryMapping>();
    client.rawView->open(common::sharedObjectName(common::kSharedObjectDataChannel) + id,
                         kChannelCapacity + 4);
    return channelOpen && semaphoreOpen;
}

std::shared_ptr<SimServer::Client> SimServer::currentClient() const {
    std::lock_guard<std::mutex> guard(lock_);
    return client_;
}

void SimServer::setReplyCode(common::RequestKind kind, std::int32_t code) {
    std::lock_guard<std::mutex> guard(lock_);
    replyCodes_[kind] = code;
}

void SimServer::setConnectReply(const common::ServerMessage& reply) {
    std::lock_guard<std::mutex> guard(lock_);
    connectReply_ = reply;
}

void SimServer::setRawReply(common::RequestKind kind, std::vector<std::uint8_t> payload) {
    std::lock_guard<std::mutex> guard(lock_);
    rawReplies_[kind] = std::move(payload);
}

void SimServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> guard(lock_);
    behaviour_ = behaviour;
}

void SimServer::onRequest(std::function<void(const common::RequestMessage&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

std::vector<common::RequestMessage> SimServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

bool SimServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

std::optional<common::RequestMessage> SimServer::lastRequest(common::RequestKind kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->kind == kind) {
            return *it;
        }
    }
    return std::nullopt;
}

bool SimServer::waitForClient(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        return client_ && !client_->gone &&
               client_->connection->state() == common::FramedConnection::State::Established;
    });
}

bool SimServer::waitForClientGone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return !client_ || client_->gone.load(); });
}

bool SimServer::sendNotification(const common::ServerMessage& message) {
    return sendFrame(common::encodeServerMessage(message, common::protocolVersion()));
}

bool SimServer::sendFrame(const std::vector<std::uint8_t>& payload) {
    const auto client = currentClient();
    return client && client->connection->send(payload);
}

void SimServer::closeClient() {
    if (const auto client = currentClient()) {
        client->connection->stop();
    }
}

bool SimServer::sendDataMessage(const std::vector<std::uint8_t>& message) {
    const auto client = currentClient();
    if (!client) {
        return false;
    }
    std::lock_guard<std::mutex> guard(client->dataLock);
    if (client->local) {
        if (!client->channel || !client->channel->write(message)) {
            return false;
        }
        client->dataReady->release();
        return true;
    }
    return client->udpPort != 0 && dataSender_->send(client->peerAddress, client->udpPort, message);
}

bool SimServer::sendGazeSample(const common::GazeSampleRecord& record) {
    return sendDataMessage(common::encodeGazeSample(record));
}

bool SimServer::sendEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image) {
    return sendDataMessage(common::encodeEyeImage(stamp, image));
}

bool SimServer::writeSharedMemoryLength(std::int32_t length) {
    const auto client = currentClient();
    if (!client) {
        return false;
    }
    std::lock_guard<std::mutex> guard(client->dataLock);
    if (!client->local || !client->channel) {
        return false;
    }
    // The slot's length field, at offset 0, written through a second view of
    // the same mapping.
    if (!client->rawView || client->rawView->view() == nullptr) {
        return false;
    }
    std::memcpy(client->rawView->view(), &length, sizeof length);
    return client->dataReady->release();
}

bool SimServer::sendDatagramFrom(std::uint32_t fromAddress, const std::vector<std::uint8_t>& payload) {
    const auto client = currentClient();
    if (!client || client->udpPort == 0) {
        return false;
    }
    common::UdpConnection other([](const common::UdpConnection::ClientData&) {});
    other.open(false);
    other.bind(fromAddress, 0);
    const bool sent = other.send(client->peerAddress, client->udpPort, payload);
    other.stop();
    return sent;
}

}  // namespace svtest
