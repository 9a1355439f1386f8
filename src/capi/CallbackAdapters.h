// Registration of the C callbacks. Each registration builds an adapter that
// the session calls as its listener and that forwards every delivery to the C
// function; the state's holder owns it, the session only refers to it.
//
// Locks: the kind's lock of the state guards its holder and earlier adapters
// and is released before the session is called, so it is never held together
// with the session's listener lock. A delivery takes no lock of ours; the
// session's listener lock already holds a registration of its kind back until
// the delivery has returned. A callback may therefore register any kind of its
// own lock group while other threads register the same kinds.
#pragma once

#include "capi/CApiState.h"
#include "svapi/SVApiC.h"

namespace svcapi {

// True while this thread is inside one of the C callbacks.
bool insideCallback() noexcept;

// Each does nothing without a session, or with one a fork()ed child inherited.
void registerDeviceEventCallback(CApiState& state, SVCDeviceEventCallback function);
void registerGazeSampleCallback(CApiState& state, SVCGazeSampleCallback function);
void registerEyeImageCallback(CApiState& state, SVCEyeImageCallback function);
void registerGazeEventCallback(CApiState& state, SVCGazeEventACallback functionA,
                               SVCGazeEventBCallback functionB);

}  // namespace svcapi
