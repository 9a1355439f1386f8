/*
 * Checks the arithmetic behind validation results without a session or server.
 * computeValidationValues turns four entries into rows of six columns, or gives no result if an
 * entry mixes absent and present values in a forbidden way. The first two tests alter one entry
 * and leave the others zero.
 */
#include <gtest/gtest.h>

#include "api/ValidationValues.h"

namespace {

using svapi::SVInvalidValue;
using svapi::impl::ValidationEntry;

// Values not listed stay 0.0, which counts as present. The list must not be longer than an entry,
// as the index is not checked.
ValidationEntry entryOf(std::initializer_list<double> values) {
    ValidationEntry entry;
    entry.fill(0.0);
    std::size_t i = 0;
    for (double v : values) {
        entry[i++] = v;
    }
    return entry;
}

TEST(ValidationValues, ColumnsFollowTheAbsentGroups) {
    const double X = SVInvalidValue;
    struct Case {
        const char* what;
        ValidationEntry entry;
        double expected[6];
    };
    const Case cases[] = {
        {"all present", entryOf({1, 2, 6, 8, 3, 4, 5, 12, 8, 15, 99, 99}), {1, 2, 5, 10, 17, 13}},
        {"r4 absent with r2..r5", entryOf({1, 2, X, X, X, X, 5, 12, 8, 15}), {1, 2, X, X, 17, 13}},
        {"r6 absent with r6..r9", entryOf({1, 2, 6, 8, 3, 4, X, X, X, X}), {1, 2, 5, 10, X, X}},
        {"r0 and r1 copied when absent", entryOf({X, X, X, X, X, X, X, X, X, X}), {X, X, X, X, X, X}},
    };
    for (const Case& c : cases) {
        std::array<ValidationEntry, 4> entries;
        entries.fill(entryOf({}));
        entries[2] = c.entry;
        const auto result = svapi::impl::computeValidationValues(entries);
        ASSERT_TRUE(result) << c.what;
        for (int column = 0; column < 6; ++column) {
            EXPECT_EQ(result->values[2][column], c.expected[column]) << c.what << " column " << column;
        }
        EXPECT_EQ(result->values[0][2], 0.0) << "other points computed from their own entry";
    }
}

TEST(ValidationValues, EntriesBreakingTheAbsentRulesAreRefused) {
    const double X = SVInvalidValue;
    const ValidationEntry broken[] = {
        entryOf({1, 2, 6, X, X, X}),        // r4 absent but r2 present
        entryOf({1, 2, X, X, X, 4}),        // r4 absent but r5 present
        entryOf({1, 2, 0, 0, 0, 0, X, 1}),  // r6 absent but r7 present
        entryOf({1, 2, 0, 0, 0, 0, X, X, X, 9}),
    };
    for (const ValidationEntry& entry : broken) {
        std::array<ValidationEntry, 4> entries;
        entries.fill(entryOf({}));
        // One bad entry, here the last, is enough to refuse all four.
        entries[3] = entry;
        EXPECT_FALSE(svapi::impl::computeValidationValues(entries));
    }
}

TEST(ValidationValues, DefaultPointsAndInvalidResult) {
    const auto points = svapi::impl::defaultValidationPoints();
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0], std::make_pair(0.25, 0.25));
    EXPECT_EQ(points[3], std::make_pair(0.75, 0.75));
    const auto invalid = svapi::impl::makeInvalidValidationResult();
    for (const auto& row : invalid.values) {
        for (double v : row) {
            EXPECT_EQ(v, SVInvalidValue);
        }
    }
}

}  // namespace
