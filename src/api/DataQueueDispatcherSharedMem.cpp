#include "api/DataQueueDispatcherSharedMem.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/ScrambledText.h"
#include "protocol/DataMessages.h"
#include "transport/KernelObjectName.h"

namespace svapi {
namespace impl {

namespace {
constexpr std::int64_t kChannelLockTimeout = 10000;  // 1 ms
constexpr std::uint8_t kGazeSampleType = 0;
constexpr std::uint8_t kEyeImageType = 1;

// Leaves what it constructs uninitialised: the eye-image decoder overwrites
// every byte of a new image, so zeroing it first would only cost time. The
// image and its reference count still come in one allocation.
template <typename T>
struct UninitialisedAllocator {
    using value_type = T;
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U>
    bool operator==(const UninitialisedAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const UninitialisedAllocator<U>&) const noexcept {
        return false;
    }
};
}  // namespace

DataQueueDispatcherSharedMem::DataQueueDispatcherSharedMem(std::int32_t sessionId) {
    // Names that a crashed session left behind under this id would otherwise
    // block this one's exclusive creation; a few more of other ids go too.
    common::removeStaleSessionObjects(sessionId);
    const std::string id = std::to_string(sessionId);
    channel_ = common::SharedMemoryChannel::create(
        common::sharedObjectName(common::kSharedObjectDataChannel) + id, kChannelCapacity);
    dataReady_ = common::NamedSemaphore(
        common::sharedObjectName(common::kSharedObjectDataReady) + id, 1, 1);
    pollThread_ =
        std::make_unique<common::WorkerThread>([this] { return poll(); }, SV_TEXT("sv-shm-poll").str());

    // A message that is never delivered, since its stamp is not above 0.
    // Both semaphores may be older ones of the same name, joined with
    // whatever count they have: neither wait here may last, or connect
    // would never return.
    common::GazeSampleRecord blank;
    blank.single1 = SVInvalidValue;
    blank.single2 = SVInvalidValue;
    channel_.write(common::encodeGazeSample(blank), kChannelLockTimeout);
    // Take the initial count (and any a joined semaphore held), so the first
    // wait lasts until the server (or stop) releases the semaphore.
    if (isValid()) {
        dataReady_.takeAll();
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
    queue_->stop();
    // Wakes a waiting poll thread at once; should another process take this
    // post, the thread still ends at the end of its bounded wait.
    dataReady_.release();
}

DataQueueItem DataQueueDispatcherSharedMem::nextData() { return queue_->next(); }

bool DataQueueDispatcherSharedMem::poll() {
    if (queue_->stopped()) {
        return false;
    }
    // The next image's storage is made while nothing is waiting for it.
    if (!spareImage_) {
        spareImage_ = std::allocate_shared<SVEyeImage>(UninitialisedAllocator<SVEyeImage>());
    }
    switch (dataReady_.waitForOutcome(kPollWaitTicks)) {
        case common::NamedSemaphore::WaitOutcome::Failed:
            // The system refused the semaphore: there is no signal to wait for.
            return false;
        case common::NamedSemaphore::WaitOutcome::TimedOut:
            channel_.recoverAbandonedLock();
            return true;
        case common::NamedSemaphore::WaitOutcome::Taken:
            break;
    }
    // Posts beyond this one announce nothing the read below does not see.
    dataReady_.takeAll();
    // The head takes a whole gaze sample; of a longer message, whatever
    // follows the head goes straight to its place in the spare image.
    const std::optional<std::size_t> length =
        channel_.readInto(kChannelLockTimeout, head_.data(), head_.size(),
                          spareImage_->data + kImageBytesInHead, kImageBytesAfterHead);
    if (!length || *length == 0 || queue_->stopped()) {
        return true;
    }
    const std::uint8_t* first = head_.data();
    const std::uint8_t* last = first + std::min(*length, head_.size());
    std::optional<DataQueueItem> item;
    switch (*first) {
        case kGazeSampleType:
            if (*length <= head_.size()) {
                item = readGazeSample(first, last);
            }
            break;
        case kEyeImageType: item = readEyeImage(first, last, *length); break;
        default: break;  // not a data message: dropped, the stream goes on
    }
    if (!item) {
        return true;
    }
    return queue_->push(std::move(*item));
}

std::optional<DataQueueItem> DataQueueDispatcherSharedMem::readGazeSample(const std::uint8_t* first,
                                                                          const std::uint8_t* last) {
    const std::optional<common::GazeSampleRecord> record = common::decodeGazeSample(first, last);
    if (!record || record->stamp <= lastGazeStamp_) {
        return std::nullopt;
    }
    lastGazeStamp_ = record->stamp;
    DataQueueItem item;
    item.gazeSample = std::make_shared<SVGazeSample>(common::toSVGazeSample(*record));
    return item;
}

std::optional<DataQueueItem> DataQueueDispatcherSharedMem::readEyeImage(const std::uint8_t* first,
                                                                        const std::uint8_t* last,
                                                                        std::size_t length) {
    // The image bytes behind the head are in the spare image already; an
    // image of a stamp that is not newer leaves it spare.
    const std::optional<std::int64_t> stamp = common::decodeEyeImageHead(
        first, last, length, spareImage_->data, static_cast<int>(sizeof spareImage_->data));
    if (!stamp || *stamp <= lastEyeImageStamp_) {
        return std::nullopt;
    }
    lastEyeImageStamp_ = *stamp;
    DataQueueItem item;
    item.eyeImage = std::move(spareImage_);  // the next poll makes a new spare
    return item;
}

}  // namespace impl
}  // namespace svapi
