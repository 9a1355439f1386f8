// The process-wide state of the C interface: the one session and, per listener
// kind, the adapter that forwards its deliveries to the C callback and the
// lock that serialises registrations of that kind.
#pragma once

#include <memory>
#include <mutex>

#include "svapi/SVApi.h"

namespace svcapi {

struct CApiState {
    CApiState() = default;
    // Unload: release(), see below.
    ~CApiState();
    CApiState(const CApiState&) = delete;
    CApiState& operator=(const CApiState&) = delete;

    // Destroys the session, then the adapters: the session's destructor
    // unregisters its listeners and joins every thread that could call one.
    // A second call finds nothing left.
    void release();

    // Each lock is taken before the session's listener lock of its kind, and
    // guards its holder below.
    std::recursive_mutex deviceEventLock;
    std::recursive_mutex gazeSampleLock;
    std::recursive_mutex eyeImageLock;
    std::recursive_mutex gazeEventLock;

    // While a session exists, the listener it holds for a kind is the adapter
    // here, or none. The adapters outlive the session they served until the
    // next registration of their kind, or unload.
    std::unique_ptr<svapi::SVApi::SVDeviceEventCallback> deviceEventAdapter;
    std::unique_ptr<svapi::SVApi::SVGazeSampleCallback> gazeSampleAdapter;
    std::unique_ptr<svapi::SVApi::SVEyeImageCallback> eyeImageAdapter;
    std::unique_ptr<svapi::SVApi::SVGazeEventCallback> gazeEventAdapter;

    // Empty until svInitApi succeeds and again after svDestroyApi. No lock
    // guards it: init and destroy never overlap another call.
    std::unique_ptr<svapi::SVApi> apiInstance;
};

// The state of the process, set up when the library is loaded and released at
// unload.
CApiState& cApiState();

// Called each time a session has been built. At process exit the statics of
// all libraries are destroyed in the reverse order of their construction, and
// the session's destructor needs statics of libSVApi that the first session's
// constructor made, after this state: the state's own destructor would run
// after those are gone. The first call makes a static of its own, after
// them, whose destruction releases the state before them. (Unloading this
// library alone destroys its statics then, while libSVApi is still loaded.)
void releaseAtExit();

}  // namespace svcapi
