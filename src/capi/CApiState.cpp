#include "capi/CApiState.h"

namespace svcapi {

namespace {
CApiState libraryState;
}  // namespace

CApiState::~CApiState() {
    apiInstance.reset();
    deviceEventAdapter.reset();
    gazeSampleAdapter.reset();
    eyeImageAdapter.reset();
    gazeEventAdapter.reset();
}

CApiState& cApiState() { return libraryState; }

}  // namespace svcapi
