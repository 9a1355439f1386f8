/*
 * Formats in two passes, the first to measure the result and the second to write it into a string
 * of that size.
 */
#include "common/TextFormat.h"

#include <cstdio>

#include "common/Assert.h"

namespace common {

std::string formatTextV(const char* format, va_list args) {
    va_list query;
    // vsnprintf uses up the list it is given, so each pass works on its own copy.
    va_copy(query, args);
    const int n = std::vsnprintf(nullptr, 0, format, query);
    va_end(query);
    if (n < 0 || n > 0x7FFFFFFE) {
        SV_FAIL("fmt n");
    }
    // One byte more for the terminator, which the resize cuts off again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    va_list again;
    va_copy(again, args);
    const int m = std::vsnprintf(&text[0], static_cast<std::size_t>(n) + 1, format, again);
    va_end(again);
    if (m >= 0 && m <= n) {
        text.resize(static_cast<std::size_t>(m));
        return text;
    }
    std::string message = SV_TEXT("formatText faile").str();
    message += SV_TEXT("d for format message (").c_str();
    message += "\" )";
    Assert::reportFatal("", 0, message.c_str());
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}

}  // namespace common
