// Process-wide constants and global texts that each library sets at load time
// (SVApi in src/api/LibraryGlobals.cpp), in a fixed order before any call.
#pragma once

#include <string>

namespace common {

extern const double invalidValueCurrent;  // current server-message conversion
extern const double invalidValueV18;      // older server-message generations
extern const double invalidValueV13;
extern const std::string handshakeMagic;  // first two bytes of every handshake packet
extern const std::string windowClassName; // class name of the calibration window

}  // namespace common
