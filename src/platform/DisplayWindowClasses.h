// The window classes of DisplayWindow.h, as the window code of the platform
// reads them when it makes a window.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DisplayWindow.h"

namespace platform {

// What a window copies from the class registered under name: its procedure
// and its background colour (0x00BBGGRR; white for a class without a
// background brush). False when no class has that name.
bool findWindowClass(const std::string& name, WindowProc& procedure, std::uint32_t& background);

}  // namespace platform
