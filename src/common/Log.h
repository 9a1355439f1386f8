// The log calls of the libraries. They go to the process-wide Logger when a
// host has installed one; nothing in the libraries installs one, so without a
// host's logger every call returns after at most the formatting its form needs
// (the printf-style forms of levels 2 to 5 format first; the located forms of
// levels 0 and 1 format only when a logger exists).
#pragma once

#include <memory>
#include <string>

namespace common {

class Logger;

// The logger of the process: fixed by the first call ever, from its argument.
std::shared_ptr<Logger> globalLogger(std::shared_ptr<Logger> candidate = {});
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

// Thread-name table of the logger (fed by registerThreadName).
void setThreadName(std::uint32_t threadId, const std::string& name);

}  // namespace common
