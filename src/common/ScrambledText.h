// The scrambled literal texts of the support library and everything above it:
// SV_TEXT("...") and the names below, as the platform layer defines them
// (platform/ScrambledText.h says how the scheme works).
#pragma once

#include "platform/ScrambledText.h"

namespace common {

using platform::descrambleText;
using platform::kScrambleOffset;
using platform::ScrambledLiteral;
using platform::scrambleLiteral;
using platform::StackText;

}  // namespace common
