// numeric_cast: a plain conversion between number types that keeps the
// low-order bits. The C library exports its instance narrowing a 64-bit count
// to int.
#pragma once

#if __has_include("protocol/BinaryPrimitives.h")
#include "protocol/BinaryPrimitives.h"
#else
template <typename To, typename From>
To numeric_cast(From value) {
    return static_cast<To>(value);
}
#endif

extern template __attribute__((visibility("default"))) int numeric_cast<int, unsigned long long>(
    unsigned long long);
