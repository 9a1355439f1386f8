// Level-1 traces with source location. The file, function and format texts of
// each call site are unscrambled once, on first use, and kept for the life of
// the process; the arguments are formatted only when a logger is installed.
// The compiler checks the arguments against the plain format, as for printf
// (SV_CHECK_LOG_ARGUMENTS in Log.h). A trace that cannot be built for want of
// memory is dropped: traces are reached from destructors and from the clean-up
// of a failed attempt, which must not end in an exception of their own.
#pragma once

#include <new>
#include <string>

#include "common/Log.h"
#include "common/ScrambledText.h"

#define SV_TRACE(function, format, ...)                                                  \
    do {                                                                                 \
        try {                                                                            \
            static const std::string svTraceFile = SV_TEXT(__FILE__).str();              \
            static const std::string svTraceFunction = SV_TEXT(function).str();          \
            static const std::string svTraceFormat = SV_TEXT(format).str();              \
            SV_CHECK_LOG_ARGUMENTS(format, ##__VA_ARGS__);                               \
            SV_LOG_WITH_CHECKED_FORMAT(::common::logLevel1At(                            \
                svTraceFile.c_str(), svTraceFunction.c_str(), __LINE__,                  \
                svTraceFormat.c_str(), ##__VA_ARGS__))                                   \
        } catch (const std::bad_alloc&) {                                                \
        }                                                                                \
    } while (false)
