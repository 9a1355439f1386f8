/*
 * Formats times, durations, ordinals and dotted quads, splits, joins and trims texts, and parses
 * numbers and booleans. Times and durations come in as ticks of 100 nanoseconds. The number
 * parsers go through parseWhole, which accepts a text only if the conversion used it up without an
 * error; parseHexQuad builds on parseInt32 in turn. Parsers report bad text by returning false,
 * whereas formatDottedQuad and joinTexts treat a bad argument as a failed assertion.
 */
#include "common/TextUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "common/Assert.h"
#include "common/TextFormat.h"

namespace common {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;

// Suffix index: 0 "st", 1 "nd", 2 "rd", 3 "th".
int ordinalIndex(std::int64_t n, bool exception) {
    if (exception || n < 0) {
        return 3;
    }
    // 22 ends in 2 and gets "nd"; 12 would as well, so callers flag such numbers as exceptions.
    switch (n % 10) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 3;
    }
}

std::string ordinalSuffix(int index) {
    switch (index) {
        case 0:
            return SV_TEXT_N(2, "st").str();
        case 1:
            return SV_TEXT_N(2, "nd").str();
        case 2:
            return SV_TEXT_N(2, "rd").str();
        default:
            return SV_TEXT_N(2, "th").str();
    }
}

// The standard conversions share one shape: clear errno, convert, and succeed
// when the whole text was consumed without an error.
template <typename Value, typename Convert>
bool parseWhole(const std::string& text, Value& out, Convert convert) {
    // The end test also rejects trailing blanks and an embedded zero byte, while leading blanks
    // pass because the C conversions skip them. The output is written even on failure.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    out = convert(begin, &end);
    return errno == 0 && end == begin + text.size();
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix) {
    // Without this test the unsigned subtraction below would wrap around.
    if (text.size() < suffix.size()) {
        return false;
    }
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string formatLocalTime(std::int64_t ticks, const std::string& format) {
    // The ticks count from the same epoch as time_t; the division drops the part below a second.
    const std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond);
    std::tm local{};
    // The reentrant conversion: the classic one hands out a buffer shared by
    // every thread of the process.
    if (localtime_r(&seconds, &local) == nullptr) {
        return std::string();
    }
    std::ostringstream out;
    out << std::put_time(&local, format.c_str());
    return out.str();
}

std::string formatLocalTime(std::int64_t ticks) {
    return formatLocalTime(ticks, SV_TEXT_N(11, "%Y-%m-%d %T").str());
}

std::string formatDateWithOrdinal(const std::tm& time, bool omitTail) {
    const int day = time.tm_mday;
    const bool exception = day == 11 || day == 12 || day == 13;
    // %e pads the day with a blank, so the third of a month starts with " 3rd of"; the tail is the
    // time as hours and minutes, such as " 14:05".
    std::string format = SV_TEXT_N(2, "%e").str();
    format += ordinalSuffix(ordinalIndex(day, exception));
    format += SV_TEXT_N(9, " of %B %Y").c_str();
    if (!omitTail) {
        format += SV_TEXT_N(3, " %R").c_str();
    }
    char buffer[100];
    // strftime returns 0 if the result does not fit the buffer, and the text is then empty.
    const std::size_t written = std::strftime(buffer, sizeof buffer, format.c_str(), &time);
    return std::string(buffer, written);
}

std::string formatDuration(std::int64_t ticks) {
    const std::int64_t micros = ticks / 10;
    // The limits and the lower fields use the absolute value, so a minus sign appears once, in
    // front: -902500000 ticks are -90250000 microseconds and give "-1m 30.2s", with the tenths
    // cut, not rounded.
    const std::int64_t a = micros < 0 ? -micros : micros;
    if (a < 1000000) {
        return formatText(SV_TEXT_N(7, "%.3f ms"), static_cast<double>(micros) * 0.001);
    }
    if (a < 60000000) {
        return formatText(SV_TEXT_N(6, "%.3f s"), static_cast<double>(micros) * 0.000001);
    }
    if (a < 3600000000LL) {
        return formatText(
            SV_TEXT_N(14, "%lldm %02d.%ds"), static_cast<long long>(micros / 60000000),
            static_cast<int>((a / 1000000) % 60), static_cast<int>((a % 1000000) / 100000));
    }
    // The fourth value is the sub-second part in whole seconds, always 0; the
    // format prints a 0 with precision 0 as nothing.
    return formatText(SV_TEXT_N(17, "%dh%02dm%02ds%.0d"),
                      static_cast<int>(static_cast<std::int32_t>(micros / 3600000000LL)),
                      static_cast<int>((a / 60000000) % 60), static_cast<int>((a / 1000000) % 60),
                      static_cast<int>((a % 1000000) / 1000000));
}

