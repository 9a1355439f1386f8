// numeric_cast (a plain conversion between number types that keeps the
// low-order bits) comes from the binary primitives. The C library exports its
// instance narrowing a 64-bit count to int.
#pragma once

#include "protocol/BinaryPrimitives.h"

extern template __attribute__((visibility("default"))) int numeric_cast<int, unsigned long long>(
    unsigned long long);
