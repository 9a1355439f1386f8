// Process-wide tables of SVApiC, set at load time before any call into the
// library. SVApiC carries its own support library, and with it its own copy of
// the S-boxes of the log-line cipher.
#include "common/BlowfishConstants.h"
#include "common/Globals.h"

namespace common {

std::array<unsigned char, 4096> blowfishSBoxTable = copyBlowfishSBoxTable();

}  // namespace common
