// How the session's threads call the application's listeners.
#pragma once

#include "api/CatchAll.h"
#include "common/Trace.h"

namespace svapi {
namespace impl {

// Calls a listener on one of the session's threads. An exception that leaves
// the listener is dropped there: the thread goes on delivering and the
// listener stays registered. A thread being cancelled unwinds as it must.
template <typename Call>
void callListener(Call&& call) {
    if (!catchAll(call)) {
        SV_TRACE("callListener", "a listener threw; dropped");
    }
}

// Marks this thread, for as long as the object lives, as calling a gaze-sample
// or eye-image listener of `session`: the session's data thread, which a
// disconnect made from inside that listener cannot join.
class DataDelivery {
public:
    explicit DataDelivery(const void* session);
    ~DataDelivery();
    DataDelivery(const DataDelivery&) = delete;
    DataDelivery& operator=(const DataDelivery&) = delete;

    // True on a thread inside a data listener of `session`.
    static bool isRunningFor(const void* session);

private:
    const void* previous_;
};

}  // namespace impl
}  // namespace svapi
