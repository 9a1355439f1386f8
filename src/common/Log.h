// The log calls of the libraries. They go to the process-wide Logger when a
// host has installed one; nothing in the libraries installs one, so without a
// host's logger every call returns after at most the formatting its form needs
// (the printf-style forms of levels 2 to 5 format first; the located forms of
// levels 0 and 1 format only when a logger exists).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Logger.h"
#include "common/ScrambledText.h"

namespace common {

// The logger of the process: fixed by the first call ever, from its argument
// (every log call and every thread-name registration passes none), so a host
// installs its logger before anything logs or starts a worker thread. The
// process keeps only a weak reference: the installer keeps the logger alive.
std::shared_ptr<Logger> globalLogger(std::shared_ptr<Logger> candidate = {});
// Whether `logger` is now the logger of the process.
bool installLogger(std::shared_ptr<Logger> logger);

void logLevel0At(const char* sourceFile, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void logLevel1At(const char* sourceFile, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void logLevel2(const std::string& text);
void logLevel3(const std::string& text);
void logLevel4(const std::string& text);
void logLevel5(const std::string& text);

void logLevel2f(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLevel3f(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLevel4f(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLevel5f(const char* format, ...) __attribute__((format(printf, 1, 2)));

void logMessage(int level, const std::string& text);

// `message` prefixed with its source location (file stem, function, line),
// written at `level`.
void logWithLocation(Logger& logger, int level, const char* sourceFile, const char* function,
                     int line, const std::string& message);

// Management of the installed logger; each does nothing without one.
void setConsoleLevel(int level);
void disableConsoleLog();
void openLogFile(int level, const std::string& path);
void closeLogFile();
void addLogListener(Logger::Listener* listener);
void removeLogListener(Logger::Listener* listener);

// Thread-name table of the logger (fed by registerThreadName).
void setThreadName(std::uint32_t threadId, const std::string& name);

// Declared for the compiler's printf checks only (SV_CHECK_LOG_ARGUMENTS); it
// is never called and has no definition.
int checkLogArguments(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common

// Log calls whose texts are scrambled literals. The compiler cannot check the
// arguments against a scrambled format, so each call also hands the plain
// literal and the same arguments to checkLogArguments inside sizeof: the
// arguments are checked as for printf, nothing of it is evaluated, and no
// clear text reaches the image. The real call then gets the unscrambled
// format, which is not a literal; the warning about that is silenced for that
// call alone, as the check has covered it.
#define SV_CHECK_LOG_ARGUMENTS(format, ...) \
    static_cast<void>(sizeof(::common::checkLogArguments(format, ##__VA_ARGS__)))

#define SV_LOG_WITH_CHECKED_FORMAT(call)                         \
    _Pragma("GCC diagnostic push")                               \
    _Pragma("GCC diagnostic ignored \"-Wformat-security\"")      \
    _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"")    \
    call;                                                        \
    _Pragma("GCC diagnostic pop")

// logLevel1At(file, function, __LINE__, format, ...) with all three texts
// scrambled literals, unscrambled at each call.
#define SV_LOG1_AT(file, function, format, ...)                                          \
    do {                                                                                 \
        SV_CHECK_LOG_ARGUMENTS(format, ##__VA_ARGS__);                                   \
        SV_LOG_WITH_CHECKED_FORMAT(::common::logLevel1At(                                \
            SV_TEXT(file).c_str(), SV_TEXT(function).c_str(), __LINE__,                  \
            SV_TEXT(format).c_str(), ##__VA_ARGS__))                                     \
    } while (false)

// logLevel3f and logLevel4f with a scrambled literal format.
#define SV_LOG3F(format, ...)                                                            \
    do {                                                                                 \
        SV_CHECK_LOG_ARGUMENTS(format, ##__VA_ARGS__);                                   \
        SV_LOG_WITH_CHECKED_FORMAT(                                                      \
            ::common::logLevel3f(SV_TEXT(format).c_str(), ##__VA_ARGS__))                \
    } while (false)
#define SV_LOG4F(format, ...)                                                            \
    do {                                                                                 \
        SV_CHECK_LOG_ARGUMENTS(format, ##__VA_ARGS__);                                   \
        SV_LOG_WITH_CHECKED_FORMAT(                                                      \
            ::common::logLevel4f(SV_TEXT(format).c_str(), ##__VA_ARGS__))                \
    } while (false)
