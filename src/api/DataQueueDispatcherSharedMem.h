// The data channel of a connection to a server on this computer: the server
// writes one message at a time into named shared memory and releases the
// data-ready semaphore; a poll thread reads it, keeps only strictly newer
// stamps per kind, and queues the items for the session's data thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/DataQueue.h"
#include "api/DataQueueDispatcher.h"
#include "common/WorkerThread.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"

namespace svapi {
namespace impl {

class DataQueueDispatcherSharedMem : public DataQueueDispatcher {
public:
    // Room for the largest message, an eye image.
    static constexpr int kChannelCapacity = 81009;

    explicit DataQueueDispatcherSharedMem(std::int32_t sessionId);
    ~DataQueueDispatcherSharedMem() override;

    void stop() override;
    DataQueueItem nextData() override;

    // False when the session's shared-memory objects could not be created
    // (a name already taken, or the system refused): no data can arrive.
    bool isValid() const noexcept;

    bool poll();
    std::optional<DataQueueItem> readGazeSample(const std::vector<std::uint8_t>& message);
    std::optional<DataQueueItem> readEyeImage(const std::vector<std::uint8_t>& message);

private:
    DataQueue queue_;
    std::int64_t lastGazeStamp_ = 0;
    std::int64_t lastEyeImageStamp_ = 0;
    common::SharedMemoryChannel channel_;
    common::NamedSemaphore dataReady_;
    std::unique_ptr<common::WorkerThread> pollThread_;
};

}  // namespace impl
}  // namespace svapi
