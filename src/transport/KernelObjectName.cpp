#include "transport/KernelObjectName.h"

#include "common/Assert.h"
#include "common/ScrambledText.h"

namespace common {

std::string kernelObjectName(const std::string& name) {
    std::string result = SV_TEXT("Local").str();
    result.reserve(result.size() + 1 + name.size());
    result.push_back('\\');
    for (const char c : name) {
        if (c != '\\') {
            result.push_back(c);
        }
    }
    SV_CHECK(result.size() <= kMaxKernelObjectNameLength, "kernel object name > 260");
    return result;
}

std::string sharedObjectName(int kind) {
    std::string result = SV_TEXT("SVApi.EyeTrackingServer.SessionData.").str();
    switch (kind) {
        case kSharedObjectDataReady:
            result += SV_TEXT("ReadySem").str();
            break;
        case kSharedObjectControl:
            result += SV_TEXT("Control01").str();
            break;
        case kSharedObjectDataChannel:
            result += SV_TEXT("Share").str();
            break;
        default:
            break;
    }
    return result;
}

std::string sharedLockSuffix() { return SV_TEXT("Lock").str(); }

}  // namespace common
