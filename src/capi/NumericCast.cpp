#include "capi/NumericCast.h"

// The exported instance.
template __attribute__((visibility("default"))) int numeric_cast<int, unsigned long long>(
    unsigned long long);
