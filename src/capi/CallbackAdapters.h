// Registration of the C callbacks. Each registration builds an adapter that
// the session calls as its listener and that forwards every delivery to the C
// function; the state's holder owns it, the session only refers to it.
//
// Lock order: the kind's lock of the state, then (inside the session) the
// session's listener lock. A delivery takes no lock of ours; the session's
// listener lock already holds a registration of its kind back until the
// delivery has returned.
#pragma once

#include "capi/CApiState.h"
#include "svapi/SVApiC.h"

namespace svcapi {

// Each does nothing without a session.
void registerDeviceEventCallback(CApiState& state, SVCDeviceEventCallback function);
void registerGazeSampleCallback(CApiState& state, SVCGazeSampleCallback function);
void registerEyeImageCallback(CApiState& state, SVCEyeImageCallback function);
void registerGazeEventCallback(CApiState& state, SVCGazeEventACallback functionA,
                               SVCGazeEventBCallback functionB);

}  // namespace svcapi
