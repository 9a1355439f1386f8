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

}  // namespace impl
}  // namespace svapi
