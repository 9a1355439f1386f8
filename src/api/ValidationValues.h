// The validation points and the six values per point computed from the
// server's validation entries.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "svapi/SVApi.h"

namespace svapi {
namespace impl {

using ValidationEntry = std::array<double, 12>;

// The four default validation points; only their number is used.
std::vector<std::pair<double, double>> defaultValidationPoints();

// All 24 values absent.
SVApi::SVValidationResult makeInvalidValidationResult();

// Row i from entry i: r0, r1, hyp(r4, r5), hyp(r2, r3), hyp(r8, r9),
// hyp(r6, r7), with the absent groups as absent columns. Nothing when an entry
// breaks the rule that r2..r5, and r6..r9, are absent together.
std::optional<SVApi::SVValidationResult> computeValidationValues(
    const std::array<ValidationEntry, 4>& entries);

}  // namespace impl
}  // namespace svapi
