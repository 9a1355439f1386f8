// The process-wide state of the C interface: the one session and, per listener
// kind, the adapter that forwards its deliveries to the C callback and the
// lock that serialises registrations of that kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "svapi/SVApi.h"

namespace svcapi {

// Adapters of one kind that the session may still refer to besides the one
// in the kind's holder: those of registrations still inside the session's
// register call (finished 0), and those whose registration finished while a
// later one was already under way (which of the two the session kept is not
// known). A registration destroys the ones whose registration finished before
// it started: its own register call came after theirs, so the session refers
// to them no more.
template <typename Listener>
struct EarlierAdapters {
    struct Entry {
        std::unique_ptr<Listener> adapter;
        std::uint64_t finished = 0;
    };
    std::vector<Entry> entries;
    // When the registration of the adapter in the holder finished.
    std::uint64_t holderFinished = 0;
};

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

    // Each lock guards its kind's holder and earlier adapters below. It is
    // never held while the session is called, so a callback that registers
    // (inside the session's delivery, holding its listener lock) never waits
    // for a registration that waits for that delivery.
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
    EarlierAdapters<svapi::SVApi::SVDeviceEventCallback> earlierDeviceEventAdapters;
    EarlierAdapters<svapi::SVApi::SVGazeSampleCallback> earlierGazeSampleAdapters;
    EarlierAdapters<svapi::SVApi::SVEyeImageCallback> earlierEyeImageAdapters;
    EarlierAdapters<svapi::SVApi::SVGazeEventCallback> earlierGazeEventAdapters;
    // Orders the starts and ends of all registrations.
    std::atomic<std::uint64_t> registrationClock{0};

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
