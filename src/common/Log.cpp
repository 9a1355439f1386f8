// The log calls and the management of the process-wide logger.
#include "common/Log.h"

#include <cstdarg>
#include <new>

#include "common/TextFormat.h"
#include "common/TextUtils.h"

namespace common {

namespace {

// The file name of `path` without its directories (slash or backslash) and
// without its last extension, as the standard path rules take a stem.
std::string sourceStem(const char* path) {
    std::string name(path != nullptr ? path : "");
    const std::size_t slash = name.find_last_of(SV_TEXT_N(2, "/\\").c_str());
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    // "." and ".." are their own stems, and so is a name whose only dot leads.
    const bool dotsOnly =
        !name.empty() && name.size() <= 2 && name.find_first_not_of('.') == std::string::npos;
    const std::size_t dot = name.rfind('.');
    if (!dotsOnly && dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return name;
}

void writeAt(int level, const std::string& text) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->write(level, text);
    }
}

// A located message, or nothing when it cannot be built for want of memory.
void writeLocatedV(Logger& logger, int level, const char* sourceFile, const char* function,
                   int line, const char* format, va_list args) {
    try {
        logWithLocation(logger, level, sourceFile, function, line, formatTextV(format, args));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

std::shared_ptr<Logger> globalLogger(std::shared_ptr<Logger> candidate) {
    static const std::weak_ptr<Logger> stored = candidate;
    return stored.lock();
}

bool installLogger(std::shared_ptr<Logger> logger) { return globalLogger(logger) == logger; }

void logWithLocation(Logger& logger, int level, const char* sourceFile, const char* function,
                     int line, const std::string& message) {
    const auto separator = SV_TEXT_N(1, ":");
    std::string location = sourceStem(sourceFile);
    location += separator.c_str();
    location += function != nullptr ? function : "";
    location += separator.c_str();
    location += std::to_string(line);
    location += separator.c_str();
    logger.write(level, formatText(SV_TEXT_N(7, "[%s] %s"), location.c_str(), message.c_str()));
}

// The located forms format only when there is a logger to write to. They are
// the traces, reached from destructors too: one that cannot be built for want
// of memory is dropped.
#define SVAPI_LOCATED_LOG(name, level)                                                           \
    void name(const char* sourceFile, const char* function, int line, const char* format, ...) { \
        const std::shared_ptr<Logger> logger = globalLogger();                                   \
        if (!logger) {                                                                           \
            return;                                                                              \
        }                                                                                        \
        va_list args;                                                                            \
        va_start(args, format);                                                                  \
        writeLocatedV(*logger, level, sourceFile, function, line, format, args);                 \
        va_end(args);                                                                            \
    }
SVAPI_LOCATED_LOG(logLevel0At, 0)
SVAPI_LOCATED_LOG(logLevel1At, 1)
#undef SVAPI_LOCATED_LOG

void logLevel2(const std::string& text) { writeAt(2, text); }
void logLevel3(const std::string& text) { writeAt(3, text); }
void logLevel4(const std::string& text) { writeAt(4, text); }
void logLevel5(const std::string& text) { writeAt(5, text); }

// The printf-style forms format first, logger or not.
#define SVAPI_FORMATTED_LOG(name, level)                    \
    void name(const char* format, ...) {                    \
        va_list args;                                       \
        va_start(args, format);                             \
        const std::string text = formatTextV(format, args); \
        va_end(args);                                       \
        writeAt(level, text);                               \
    }
SVAPI_FORMATTED_LOG(logLevel2f, 2)
SVAPI_FORMATTED_LOG(logLevel3f, 3)
SVAPI_FORMATTED_LOG(logLevel4f, 4)
SVAPI_FORMATTED_LOG(logLevel5f, 5)
#undef SVAPI_FORMATTED_LOG

void logMessage(int level, const std::string& text) { writeAt(level, text); }

void setConsoleLevel(int level) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->setConsoleLevel(level);
    }
}

void disableConsoleLog() { setConsoleLevel(Logger::kOff); }

void openLogFile(int level, const std::string& path) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->openFile(level, path);
    }
}

void closeLogFile() {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->closeFile();
    }
}

void addLogListener(Logger::Listener* listener) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->addListener(listener);
    }
}

void removeLogListener(Logger::Listener* listener) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->removeListener(listener);
    }
}

void setThreadName(std::uint32_t threadId, const std::string& name) {
    if (const std::shared_ptr<Logger> logger = globalLogger()) {
        logger->setThreadName(threadId, name);
    }
}

}  // namespace common
