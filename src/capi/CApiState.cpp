#include "capi/CApiState.h"

#include <memory>
#include <vector>

#include "capi/CallbackAdapters.h"
#include "platform/Threads.h"

namespace svcapi {

namespace {

CApiState libraryState;

// Constructed by the first releaseAtExit; destroyed, like every static of
// this library, at process exit or when the library is unloaded.
struct ReleaseOnDestruction {
    ~ReleaseOnDestruction() { libraryState.release(); }
};

}  // namespace

CApiState::~CApiState() { release(); }

bool CApiState::sessionInherited() const noexcept {
    return platform::forkGeneration() != sessionGeneration.load();
}

namespace {

// What a release inside a callback or a forked child leaves alone, kept
// reachable for the rest of the process's life.
struct LeftAlone {
    std::vector<std::unique_ptr<svapi::SVApi>> sessions;
    std::vector<std::shared_ptr<void>> adapters;
};

LeftAlone& leftAlone() {
    static LeftAlone* const kept = new LeftAlone;
    return *kept;
}

template <typename Listener>
void leaveAlone(std::unique_ptr<Listener>& adapter, LeftAlone& kept) {
    if (adapter) {
        kept.adapters.push_back(std::shared_ptr<Listener>(std::move(adapter)));
    }
}

template <typename Listener>
void leaveAlone(EarlierAdapters<Listener>& earlier, LeftAlone& kept) {
    for (auto& entry : earlier.entries) {
        leaveAlone(entry.adapter, kept);
    }
    earlier.entries.clear();
}

}  // namespace

void CApiState::release() {
    if (apiInstance && (insideCallback() || sessionInherited())) {
        try {
            LeftAlone& kept = leftAlone();
            kept.sessions.push_back(apiInstance.take());
            leaveAlone(deviceEventAdapter, kept);
            leaveAlone(gazeSampleAdapter, kept);
            leaveAlone(eyeImageAdapter, kept);
            leaveAlone(gazeEventAdapter, kept);
            leaveAlone(earlierDeviceEventAdapters, kept);
            leaveAlone(earlierGazeSampleAdapters, kept);
            leaveAlone(earlierEyeImageAdapters, kept);
            leaveAlone(earlierGazeEventAdapters, kept);
        } catch (...) {
            // No memory for the record: let go of the pointers unrecorded.
            static_cast<void>(apiInstance.take().release());
            static_cast<void>(deviceEventAdapter.release());
            static_cast<void>(gazeSampleAdapter.release());
            static_cast<void>(eyeImageAdapter.release());
            static_cast<void>(gazeEventAdapter.release());
        }
        return;
    }
    apiInstance.reset();
    deviceEventAdapter.reset();
    gazeSampleAdapter.reset();
    eyeImageAdapter.reset();
    gazeEventAdapter.reset();
    earlierDeviceEventAdapters.entries.clear();
    earlierGazeSampleAdapters.entries.clear();
    earlierEyeImageAdapters.entries.clear();
    earlierGazeEventAdapters.entries.clear();
}

CApiState& cApiState() { return libraryState; }

void releaseAtExit() { static ReleaseOnDestruction release; }

}  // namespace svcapi
