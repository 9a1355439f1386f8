// The process-wide state of the C interface: the one session and, per listener
// kind, the adapter that forwards its deliveries to the C callback and the
// lock that serialises registrations of that kind.
#pragma once

#include <atomic>
#include <cstddef>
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

// The one session. Read by every call without a lock (a callback that calls
// exit() releases it while other threads may be inside calls), written only
// by init, destroy and release.
class SessionHolder {
public:
    SessionHolder() = default;
    ~SessionHolder() { reset(); }
    SessionHolder(const SessionHolder&) = delete;
    SessionHolder& operator=(const SessionHolder&) = delete;

    svapi::SVApi* get() const noexcept { return session_.load(std::memory_order_acquire); }
    svapi::SVApi* operator->() const noexcept { return get(); }
    svapi::SVApi& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return get() == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return get() != nullptr; }

    SessionHolder& operator=(std::unique_ptr<svapi::SVApi> session) noexcept {
        delete session_.exchange(session.release(), std::memory_order_acq_rel);
        return *this;
    }
    // Empties the holder first: whatever runs while the session is being
    // destroyed finds no session.
    std::unique_ptr<svapi::SVApi> take() noexcept {
        return std::unique_ptr<svapi::SVApi>(session_.exchange(nullptr, std::memory_order_acq_rel));
    }
    void reset() noexcept { take().reset(); }

private:
    std::atomic<svapi::SVApi*> session_{nullptr};
};

struct CApiState {
    CApiState() = default;
    // Unload: release(), see below.
    ~CApiState();
    CApiState(const CApiState&) = delete;
    CApiState& operator=(const CApiState&) = delete;

    // Destroys the session, then the adapters: the session's destructor
    // unregisters its listeners and joins every thread that could call one.
    // A second call finds nothing left. Inside a callback (the process ending
    // there: exit() or the fatal path) and in a child of fork() that
    // inherited the session, nothing is destroyed: other threads may be
    // inside a call or a delivery, and the process ends anyway. The names the
    // session holds in /dev/shm still go at exit (the session library removes
    // those its process made).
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
    SessionHolder apiInstance;
    // The fork generation svInitApi ran in: a child of fork() that inherited
    // the session neither registers (the kinds' locks may be held by a thread
    // of the parent) nor destroys anything.
    std::atomic<std::uint64_t> sessionGeneration{0};

    bool sessionInherited() const noexcept;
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
