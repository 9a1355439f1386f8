// Fatal reports of the protocol layer, for broken rules of our own encoders and
// callers only. Every text is a scrambled literal whose length is part of the
// rule it names; the macros refuse a text of another length at compile time.
#pragma once

#include "common/Assert.h"

// Reports through common::Assert::fail (which frames the text).
#define SV_PROTOCOL_FAIL(length, message)                                               \
    do {                                                                                \
        static_assert(sizeof(message) - 1 == (length), "failure text of the wrong length"); \
        SV_FAIL(message);                                                               \
    } while (false)

// Reports through common::Assert::reportFatal directly, without the framing.
#define SV_PROTOCOL_REPORT_FATAL(length, message)                                       \
    do {                                                                                \
        static_assert(sizeof(message) - 1 == (length), "failure text of the wrong length"); \
        ::common::Assert::reportFatal("", 0, SV_TEXT(message).c_str());                 \
    } while (false)
