// The data channel of a connection to a remote server: one UDP datagram per
// message, accepted only from the server's address, queued in arrival order.
#pragma once

#include <cstdint>
#include <memory>

#include "api/DataQueue.h"
#include "api/DataQueueDispatcher.h"
#include "transport/UdpConnection.h"

namespace svapi {
namespace impl {

class DataQueueDispatcherUdp : public DataQueueDispatcher {
public:
    explicit DataQueueDispatcherUdp(std::uint32_t serverAddress);
    ~DataQueueDispatcherUdp() override;

    void stop() override;
    DataQueueItem nextData() override;
    std::shared_ptr<DataQueue> sharedQueue() override { return queue_; }

    // The port the system chose for the socket (0 without a bind).
    std::uint16_t localPort() const noexcept { return localPort_; }

    void onDatagram(const common::UdpConnection::ClientData& datagram);
    void onGazeSample(const common::UdpConnection::ClientData& datagram);
    void onEyeImage(const common::UdpConnection::ClientData& datagram);

private:
    common::UdpConnection connection_;
    std::uint32_t serverAddress_;
    std::uint16_t localPort_ = 0;
    std::shared_ptr<DataQueue> queue_ = std::make_shared<DataQueue>();
};

}  // namespace impl
}  // namespace svapi
