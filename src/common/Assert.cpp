/*
 * Turns a failed check into a report and ends the process: fail and assertEqualLocal compose the
 * text, then reportFatal logs it, runs the handler if there is one, and exits. The handler lives
 * in a FatalHandlerRegistry that fatalHandlerRegistry remembers weakly from its first call, so a
 * registry has to be installed before anything sets a handler or fails. installDefaultFatalHandler
 * does this with a registry kept alive here.
 */
#include "common/Assert.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "common/Log.h"

namespace common {

namespace {

// Holds the strong reference to the default registry; the weak one in fatalHandlerRegistry would
// expire without it.
std::shared_ptr<FatalHandlerRegistry>& ownedRegistry() {
    static std::shared_ptr<FatalHandlerRegistry> registry;
    return registry;
}

template <typename T>
void writeValue(std::ostream& out, const T& value) {
    out << value;
}

}  // namespace

void Assert::fail(const char* file, int line, const char* message) {
    std::string composed = SV_TEXT("Failed: ").str();
    composed += message;
    composed += SV_TEXT(" !").c_str();
    reportFatal(file, line, composed.c_str());
}

// With a = 3, b = 5 and the texts n and m, the report reads "Check failed: n==m values 3 vs 5 .".
template <typename T>
void Assert::assertEqualLocal(const T& a, const T& b, const char* file, int line, const char* textA,
                              const char* textB) {
    std::ostringstream report;
    report << SV_TEXT("Check failed: ").c_str() << textA << SV_TEXT("==").c_str() << textB
           << SV_TEXT(" values ").c_str();
    writeValue(report, a);
    report << SV_TEXT(" vs ").c_str();
    writeValue(report, b);
    report << SV_TEXT(" .").c_str();
    const std::string text = report.str();
    reportFatal(file, line, text.c_str());
}

// The template's body is visible only in this file, so a further operand type needs an instance
// here and its extern declaration in the header.
template __attribute__((visibility("default"))) void Assert::assertEqualLocal<int>(
    const int&, const int&, const char*, int, const char*, const char*);
template void Assert::assertEqualLocal<char>(const char&, const char&, const char*, int,
                                             const char*, const char*);
template void Assert::assertEqualLocal<unsigned long long>(const unsigned long long&,
                                                           const unsigned long long&, const char*,
                                                           int, const char*, const char*);

void Assert::reportFatal(const char* file, int line, const char* message) {
    // A broken rule found while this thread is already ending the process
    // (in the handler, or in the clean-up that exit() runs): exit() must not
    // run twice, and the handler's lock is this thread's.
    static thread_local bool reporting = false;
    if (reporting) {
        std::_Exit(1);
    }
    reporting = true;
    std::string report = SV_TEXT("Fatal error: ").str();
    report += file;
    report += SV_TEXT(":").c_str();
    report += std::to_string(line);
    report += SV_TEXT(" ").c_str();
    report += message;
    logLevel5(report);

    // If this is the first lookup of the process, the empty candidate fixes the registry as absent
    // for good.
    if (auto registry = fatalHandlerRegistry({})) {
        FatalHandler handler;
        {
            // The handler is copied under handlerLock and called after its release, so a handler
            // may itself call setFatalHandler. callLock then makes the handlers of several threads
            // run one at a time.
            ScopedLock guard(registry->handlerLock);
            handler = registry->handler;
            if (registry->mode == 1) {
                // In mode 1 a second failing thread finds no handler and goes straight to exit.
                registry->handler = nullptr;
            }
        }
        if (handler) {
            ScopedLock guard(registry->callLock);
            handler(file, line, message);
        }
    }
    std::exit(1);
}

std::shared_ptr<FatalHandlerRegistry> fatalHandlerRegistry(
    std::shared_ptr<FatalHandlerRegistry> candidate) {
    static const std::weak_ptr<FatalHandlerRegistry> stored = candidate;
    return stored.lock();
}

bool installFatalHandlerRegistry(std::shared_ptr<FatalHandlerRegistry> registry) {
    return fatalHandlerRegistry(registry) == registry;
}

bool setFatalHandler(FatalHandler handler, int mode) {
    auto registry = fatalHandlerRegistry({});
    if (!registry) {
        return false;
    }
    ScopedLock guard(registry->handlerLock);
    registry->handler = std::move(handler);
    registry->mode = mode;
    return true;
}

void defaultFatalHandler(const char*, int, const char*) { std::exit(1); }

bool installDefaultFatalHandler() {
    // A static's initialisation, not call_once: when the allocation throws,
    // the next session tries again (a call_once whose function threw can
    // leave its flag taken for good, and the next caller waiting forever).
    static const bool made = [] {
        ownedRegistry() = std::make_shared<FatalHandlerRegistry>();
        return true;
    }();
    static_cast<void>(made);
    // If another live registry was fixed earlier, it stays, and the default handler goes into that
    // one.
    installFatalHandlerRegistry(ownedRegistry());
    return setFatalHandler(defaultFatalHandler, 0);
}

}  // namespace common
