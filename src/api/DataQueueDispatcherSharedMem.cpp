#include "api/DataQueueDispatcherSharedMem.h"

#include <string>

#include "protocol/DataMessages.h"
#include "transport/KernelObjectName.h"

namespace svapi {
namespace impl {

namespace {
constexpr std::int64_t kChannelLockTimeout = 10000;  // 1 ms
constexpr std::uint8_t kGazeSampleType = 0;
constexpr std::uint8_t kEyeImageType = 1;
}  // namespace

DataQueueDispatcherSharedMem::DataQueueDispatcherSharedMem(std::int32_t sessionId) {
    const std::string id = std::to_string(sessionId);
    channel_ = common::SharedMemoryChannel::create(
        common::sharedObjectName(common::kSharedObjectDataChannel) + id, kChannelCapacity);
    dataReady_ = common::NamedSemaphore(
        common::sharedObjectName(common::kSharedObjectDataReady) + id, 1, 1);
    pollThread_ = std::make_unique<common::WorkerThread>([this] { return poll(); }, std::string());

    // A message that is never delivered, since its stamp is not above 0.
    // Both semaphores may be older ones of the same name, joined with
    // whatever count they have: neither wait here may last, or connect
    // would never return.
    common::GazeSampleRecord blank;
    blank.single1 = SVInvalidValue;
    blank.single2 = SVInvalidValue;
    channel_.write(common::encodeGazeSample(blank), kChannelLockTimeout);
    // Take the initial count, so the first wait lasts until the server (or
    // stop) releases the semaphore.
    if (isValid()) {
        dataReady_.waitFor(kChannelLockTimeout);
    }
    pollThread_->start();
}

DataQueueDispatcherSharedMem::~DataQueueDispatcherSharedMem() {
    stop();
    pollThread_->stop();
}

bool DataQueueDispatcherSharedMem::isValid() const noexcept {
    return channel_.isValid() && dataReady_.isValid();
}

void DataQueueDispatcherSharedMem::stop() {
    queue_.stop();
    dataReady_.release();
}

DataQueueItem DataQueueDispatcherSharedMem::nextData() { return queue_.next(); }

bool DataQueueDispatcherSharedMem::poll() {
    if (queue_.stopped()) {
        return false;
    }
    if (!dataReady_.wait()) {
        // The system refused the semaphore: there is no signal to wait for.
        return false;
    }
    const std::optional<std::vector<std::uint8_t>> message = channel_.read(kChannelLockTimeout);
    if (!message || message->empty() || queue_.stopped()) {
        return true;
    }
    std::optional<DataQueueItem> item;
    switch ((*message)[0]) {
        case kGazeSampleType: item = readGazeSample(*message); break;
        case kEyeImageType: item = readEyeImage(*message); break;
        default: break;  // not a data message: dropped, the stream goes on
    }
    if (!item) {
        return true;
    }
    return queue_.push(std::move(*item));
}

std::optional<DataQueueItem> DataQueueDispatcherSharedMem::readGazeSample(
    const std::vector<std::uint8_t>& message) {
    const std::optional<common::GazeSampleRecord> record = common::decodeGazeSample(message);
    if (!record || record->stamp <= lastGazeStamp_) {
        return std::nullopt;
    }
    lastGazeStamp_ = record->stamp;
    DataQueueItem item;
    item.gazeSample = std::make_shared<SVGazeSample>(common::toSVGazeSample(*record));
    return item;
}

std::optional<DataQueueItem> DataQueueDispatcherSharedMem::readEyeImage(
    const std::vector<std::uint8_t>& message) {
    auto image = std::make_shared<SVEyeImage>();
    const std::optional<std::int64_t> stamp = common::decodeEyeImage(message, *image);
    if (!stamp || *stamp <= lastEyeImageStamp_) {
        return std::nullopt;
    }
    lastEyeImageStamp_ = *stamp;
    DataQueueItem item;
    item.eyeImage = std::move(image);
    return item;
}

}  // namespace impl
}  // namespace svapi