// Stays in milliseconds however long the time is: 15000000 ticks give "1500.000 ms", where
// formatDuration gives "1.500 s".
std::string formatMilliseconds(std::int64_t ticks) {
    return formatText(SV_TEXT_N(7, "%.3f ms"), static_cast<double>(ticks / 10) * 0.001);
}

std::string formatOrdinal(std::uint32_t n, const std::string& format) {
    const bool exception = n / 10 == 1;
    // The suffix is joined to the format before formatting, so "%u" and 22 make "%und" and then
    // "22nd". The format must hold one conversion for an unsigned int.
    const std::string full = format + ordinalSuffix(ordinalIndex(n, exception));
    return formatText(full.c_str(), static_cast<unsigned>(n));
}

std::string formatDottedQuad(std::uint64_t value) {
    if (value > 0xFFFFFFFFull) {
        Assert::fail("", 0, SV_TEXT_N(20, "dotted quad overflow").c_str());
    }
    return formatText(SV_TEXT_N(27, "%01llu.%01llu.%01llu.%01llu"),
                      static_cast<unsigned long long>((value >> 24) & 0xFF),
                      static_cast<unsigned long long>((value >> 16) & 0xFF),
                      static_cast<unsigned long long>((value >> 8) & 0xFF),
                      static_cast<unsigned long long>(value & 0xFF));
}

std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // splitText could not bring such an element back: "a", "," and "b" join to "a,,,b", which
        // splits into "a" and "b" alone.
        if (texts[i] == separator) {
            Assert::fail(
                "", 0,
                SV_TEXT_N(52, "joinTexts: an element equal to the separator is lost").c_str());
        }
        if (i > 0) {
            joined += separator;
        }
        joined += texts[i];
    }
    return joined;
}

std::vector<std::string> splitText(const std::string& text, const std::string& separator,
                                   bool ignoreQuotes) {
    std::vector<std::string> pieces;
    // An empty separator would match at the same position for ever, so the text is one piece.
    if (separator.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    const std::size_t length = separator.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Only a quote right after a separator opens a quoted piece.
        if (!ignoreQuotes && pos > 0 && text[pos] == '"') {
            // With a comma as separator, a,"b,c",d gives a, "b,c" and d: the comma after b has no
            // quote before it and is passed over, while the one after the closing quote ends the
            // piece. The quotes stay in the piece.
            std::size_t search = pos + 1;
            for (;;) {
                const std::size_t match = text.find(separator, search);
                if (match == std::string::npos) {
                    // With no separator left, the piece counts only if the text itself ends in a
                    // quote; otherwise the rest is dropped.
                    if (text.back() == '"') {
                        pieces.push_back(text.substr(pos));
                    }
                    return pieces;
                }
                // The byte right before the separator closes the piece.
                if (text[match - 1] == '"') {
                    pieces.push_back(text.substr(pos, match - pos));
                    pos = match + length;
                    break;
                }
                search = match + length;
            }
            continue;
        }
        const std::size_t match = text.find(separator, pos);
        const std::size_t end = match == std::string::npos ? text.size() : match;
        // Empty pieces are left out, so "a,,b" gives two.
        if (end > pos) {
            pieces.push_back(text.substr(pos, end - pos));
        }
        if (match == std::string::npos) {
            break;
        }
        pos = match + length;
    }
    return pieces;
}

