/*
 * Builds the names of a session's shared kernel objects, takes them apart again, and uses both to
 * sweep away leftovers. The parser cuts its suffixes out of what sharedObjectName returns, so a
 * changed suffix reaches builder and parser together. The sweep hands the platform layer a prefix
 * and a predicate that approves a removal only when a process id can be read from the remainder of
 * the name.
 */
#include "transport/KernelObjectName.h"

#include <cstdlib>

#include "common/Assert.h"
#include "common/ScrambledText.h"
#include "platform/SharedMemoryCleanup.h"
#include "platform/Threads.h"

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
    // Measured on the finished text, so the namespace prefix counts too: "Local" and its backslash
    // use 6 of the 260 characters and leave 254.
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

namespace {

// A kind without a suffix: sharedObjectName gives the prefix alone.
constexpr int kPrefixAlone = -1;
// The 24 bits of a process id that a session id keeps.
constexpr std::uint32_t kSessionProcessIdMask = 0xFFFFFFu;
// The longest decimal session id: a minus sign and ten digits.
constexpr std::size_t kLongestSessionId = 11;

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

std::optional<std::uint32_t> sessionObjectProcessId(const std::string& rest) {
    const std::string prefix = sharedObjectName(kPrefixAlone);
    for (const int kind : {kSharedObjectDataReady, kSharedObjectControl, kSharedObjectDataChannel}) {
        const std::string suffix = sharedObjectName(kind).substr(prefix.size());
        // The three suffixes start with different letters, so at most one matches and a bad id
        // after it can end the search.
        if (!startsWith(rest, suffix)) {
            continue;
        }
        std::string id = rest.substr(suffix.size());
        const std::string lock = sharedLockSuffix();
        // Only a data channel may carry the lock suffix: "Share5Lock" gives the id "5", while
        // "ReadySem5Lock" keeps its letters and fails the digit test.
        if (kind == kSharedObjectDataChannel && id.size() > lock.size() &&
            id.compare(id.size() - lock.size(), lock.size(), lock) == 0) {
            id.resize(id.size() - lock.size());
        }
        const std::size_t sign = !id.empty() && id[0] == '-' ? 1 : 0;
        // Refuses an empty id and a lone minus; the length cap also keeps strtoll from
        // overflowing.
        if (id.size() <= sign || id.size() > kLongestSessionId) {
            return std::nullopt;
        }
        for (std::size_t i = sign; i < id.size(); ++i) {
            if (id[i] < '0' || id[i] > '9') {
                return std::nullopt;
            }
        }
        const long long value = std::strtoll(id.c_str(), nullptr, 10);
        if (value < INT32_MIN || value > INT32_MAX) {
            return std::nullopt;
        }
        // The cast keeps the bit pattern of a negative id: -16777211 is 0xFF000005 and gives
        // process id 5.
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) & kSessionProcessIdMask;
    }
    return std::nullopt;
}

int removeStaleSessionObjects() {
    // Masked like the parsed ids, or a larger process id would never equal its own.
    const std::uint32_t self = platform::currentProcessId() & kSessionProcessIdMask;
    const std::string prefix = kernelObjectName(sharedObjectName(kPrefixAlone));
    return platform::removeStaleSharedObjects(prefix, [self](const std::string& rest) {
        const std::optional<std::uint32_t> owner = sessionObjectProcessId(rest);
        return owner && (*owner == self || !platform::processExists(*owner));
    });
}

}  // namespace common
