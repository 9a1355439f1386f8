// Process-wide constants and global texts that each library sets at load time
// (SVApi in src/api/LibraryGlobals.cpp), in a fixed order before any call.
#pragma once

#include <array>
#include <string>

namespace common {

extern const double invalidValueCurrent;  // current server-message conversion
extern const double invalidValueV18;      // older server-message generations
extern const double invalidValueV13;
extern const std::string handshakeMagic;  // first two bytes of every handshake packet
extern const std::string windowClassName; // class name of the calibration window
extern std::array<unsigned char, 4096> blowfishSBoxTable;  // S-boxes of the log-line cipher, little-endian words

}  // namespace common
