// The fatal-error path.
//
// It is for broken rules of the libraries' own code: a message the system
// itself built lacking a field, an object in an impossible state, a value
// outside its own table. It is never used for anything that something outside
// the program can cause: bytes from a server are checked by the decoders and
// refused, never reported here.
//
// Every function of common::Assert composes a report, hands it to the logger at
// level 5, calls the installed FatalHandler (if any) and ends the process with
// exit status 1. None of them returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/OwnerTrackingMutex.h"
#include "common/ScrambledText.h"
#include "common/ThreadSafety.h"

namespace common {

using FatalHandler = std::function<void(const char* file, int line, const char* message)>;

struct FatalHandlerRegistry {
    OwnerTrackingMutex handlerLock;  // guards handler and mode
    OwnerTrackingMutex callLock;     // held while a handler runs
    FatalHandler handler SV_GUARDED_BY(handlerLock);
    std::int32_t mode SV_GUARDED_BY(handlerLock) = 0;  // 0 keep the handler, 1 clear it when taken
};

class Assert {
public:
    [[noreturn]] static void fail(const char* file, int line, const char* message);

    // Called by a check that has already found a != b; it does not compare.
    template <typename T>
    [[noreturn]] static void assertEqualLocal(const T& a, const T& b, const char* file, int line,
                                              const char* textA, const char* textB);

    [[noreturn]] static void reportFatal(const char* file, int line, const char* message);
};

// The int instance is visible to the linker: SVApiC exports it, SVApi's
// version script keeps it local.
extern template __attribute__((visibility("default"))) void Assert::assertEqualLocal<int>(
    const int&, const int&, const char*, int, const char*, const char*);
extern template void Assert::assertEqualLocal<char>(const char&, const char&, const char*, int,
                                                    const char*, const char*);
extern template void Assert::assertEqualLocal<unsigned long long>(const unsigned long long&,
                                                                  const unsigned long long&,
                                                                  const char*, int, const char*,
                                                                  const char*);

// The registry of the process: fixed by the first call ever, from its argument.
std::shared_ptr<FatalHandlerRegistry> fatalHandlerRegistry(
    std::shared_ptr<FatalHandlerRegistry> candidate);
bool installFatalHandlerRegistry(std::shared_ptr<FatalHandlerRegistry> registry);
bool setFatalHandler(FatalHandler handler, int mode);
[[noreturn]] void defaultFatalHandler(const char* file, int line, const char* message);
bool installDefaultFatalHandler();

}  // namespace common

// Call-site helpers: every call site passes an empty file text and line 0, and
// its texts scrambled.
#define SV_FAIL(message) ::common::Assert::fail("", 0, SV_TEXT(message).c_str())

#define SV_CHECK(condition, message)    \
    do {                                \
        if (!(condition)) {             \
            SV_FAIL(message);           \
        }                               \
    } while (false)

#define SV_CHECK_EQ(type, a, b)                                                              \
    do {                                                                                     \
        const type svA = (a);                                                                \
        const type svB = (b);                                                                \
        if (!(svA == svB)) {                                                                 \
            ::common::Assert::assertEqualLocal<type>(svA, svB, "", 0, SV_TEXT(#a).c_str(),   \
                                                     SV_TEXT(#b).c_str());                   \
        }                                                                                    \
    } while (false)
