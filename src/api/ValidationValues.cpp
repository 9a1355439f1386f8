/*
 * Turns the server's four validation entries into rows of six values, and builds the all-absent
 * result used when there are none. Absence is marked by SVInvalidValue throughout; each entry's
 * two groups are checked before its row is computed, so the marker never enters a square root.
 */
#include "api/ValidationValues.h"

#include <cmath>

#include "common/Assert.h"

namespace svapi {
namespace impl {

namespace {

bool absent(double value) { return value == SVInvalidValue; }

double hyp(double a, double b) { return std::sqrt(a * a + b * b); }

// When the group's leading value is absent, all four values of the group
// (first .. first + 3) must be absent.
bool groupConsistent(const ValidationEntry& r, std::size_t leader, std::size_t first) {
    // A present leader passes the group without a look at its other three values.
    if (!absent(r[leader])) {
        return true;
    }
    for (std::size_t i = first; i < first + 4; ++i) {
        if (!absent(r[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::pair<double, double>> defaultValidationPoints() {
    static const std::vector<std::pair<double, double>> points = {
        {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    return points;
}

SVApi::SVValidationResult makeInvalidValidationResult() {
    if (defaultValidationPoints().empty()) {
        SV_FAIL("no default validation points given");
    }
    SVApi::SVValidationResult result;
    for (auto& row : result.values) {
        for (double& value : row) {
            value = SVInvalidValue;
        }
    }
    return result;
}

std::optional<SVApi::SVValidationResult> computeValidationValues(
    const std::array<ValidationEntry, 4>& entries) {
    SVApi::SVValidationResult result{};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const ValidationEntry& r = entries[k];
        // The first group is r2..r5 but is led by r4, the second r6..r9 led by r6. One
        // inconsistent entry discards the whole result, rows already filled included.
        if (!groupConsistent(r, 4, 2) || !groupConsistent(r, 6, 6)) {
            return std::nullopt;
        }
        double* row = result.values[k];
        row[0] = r[0];
        row[1] = r[1];
        const bool firstAbsent = absent(r[4]);
        const bool secondAbsent = absent(r[6]);
        // With r4 = 3 and r5 = 4 the column is 5; r4 alone decides absence for this column and the
        // next.
        row[2] = firstAbsent ? SVInvalidValue : hyp(r[4], r[5]);
        row[3] = firstAbsent ? SVInvalidValue : hyp(r[2], r[3]);
        row[4] = secondAbsent ? SVInvalidValue : hyp(r[8], r[9]);
        row[5] = secondAbsent ? SVInvalidValue : hyp(r[6], r[7]);
    }
    return result;
}

}  // namespace impl
}  // namespace svapi
