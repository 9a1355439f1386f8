// Shell commands against the X server a suite runs under (xrandr, xprop).
#pragma once

#include <cstdlib>
#include <string>

namespace svtest {

// Runs the command with its output thrown away; true when it exited with 0.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace svtest
