// The display adapters in a build without X11: there is no server to read.
#include "platform/X11DisplayDevices.h"

namespace platform {

std::unique_ptr<DisplayTable> readX11Displays(const char*) { return std::make_unique<DisplayTable>(); }

}  // namespace platform
