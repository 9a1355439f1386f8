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

}  // namespace common
