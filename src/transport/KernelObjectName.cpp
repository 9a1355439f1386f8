/*
 * Builds the names of the named objects a session shares and finds the files that stale ones leave
 * in the shared-memory directory. A name grows in steps: the shared prefix, a suffix for the kind,
 * the session id and, for the channel's lock, a closing suffix. The clean-up goes the other way,
 * taking a file name apart by the same pieces to decide whether it is a mapping or a semaphore.
 * Both directions get their texts from the same functions, so a changed text reaches both.
 */
#include "transport/KernelObjectName.h"

#include <cstdlib>
#include <utility>

#include "common/Assert.h"
#include "common/ScrambledText.h"
#include "platform/SharedMemoryCleanup.h"
#include "platform/SharedMemoryNames.h"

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
        // An unknown kind adds nothing; suffixOf and sessionFilePrefix rely on this to get the
        // bare prefix.
        default:
            break;
    }
    return result;
}

std::string sharedLockSuffix() { return SV_TEXT("Lock").str(); }

namespace {

// A kind without a suffix: sharedObjectName gives the prefix alone.
constexpr int kPrefixAlone = -1;
// The longest decimal session id: a minus sign and ten digits.
constexpr std::size_t kLongestSessionId = 11;

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

bool endsWith(const std::string& text, const std::string& end) {
    // Without the size test the subtraction would wrap for a short text and compare would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A session id exactly as the library writes one (std::to_string of an
// int32): no plus sign, no leading zero, no "-0".
bool isSessionId(const std::string& id) {
    const std::size_t sign = !id.empty() && id[0] == '-' ? 1 : 0;
    // Refuses an empty id and a lone minus sign; the upper bound keeps strtoll far from overflow.
    if (id.size() <= sign || id.size() > kLongestSessionId) {
        return false;
    }
    for (std::size_t i = sign; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') {
            return false;
        }
    }
    // Ten digits can still exceed an int32, as 2147483648 does, and writing the value back exposes
    // other spellings: 007 returns as 7, -0 as 0.
    const long long value = std::strtoll(id.c_str(), nullptr, 10);
    return value >= INT32_MIN && value <= INT32_MAX && std::to_string(value) == id;
}

// The file names in the shared-memory directory begin with the POSIX name
// without its slash.
std::string sessionFilePrefix() {
    return platform::posixObjectName(kernelObjectName(sharedObjectName(kPrefixAlone))).substr(1);
}

// The parts of the file names of a session's objects, made once for many names.
struct SessionFileGrammar {
    std::string mappingPrefix = sessionFilePrefix();
    // Members are initialised in declaration order, so mappingPrefix must stay above this one.
    std::string semaphorePrefix = platform::kSemaphoreFilePrefix + mappingPrefix;
    std::string channel = suffixOf(kSharedObjectDataChannel);
    std::string ready = suffixOf(kSharedObjectDataReady);
    std::string lock = sharedLockSuffix();

    static std::string suffixOf(int kind) {
        return sharedObjectName(kind).substr(sharedObjectName(kPrefixAlone).size());
    }

    std::optional<platform::SharedObjectKind> kindOf(const std::string& fileName) const {
        if (startsWith(fileName, semaphorePrefix)) {
            const std::string rest = fileName.substr(semaphorePrefix.size());
            // For Share42Lock the size test is 11 > 5 + 4, leaving the two characters 42 as the
            // id. It also keeps the length passed to substr from wrapping when the two suffixes
            // leave no room for an id.
            if (startsWith(rest, channel) && endsWith(rest, lock) &&
                rest.size() > channel.size() + lock.size() &&
                isSessionId(rest.substr(channel.size(), rest.size() - channel.size() - lock.size()))) {
                return platform::SharedObjectKind::Semaphore;
            }
            if (startsWith(rest, ready) && isSessionId(rest.substr(ready.size()))) {
                return platform::SharedObjectKind::Semaphore;
            }
            return std::nullopt;
        }
        if (startsWith(fileName, mappingPrefix)) {
            const std::string rest = fileName.substr(mappingPrefix.size());
            if (startsWith(rest, channel) && isSessionId(rest.substr(channel.size()))) {
                return platform::SharedObjectKind::Mapping;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<platform::SharedObjectKind> sessionObjectFileKind(const std::string& fileName) {
    return SessionFileGrammar().kindOf(fileName);
}

int removeStaleSessionObjects(std::int32_t sessionId) {
    const SessionFileGrammar grammar;
    const std::string id = std::to_string(sessionId);
    const std::string channel = grammar.mappingPrefix + grammar.channel + id;
    using platform::SharedObjectKind;
    int removed = 0;
    // These three names are tried directly, so this session's leftovers do not depend on how far
    // the bounded sweep below gets.
    for (const auto& [fileName, kind] :
         {std::pair{channel, SharedObjectKind::Mapping},
          std::pair{platform::kSemaphoreFilePrefix + channel + grammar.lock, SharedObjectKind::Semaphore},
          std::pair{grammar.semaphorePrefix + grammar.ready + id, SharedObjectKind::Semaphore}}) {
        if (platform::removeIfStale(fileName, kind)) {
            ++removed;
        }
    }
    return removed + sweepStaleSessionObjects(kSweepEntriesPerConnect);
}

int sweepStaleSessionObjects(std::size_t entries) {
    const SessionFileGrammar grammar;
    // The lambda borrows the local grammar, so it must not be called after this function returns.
    return platform::sweepStaleSharedObjects(
        [&grammar](const std::string& fileName) { return grammar.kindOf(fileName); }, entries);
}

}  // namespace common
