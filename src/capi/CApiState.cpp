#include "capi/CApiState.h"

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

void CApiState::release() {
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
