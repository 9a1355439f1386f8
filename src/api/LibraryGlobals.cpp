// Process-wide constants and global texts of SVApi, set at load time in this
// order before any call into the library.
#include <limits>
#include <string>

#include "common/BlowfishConstants.h"
#include "common/Globals.h"
#include "common/ScrambledText.h"
#include "svapi/SVApi.h"

namespace svapi {
SVAPI_EXPORT extern const double SVInvalidValue = std::numeric_limits<double>::lowest();
}  // namespace svapi

namespace common {

// The invalid value as the current server-message conversion uses it.
extern const double invalidValueCurrent = std::numeric_limits<double>::lowest();
// The first two bytes of every handshake packet.
const std::string handshakeMagic = SV_TEXT("SV").str();
// The invalid value of the older server-message generations.
extern const double invalidValueV18 = std::numeric_limits<double>::lowest();
// The class name of the calibration window.
const std::string windowClassName = SV_TEXT("SVApi calibration window").str();
// The S-boxes the key schedule of the log-line cipher starts from.
std::array<unsigned char, 4096> blowfishSBoxTable = copyBlowfishSBoxTable();
extern const double invalidValueV13 = std::numeric_limits<double>::lowest();

}  // namespace common
