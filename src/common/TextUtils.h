// Small text, number and time helpers of the support library. Texts are byte
// strings. Apart from parseInt32 (the hexadecimal decoder of the log-line
// cipher uses it), nothing in the libraries calls them; they serve hosts and
// tools that read what the libraries write.
//
// Failures: formatDottedQuad and joinTexts end the process through the fatal
// path when their caller broke their rule; the parsers return false; the
// floating-point failure reporters never return; the rest cannot fail.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/ScrambledText.h"

// A scrambled literal whose length the code relies on: the build stops when the
// literal does not have exactly `length` characters.
#define SV_TEXT_N(length, literal)                                                  \
    ([]() noexcept {                                                                \
        static_assert(sizeof(literal) - 1 == (length), "text of the wrong length"); \
        return SV_TEXT(literal);                                                    \
    }())

namespace common {

// Whether text ends with suffix (false when text is the shorter).
bool endsWith(const std::string& text, const std::string& suffix);

// Local calendar time of `ticks` (100-ns ticks since 1970-01-01 UTC, whole
// seconds taken by truncation), written with the stream library's time
// formatting (std::put_time) in `format`. A time the local-time conversion
// rejects gives an empty text. Safe to call from several threads at once.
std::string formatLocalTime(std::int64_t ticks, const std::string& format);
// The same with the default format, year-month-day hours:minutes:seconds.
std::string formatLocalTime(std::int64_t ticks);

// "day<ordinal> of <month> <year>", followed by the hours and minutes unless
// omitTail, expanded by strftime into a buffer of 100 bytes (empty when the
// result does not fit).
std::string formatDateWithOrdinal(const std::tm& time, bool omitTail);

// A duration in 100-ns ticks as milliseconds (under 1 s), seconds (under
// 1 min), minutes with seconds and tenths (under 1 h) or hours, minutes and
// seconds. Only the leading number carries the sign of a negative duration.
std::string formatDuration(std::int64_t ticks);

// Ticks as milliseconds with three decimals.
std::string formatMilliseconds(std::int64_t ticks);

// formatText(format + the English ordinal suffix of n, n): `format` must take
// one unsigned int.
std::string formatOrdinal(std::uint32_t n, const std::string& format);

// The four low bytes of value as a dotted quad, most significant first. A value
// above 0xFFFFFFFF breaks the caller's rule (fatal path).
std::string formatDottedQuad(std::uint64_t value);

// The elements with `separator` between neighbours. An element equal to the
// separator breaks the caller's rule (fatal path).
std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator);

// The non-empty pieces of text between separators. Unless ignoreQuotes, a piece
// that starts with a double quote right after a separator runs, quotes
// included, to the first separator preceded by a double quote; a quoted piece
// still open at the end is kept only when the text ends with a double quote.
// An empty separator splits nothing: the text is the one piece.
std::vector<std::string> splitText(const std::string& text, const std::string& separator,
                                   bool ignoreQuotes);

// Parsers: succeed when the standard conversion consumed the whole text and
// reported no error (so an empty text parses as 0 and trailing spaces fail).
// `out` receives what the conversion gave, also on failure.
bool parseBool(const std::string& text, bool& out);
bool parseDouble(const std::string& text, double& out);
bool parseInt32(const std::string& text, std::int32_t& out, int base);
bool parseInt64(const std::string& text, std::int64_t& out, int base);
bool parseUInt64(const std::string& text, std::uint64_t& out, int base);

// "aa-bb-cc-dd" (exactly 11 characters) as the 32-bit value 0xaabbccdd, each
// piece parsed by parseInt32 in base 16; the value is taken modulo 2^32. `out`
// is written only on success.
bool parseHexQuad(const std::string& text, std::uint64_t& out);

std::string toLowerText(const std::string& text);
std::string toUpperText(const std::string& text);

// text without the leading and trailing bytes that are in `set`.
std::string trimText(const std::string& text, const std::string& set);
// The same with spaces, tabs, carriage returns and line feeds.
std::string trimText(const std::string& text);

// Failure reporters of floating-point checks: they report the checked values
// and the caller's 64-bit context words (for example ids of the compared
// expressions, shown in hexadecimal) through the fatal path and never return.
[[noreturn]] void reportFloatCheckFailure(double a, double b, double c, const char* file, int line,
                                          std::uint64_t wordA, std::uint64_t wordB,
                                          std::uint64_t wordC);
[[noreturn]] void reportFloatCheckFailure(double a, double b, const char* file, int line,
                                          std::uint64_t wordA, std::uint64_t wordB);

}  // namespace common
