#include "api/DataQueueDispatcherUdp.h"

#include <memory>

#include "protocol/DataMessages.h"
#include "transport/Ipv4Address.h"

namespace svapi {
namespace impl {

namespace {
constexpr std::uint8_t kGazeSampleType = 0;
constexpr std::uint8_t kEyeImageType = 1;
}  // namespace

DataQueueDispatcherUdp::DataQueueDispatcherUdp(std::uint32_t serverAddress)
    : connection_([this](const common::UdpConnection::ClientData& d) { onDatagram(d); }),
      serverAddress_(serverAddress) {
    // Opened and bound last, once the queue exists, so that no datagram can
    // reach the handler earlier.
    connection_.open(false);
    connection_.bind(common::anyAddress(), 0);
    // Port 0 in the bind lets the system choose, so the real number can be read only now.
    localPort_ = connection_.port();
}

DataQueueDispatcherUdp::~DataQueueDispatcherUdp() {
    stop();
    // queue_ is declared after connection_ and so destroyed before it; the connection must end
    // here, while its handler still has a queue.
    connection_.stop();
}

void DataQueueDispatcherUdp::stop() { queue_->stop(); }

DataQueueItem DataQueueDispatcherUdp::nextData() { return queue_->next(); }

void DataQueueDispatcherUdp::onDatagram(const common::UdpConnection::ClientData& datagram) {
    // The empty test also protects the read of payload[0] below.
    if (datagram.address != serverAddress_ || datagram.payload.empty()) {
        return;
    }
    switch (datagram.payload[0]) {
        case kGazeSampleType: onGazeSample(datagram); break;
        case kEyeImageType: onEyeImage(datagram); break;
        default: break;  // not a data message: dropped, the stream goes on
    }
}

void DataQueueDispatcherUdp::onGazeSample(const common::UdpConnection::ClientData& datagram) {
    const std::optional<common::GazeSampleRecord> record =
        common::decodeGazeSample(datagram.payload);
    if (!record || queue_->stopped()) {
        return;
    }
    DataQueueItem item;
    item.gazeSample = std::make_shared<SVGazeSample>(common::toSVGazeSample(*record));
    queue_->push(std::move(item));
}

void DataQueueDispatcherUdp::onEyeImage(const common::UdpConnection::ClientData& datagram) {
    auto image = std::make_shared<SVEyeImage>();
    if (!common::decodeEyeImage(datagram.payload, *image) || queue_->stopped()) {
        return;
    }
    DataQueueItem item;
    item.eyeImage = std::move(image);
    queue_->push(std::move(item));
}

}  // namespace impl
}  // namespace svapi
