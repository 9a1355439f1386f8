// The receiving end of one connection's gaze-data stream, as the session's data
// thread sees it.
#pragma once

#include <memory>

#include "svapi/SVApi.h"

namespace svapi {
namespace impl {

// One queued item: exactly one of the two is set; neither set is the empty
// item that nextData returns once the dispatcher is stopped.
struct DataQueueItem {
    std::shared_ptr<SVGazeSample> gazeSample;
    std::shared_ptr<SVEyeImage> eyeImage;

    bool empty() const noexcept { return !gazeSample && !eyeImage; }
};

class DataQueue;

class DataQueueDispatcher {
public:
    virtual ~DataQueueDispatcher() = default;
    // Stops delivering and wakes a waiting nextData.
    virtual void stop() = 0;
    // Blocks until an item is queued or the dispatcher is stopped.
    virtual DataQueueItem nextData() = 0;
    // The queue that nextData reads. A data thread holds it, so that the
    // dispatcher can go (its receiving thread joined, its names removed)
    // while that thread still waits on the stopped queue.
    virtual std::shared_ptr<DataQueue> sharedQueue() = 0;
};

}  // namespace impl
}  // namespace svapi