bool parseBool(const std::string& text, bool& out) {
    if (text == SV_TEXT_N(1, "1").c_str() || text == SV_TEXT_N(4, "true").c_str() ||
        text == SV_TEXT_N(4, "True").c_str()) {
        out = true;
        return true;
    }
    // Unknown text leaves false in the output as well; the return value alone tells it from a real
    // false.
    out = false;
    return text == SV_TEXT_N(1, "0").c_str() || text == SV_TEXT_N(5, "false").c_str() ||
           text == SV_TEXT_N(5, "False").c_str();
}

// strtod reads the decimal point of the current C locale and also takes forms such as "inf" and
// "1e3".
bool parseDouble(const std::string& text, double& out) {
    return parseWhole(text, out,
                      [](const char* begin, char** end) { return std::strtod(begin, end); });
}

bool parseInt32(const std::string& text, std::int32_t& out, int base) {
    // The standard signed 32-bit conversion: long is wider here, so its range
    // error is made the way a 32-bit long makes it.
    long value = 0;
    bool ok = parseWhole(text, value, [base](const char* begin, char** end) {
        return std::strtol(begin, end, base);
    });
    // "2147483648" fits the wider long, so strtol raises no error; it is clamped to 2147483647
    // here and reported as failed.
    if (value > INT32_MAX) {
        value = INT32_MAX;
        ok = false;
    } else if (value < INT32_MIN) {
        value = INT32_MIN;
        ok = false;
    }
    out = static_cast<std::int32_t>(value);
    return ok;
}

// Out of range, strtoll gives the nearest limit and sets errno, so the output holds that limit and
// the result is false.
bool parseInt64(const std::string& text, std::int64_t& out, int base) {
    return parseWhole(text, out, [base](const char* begin, char** end) {
        return static_cast<std::int64_t>(std::strtoll(begin, end, base));
    });
}

bool parseUInt64(const std::string& text, std::uint64_t& out, int base) {
    return parseWhole(text, out, [base](const char* begin, char** end) {
        return static_cast<std::uint64_t>(std::strtoull(begin, end, base));
    });
}

bool parseHexQuad(const std::string& text, std::uint64_t& out) {
    if (text.size() != 11 || text[2] != '-' || text[5] != '-' || text[8] != '-') {
        return false;
    }
    std::uint32_t value = 0;
    // The pieces start at offsets 0, 3, 6 and 9, highest byte first: "0A-00-00-01" gives
    // 0x0A000001.
    for (std::size_t i = 0; i < 4; ++i) {
        std::int32_t piece = 0;
        if (!parseInt32(text.substr(3 * i, 2), piece, 16)) {
            return false;
        }
        // Unsigned arithmetic: the sum is taken modulo 2^32.
        value = (value << 8) + static_cast<std::uint32_t>(piece);
    }
    // Reached only when all four pieces parsed; a rejected text leaves the output untouched.
    out = value;
    return true;
}

std::string toLowerText(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        // A plain char may be negative, which tolower does not allow for ordinary bytes, hence the
        // cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string toUpperText(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string trimText(const std::string& text, const std::string& set) {
    // The set is a collection of single characters, not a prefix; a text made up of nothing else
    // gives an empty result.
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string trimText(const std::string& text) {
    return trimText(text, SV_TEXT_N(4, " \t\r\n").str());
}

// 17 significant digits are enough to tell two different doubles apart; the words are printed in
// hexadecimal ahead of them.
void reportFloatCheckFailure(double a, double b, double c, const char* file, int line,
                             std::uint64_t wordA, std::uint64_t wordB, std::uint64_t wordC) {
    const std::string message =
        formatText(SV_TEXT_N(53, "float check failed [%llx %llx %llx] %.17g %.17g %.17g"),
                   static_cast<unsigned long long>(wordA), static_cast<unsigned long long>(wordB),
                   static_cast<unsigned long long>(wordC), a, b, c);
    Assert::reportFatal(file, line, message.c_str());
}

void reportFloatCheckFailure(double a, double b, const char* file, int line, std::uint64_t wordA,
                             std::uint64_t wordB) {
    const std::string message = formatText(SV_TEXT_N(38, "float failure [%llx %llx]: %.17g %.17g"),
                                           static_cast<unsigned long long>(wordA),
                                           static_cast<unsigned long long>(wordB), a, b);
    Assert::reportFatal(file, line, message.c_str());
}

}  // namespace common
