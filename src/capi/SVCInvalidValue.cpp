// The C library's own marker of absent values, set when the library is loaded.
#include <limits>

#include "svapi/SVApiC.h"

extern "C" {
const double SVCInvalidValue = std::numeric_limits<double>::lowest();
}
