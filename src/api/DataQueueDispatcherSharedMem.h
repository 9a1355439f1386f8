// The data channel of a connection to a server on this computer: the server
// writes one message at a time into named shared memory and releases the
// data-ready semaphore; a poll thread reads it, keeps only strictly newer
// stamps per kind, and queues the items for the session's data thread.
//
// The poll thread never waits without limit: other processes may take the
// posts meant for it (stop's among them), so each wait ends after
// kPollWaitTicks and the stop flag is tested again. A wake serves the newest
// message only, and takes every further post with it in one step, however
// many there are: the slot holds nothing older anyway. Between messages the
// thread also notices a channel lock that a process kept when it ended (see
// SharedMemoryChannel).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/DataQueue.h"
#include "api/DataQueueDispatcher.h"
#include "common/WorkerThread.h"
#include "protocol/DataMessages.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"

namespace svapi {
namespace impl {

class DataQueueDispatcherSharedMem : public DataQueueDispatcher {
public:
    // Room for the largest message, an eye image.
    static constexpr int kChannelCapacity = 81009;
    // The longest wait of the poll thread for the data-ready semaphore:
    // 200 ms, within the stop grace of a quarter second.
    static constexpr std::int64_t kPollWaitTicks = 2000000;

    explicit DataQueueDispatcherSharedMem(std::int32_t sessionId);
    ~DataQueueDispatcherSharedMem() override;

    void stop() override;
    DataQueueItem nextData() override;
    std::shared_ptr<DataQueue> sharedQueue() override { return queue_; }

    // False when the session's shared-memory objects could not be created
    // (a name already taken, or the system refused): no data can arrive.
    bool isValid() const noexcept;

    bool poll();
    std::optional<DataQueueItem> readGazeSample(const std::uint8_t* first, const std::uint8_t* last);
    // An eye-image message of length bytes whose head is first..last, the
    // rest of it read into the spare image already.
    std::optional<DataQueueItem> readEyeImage(const std::uint8_t* first, const std::uint8_t* last,
                                              std::size_t length);

private:
    std::shared_ptr<DataQueue> queue_ = std::make_shared<DataQueue>();
    std::int64_t lastGazeStamp_ = 0;
    std::int64_t lastEyeImageStamp_ = 0;
    common::SharedMemoryChannel channel_;
    common::NamedSemaphore dataReady_;
    // Every message's first bytes are read into head_, enough for a whole
    // gaze sample; the rest of a longer one goes straight into the image the
    // application will get, spareImage_, whose storage is made before the
    // wait for data and kept until an image is delivered in it.
    static constexpr std::size_t kHeadBytes = 256;
    static constexpr std::size_t kImageBytesInHead = kHeadBytes - common::dataMessageHeaderSize;
    static constexpr std::size_t kImageBytesAfterHead = common::eyeImageSize - kImageBytesInHead;
    static_assert(kHeadBytes >= common::gazeSampleMessageSize && kHeadBytes < common::eyeImageMessageSize,
                  "a gaze sample fits the head, an eye image does not");
    static_assert(kHeadBytes + kImageBytesAfterHead == static_cast<std::size_t>(kChannelCapacity),
                  "head and image take the largest message");
    std::array<std::uint8_t, kHeadBytes> head_{};
    std::shared_ptr<SVEyeImage> spareImage_;
    std::unique_ptr<common::WorkerThread> pollThread_;
};

}  // namespace impl
}  // namespace svapi
