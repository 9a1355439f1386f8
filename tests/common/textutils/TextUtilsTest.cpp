/*
 * Checks the text helpers against tables of inputs and exact results: suffixes, times, durations,
 * ordinals, joining, splitting, parsing, case and trimming. Times are counts of 100 ns ticks, and
 * the time tests first set the process-wide time zone they rely on. The parser tests preset the
 * output variable, so they also show what a failed parse leaves in it. Calls that must end the
 * process run in child processes at the end, where a printing handler makes the reported file,
 * line and message visible to the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/Assert.h"
#include "common/TextUtils.h"

namespace {

using common::Assert;

// Local time is taken in a zone the test sets itself.
void useTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

TEST(TextUtils, EndsWith) {
    struct Case {
        const char* text;
        const char* suffix;
        bool expected;
    };
    // An empty suffix fits every text, even an empty one, and a suffix longer than the text is a
    // plain false.
    const Case cases[] = {
        {"abc", "bc", true},  {"abc", "abc", true}, {"abc", "", true}, {"", "", true},
        {"bc", "abc", false}, {"abc", "ab", false}, {"", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::endsWith(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
    }
}

TEST(TextUtils, FormatLocalTimeTruncatesTicksAndUsesTheLocalZone) {
    // The zone is set in the environment and outlasts the test, so each test that depends on it
    // sets its own.
    useTimeZone("UTC");
    struct Case {
        std::int64_t ticks;
        const char* expected;
    };
    // Ten million ticks make a second, counted from 1970: 15000000000000000 ticks are 1500000000
    // seconds. Just under a second before the start still gives 00:00:00, while -10000001 ticks
    // truncate to -1 second and give 23:59:59 of the day before.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {9999999, "1970-01-01 00:00:00"},   // 0.9999999 s truncates to 0
        {-9999999, "1970-01-01 00:00:00"},  // truncation goes toward zero
        {-10000001, "1969-12-31 23:59:59"},
        {15000000000000000LL, "2017-07-14 02:40:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::formatLocalTime(c.ticks), c.expected) << c.ticks;
    }
    // The second argument is a pattern in the style of strftime; 195 is the day of the year of 14
    // July. An empty pattern gives an empty text.
    EXPECT_EQ(common::formatLocalTime(15000000000000000LL, "%H:%M|%j"), "02:40|195");
    EXPECT_EQ(common::formatLocalTime(0, ""), "");

    // The sign in such a zone text is the reverse of the usual one: -2 means local time is ahead
    // of UTC.
    useTimeZone("XYZ-2");  // two hours east of UTC
    EXPECT_EQ(common::formatLocalTime(0), "1970-01-01 02:00:00");

    // The far ends of the tick range still convert here.
    useTimeZone("UTC");
    // The limits lie about 29,000 years on either side of 1970, so the year has more than four
    // digits or is negative; only a non-empty result is asked for.
    EXPECT_FALSE(common::formatLocalTime(std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_FALSE(common::formatLocalTime(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(TextUtils, FormatLocalTimeFromSeveralThreadsAtOnce) {
    // Set before the threads start, because changing the environment while others read it is not
    // thread-safe.
    useTimeZone("UTC");
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector never grows, so no lock is needed. The
    // counts are read only after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // Each thread has its own date, 365 days apart, so a result buffer shared between
            // threads would show up as another thread's text. The LL suffixes keep the product in
            // 64 bits.
            const std::int64_t ticks = (86400LL * 365 * (t + 1)) * 10000000LL;
            const std::string expected = common::formatLocalTime(ticks);
            for (int i = 0; i < 2000; ++i) {
                if (common::formatLocalTime(ticks) != expected) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(wrong[t], 0) << t;
    }
}

TEST(TextUtils, FormatDateWithOrdinal) {
    struct Case {
        int day;
        bool omitTail;
        const char* expected;
    };
    // The day is right-aligned in two columns, hence the space before one-digit days. The days 11
    // to 13 take th although they end in 1, 2 and 3, while 21, 22, 23 and 31 follow their last
    // digit. The flag drops only the time of day.
    const Case cases[] = {
        {1, false, " 1st of March 2024 14:05"}, {2, true, " 2nd of March 2024"},
        {3, true, " 3rd of March 2024"},        {4, true, " 4th of March 2024"},
        {11, true, "11th of March 2024"},       {12, true, "12th of March 2024"},
        {13, true, "13th of March 2024"},       {21, true, "21st of March 2024"},
        {22, true, "22nd of March 2024"},       {23, false, "23rd of March 2024 14:05"},
        {30, true, "30th of March 2024"},       {31, true, "31st of March 2024"},
    };
    for (const Case& c : cases) {
        std::tm time{};
        // The fields follow std::tm: years count from 1900 and months from 0, so 2 is March.
        time.tm_year = 2024 - 1900;
        time.tm_mon = 2;
        time.tm_mday = c.day;
        time.tm_hour = 14;
        time.tm_min = 5;
        EXPECT_EQ(common::formatDateWithOrdinal(time, c.omitTail), c.expected) << c.day;
    }
}

TEST(TextUtils, FormatDurationByMagnitude) {
    struct Case {
        std::int64_t ticks;
        const char* expected;
    };
    // The size picks the form: milliseconds below a second, seconds below a minute, then minutes
    // with tenths, then hours. 905000000 ticks are 90.5 s, hence 1m 30.5s. Digits are cut, not
    // rounded, so one tick below an hour stays 59m 59.9s and never shows 60.0. The smallest value
    // has no positive counterpart in 64 bits, so it cannot simply be negated; its hours are not
    // folded into days.
    const Case cases[] = {
        {0, "0.000 ms"},
        {-5, "0.000 ms"},  // under a microsecond
        {15000, "1.500 ms"},
        {-15000, "-1.500 ms"},
        {9999999, "999.999 ms"},
        {10000000, "1.000 s"},
        {-15000000, "-1.500 s"},  // the sign rides on the double
        {599990000, "59.999 s"},
        {600000000, "1m 00.0s"},
        {905000000, "1m 30.5s"},
        {-905000000, "-1m 30.5s"},  // only the first number is signed
        {35999999999LL, "59m 59.9s"},
        {36000000000LL, "1h00m00s"},
        {37230000000LL, "1h02m03s"},
        {-37239999999LL, "-1h02m03s"},  // no sub-second part at this size
        {std::numeric_limits<std::int64_t>::min(), "-256204778h48m05s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::formatDuration(c.ticks), c.expected) << c.ticks;
    }
}

TEST(TextUtils, FormatMilliseconds) {
    EXPECT_EQ(common::formatMilliseconds(15000), "1.500 ms");
    // The ticks are first divided by 10 into 12345678 whole microseconds, then shown as
    // thousandths. Unlike formatDuration, the unit stays milliseconds at this size.
    EXPECT_EQ(common::formatMilliseconds(123456789), "12345.678 ms");
    EXPECT_EQ(common::formatMilliseconds(9), "0.000 ms");  // whole microseconds first
    EXPECT_EQ(common::formatMilliseconds(-10), "-0.001 ms");
}

TEST(TextUtils, FormatOrdinal) {
    struct Case {
        std::uint32_t n;
        const char* expected;
    };
    // Only 10 to 19 take the default suffix by exception: 111 and 112 do not.
    const Case cases[] = {
        {0, "0th"},
        {1, "1st"},
        {2, "2nd"},
        {3, "3rd"},
        {4, "4th"},
        {10, "10th"},
        {11, "11th"},
        {12, "12th"},
        {13, "13th"},
        {19, "19th"},
        {21, "21st"},
        {22, "22nd"},
        {23, "23rd"},
        {101, "101st"},
        {111, "111st"},
        {112, "112nd"},
        {4294967295u, "4294967295th"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::formatOrdinal(c.n, "%u"), c.expected) << c.n;
    }
    // The suffix goes after the whole formatted text, so a pattern should end with its number.
    EXPECT_EQ(common::formatOrdinal(3, "round %u"), "round 3rd");
}

TEST(TextUtils, FormatDottedQuad) {
    EXPECT_EQ(common::formatDottedQuad(0), "0.0.0.0");
    // The highest byte comes first: 0x0A is 10, and the lowest byte is the last number.
    EXPECT_EQ(common::formatDottedQuad(0x0A000001u), "10.0.0.1");
    EXPECT_EQ(common::formatDottedQuad(0xC0A80102u), "192.168.1.2");
    EXPECT_EQ(common::formatDottedQuad(0xFFFFFFFFu), "255.255.255.255");
}

TEST(TextUtils, JoinTexts) {
    EXPECT_EQ(common::joinTexts({}, ","), "");
    EXPECT_EQ(common::joinTexts({"a"}, ","), "a");
    EXPECT_EQ(common::joinTexts({"a", "b", "c"}, ", "), "a, b, c");
    // Empty elements keep their place, so separators appear at both ends. splitText would drop
    // those pieces, so the two do not undo each other.
    EXPECT_EQ(common::joinTexts({"", "x", ""}, ","), ",x,");
    // An element that merely contains the separator is joined.
    EXPECT_EQ(common::joinTexts({"a,b", "c"}, ","), "a,b,c");
}

TEST(TextUtils, SplitText) {
    struct Case {
        const char* text;
        const char* separator;
        bool ignoreQuotes;
        std::vector<std::string> expected;
    };
    // With ignoreQuotes true a quote is an ordinary character. With false, a quote right after a
    // separator opens a quoted piece, which runs to a quote followed by a separator or by the end;
    // separators inside it do not split, and the quotes stay in the piece. In a,"x"y,b the quote
    // before y closes nothing, so everything from "x on is dropped. An empty separator never
    // splits.
    const Case cases[] = {
        {"", ",", true, {}},
        {"abc", ",", true, {"abc"}},
        {"a,b,,c", ",", true, {"a", "b", "c"}},  // empty pieces are dropped
        {",,a,,", ",", true, {"a"}},
        {"a::b::::c", "::", true, {"a", "b", "c"}},
        {"a,\"b,c\",d", ",", true, {"a", "\"b", "c\"", "d"}},
        {"a,\"b,c\",d", ",", false, {"a", "\"b,c\"", "d"}},
        {"a,,\"b,c\"", ",", false, {"a", "\"b,c\""}},  // open at the end, ends with a quote
        {"a,\"b,c", ",", false, {"a"}},                // open at the end: dropped
        {"a,\"x\"y,b", ",", false, {"a"}},             // never closed: dropped
        {"a,\"\",b", ",", false, {"a", "\"\"", "b"}},
        {"\"a,b\",c", ",", false, {"\"a", "b\"", "c"}},  // a leading quote opens nothing
        {"a, \"b, c\", d", ", ", false, {"a", "\"b, c\"", "d"}},
        {"abc", "", true, {"abc"}},
        {"", "", false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::splitText(c.text, c.separator, c.ignoreQuotes), c.expected)
            << c.text << " by '" << c.separator << "' ignoreQuotes " << c.ignoreQuotes;
    }
}

TEST(TextUtils, ParseBool) {
    struct Case {
        const char* text;
        bool result;
        bool value;
    };
    const Case cases[] = {
        {"1", true, true},       {"true", true, true},   {"True", true, true},   {"0", true, false},
        {"false", true, false},  {"False", true, false}, {"TRUE", false, false}, {"", false, false},
        {" true", false, false}, {"yes", false, false},  {"2", false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check proves that it is written
        // every time; a refused text sets it to false.
        bool value = !c.value;
        EXPECT_EQ(common::parseBool(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(TextUtils, ParseDouble) {
    struct Case {
        const char* text;
        bool result;
        double value;
    };
    // A refused text still stores what was converted: "1.5 " gives false and 1.5, and a number too
    // large gives false and infinity. Leading spaces are accepted, trailing ones are not.
    const Case cases[] = {
        {"", true, 0.0},  // nothing consumed, and the text ends there
        {"1.5", true, 1.5},
        {"-0.25", true, -0.25},
        {" 2", true, 2.0},
        {"0x10", true, 16.0},
        {"1.5 ", false, 1.5},
        {"abc", false, 0.0},
        {"1e999", false, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        double value = -7.0;
        EXPECT_EQ(common::parseDouble(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(TextUtils, ParseIntegers) {
    struct Case32 {
        const char* text;
        int base;
        bool result;
        std::int32_t value;
    };
    // Success means the whole text was used and the value fits. A value out of range is stored as
    // the nearest limit, and "12x" leaves 12 although the result is false. In base 8 the digit 8
    // is not valid, so nothing is converted and 0 is stored. An empty text counts as 0.
    const Case32 cases32[] = {
        {"", 10, true, 0},
        {"42", 10, true, 42},
        {"-2147483648", 10, true, std::numeric_limits<std::int32_t>::min()},
        {"2147483647", 10, true, std::numeric_limits<std::int32_t>::max()},
        {"2147483648", 10, false, std::numeric_limits<std::int32_t>::max()},
        {"-2147483649", 10, false, std::numeric_limits<std::int32_t>::min()},
        {"ff", 16, true, 255},
        {"0x1F", 16, true, 31},
        {"z", 36, true, 35},
        {"12 ", 10, false, 12},
        {"12x", 10, false, 12},
        {"8", 8, false, 0},
    };
    for (const Case32& c : cases32) {
        // A preset no case expects, so an output left untouched would be noticed.
        std::int32_t value = -7;
        EXPECT_EQ(common::parseInt32(c.text, value, c.base), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }

    std::int64_t v64 = 0;
    EXPECT_TRUE(common::parseInt64("", v64, 10));
    EXPECT_EQ(v64, 0);
    EXPECT_TRUE(common::parseInt64("-9223372036854775808", v64, 10));
    EXPECT_EQ(v64, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(common::parseInt64("9223372036854775808", v64, 10));
    EXPECT_TRUE(common::parseInt64("7fffffffffffffff", v64, 16));
    EXPECT_EQ(v64, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(common::parseInt64("1 ", v64, 10));

    std::uint64_t u64 = 0;
    EXPECT_TRUE(common::parseUInt64("18446744073709551615", u64, 10));
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(common::parseUInt64("18446744073709551616", u64, 10));
    // The variable still holds the largest value from before, so the 0 below shows that an empty
    // text is really stored.
    EXPECT_TRUE(common::parseUInt64("", u64, 10));
    EXPECT_EQ(u64, 0u);
    EXPECT_FALSE(common::parseUInt64("12 ", u64, 10));
    // The standard unsigned conversion takes a minus sign and wraps.
    EXPECT_TRUE(common::parseUInt64("-1", u64, 10));
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
}

TEST(TextUtils, ParseHexQuad) {
    struct Case {
        const char* text;
        bool result;
        std::uint64_t value;
    };
    // Each piece must have exactly two characters and be followed by a dash, except the last; the
    // first piece is the highest byte. In "-1-00-00-00" the first piece is read as -1, and -1
    // times 2^24 modulo 2^32 is 0xFF000000.
    const Case cases[] = {
        {"01-02-03-04", true, 0x01020304u},
        {"ff-FF-fe-00", true, 0xFFFFFE00u},
        {"80-00-00-01", true, 0x80000001u},  // a high first piece stays below 2^32
        {"-1-00-00-00", true, 0xFF000000u},  // the sum is taken modulo 2^32
        {"01-02-03-0g", false, 99},
        {"01:02:03:04", false, 99},
        {"01-02-03-004", false, 99},
        {"1-2-3-4", false, 99},
        {"", false, 99},
    };
    for (const Case& c : cases) {
        // Unlike the other parsers here, this one leaves the output as it was when it refuses a
        // text, so 99 must survive.
        std::uint64_t value = 99;
        EXPECT_EQ(common::parseHexQuad(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // Guards against a first piece of 80 or more being widened as a negative number, which
        // would fill the upper 32 bits.
        EXPECT_LE(value, 0xFFFFFFFFu);
    }
}

TEST(TextUtils, CaseMappingAndTrimming) {
    EXPECT_EQ(common::toLowerText("MiXeD 123-Z"), "mixed 123-z");
    EXPECT_EQ(common::toUpperText("MiXeD 123-z"), "MIXED 123-Z");
    const std::string high("\xC4\xFF", 2);  // bytes above 127 stay as they are
    EXPECT_EQ(common::toLowerText(high), high);

    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\t\r\nx\n", "x"}, {" \t\r\n", ""}, {"", ""}, {"abc", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::trimText(c.text), c.expected) << c.text;
    }
    // The second argument is a set of characters, not a word: each end loses characters as long as
    // they are in the set, and the x between a and b stays. An empty set removes nothing.
    EXPECT_EQ(common::trimText("xxaxbxx", "x"), "axb");
    EXPECT_EQ(common::trimText("xyx", "xy"), "");
    EXPECT_EQ(common::trimText(" abc ", ""), " abc ");
}

// Broken rules of the caller and the failure reporters end the process.
class TextUtilsFatal : public ::testing::Test {
protected:
    // Set before each test because GoogleTest restores its flags after every test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Writes to standard error, where the death tests look for their patterns, and then returns;
// ending the process with code 1 is left to the code that called it.
void printingHandler(const char* file, int line, const char* message) {
    std::fprintf(stderr, "handler<%s|%d|%s>\n", file, line, message);
}

// Called inside the death test statements, so the handler is replaced only in the child process
// and the other tests keep theirs.
void withPrintingHandler() {
    common::installDefaultFatalHandler();
    common::setFatalHandler(printingHandler, 0);
}

TEST_F(TextUtilsFatal, DottedQuadAboveThirtyTwoBitsAndJoinOfTheSeparator) {
    EXPECT_EXIT(
        {
            withPrintingHandler();
            common::formatDottedQuad(0x100000000ull);
        },
        ::testing::ExitedWithCode(1), "handler<\\|0\\|.+>");
    // An element equal to the separator is refused, whereas one that only contains it is joined.
    EXPECT_EXIT(
        {
            withPrintingHandler();
            common::joinTexts({"a", ",", "b"}, ",");
        },
        ::testing::ExitedWithCode(1), "handler<\\|0\\|.+>");
    // With an empty separator, an empty element is equal to it and breaks the same rule. No
    // handler is set here, and the exit code is still 1.
    EXPECT_EXIT(common::joinTexts({"a", ""}, ""), ::testing::ExitedWithCode(1), "");
}

TEST_F(TextUtilsFatal, FloatReportersNeverReturn) {
    // The three numbers after the line are printed in hexadecimal without a prefix, ahead of the
    // values. The values have exact binary forms, so they print short.
    EXPECT_EXIT(
        {
            withPrintingHandler();
            common::reportFloatCheckFailure(1.5, -2.5, 0.125, "f.cpp", 7, 0xa, 0xb, 0xc);
        },
        ::testing::ExitedWithCode(1),
        "handler<f.cpp\\|7\\|float check failed \\[a b c\\] 1.5 -2.5 0.125>");
    // The form with two values has its own wording. Here 0.1 shows 17 significant digits, enough
    // to tell any two doubles apart, while 3.0 prints as 3.
    EXPECT_EXIT(
        {
            withPrintingHandler();
            common::reportFloatCheckFailure(0.1, 3.0, "g.cpp", 9, 0x1f, 0x20);
        },
        ::testing::ExitedWithCode(1),
        "handler<g.cpp\\|9\\|float failure \\[1f 20\\]: 0.10000000000000001 3>");
    // Without any handler the end is the same.
    EXPECT_EXIT(common::reportFloatCheckFailure(1.0, 2.0, "", 0, 0, 0),
                ::testing::ExitedWithCode(1), "");
}

}  // namespace
