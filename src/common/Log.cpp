// Log calls without the logger's sinks: until the logger lands, no logger can
// be installed, so every call ends once its form has done its formatting.
#include "common/Log.h"

#include <cstdarg>
#include <cstdio>

namespace common {

namespace {
void formatOnly(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
}
}  // namespace

std::shared_ptr<Logger> globalLogger(std::shared_ptr<Logger> candidate) {
    static const std::weak_ptr<Logger> stored = candidate;
    return stored.lock();
}

bool installLogger(std::shared_ptr<Logger> logger) { return globalLogger(logger) == logger; }

void logLevel0At(const char*, const char*, int, const char*, ...) {}
void logLevel1At(const char*, const char*, int, const char*, ...) {}
void logLevel2(const std::string&) {}
void logLevel3(const std::string&) {}
void logLevel4(const std::string&) {}
void logLevel5(const std::string&) {}

#define SVAPI_FORMAT_ONLY(name)              \
    void name(const char* format, ...) {     \
        va_list args;                        \
        va_start(args, format);              \
        formatOnly(format, args);            \
        va_end(args);                        \
    }
SVAPI_FORMAT_ONLY(logLevel2f)
SVAPI_FORMAT_ONLY(logLevel3f)
SVAPI_FORMAT_ONLY(logLevel4f)
SVAPI_FORMAT_ONLY(logLevel5f)
#undef SVAPI_FORMAT_ONLY

void logMessage(int, const std::string&) {}
void setThreadName(std::uint32_t, const std::string&) {}

}  // namespace common
