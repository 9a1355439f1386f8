#include "platform/DisplayDevices.h"

#include <mutex>
#include <utility>

#include "platform/X11DisplayDevices.h"

namespace platform {

namespace {

std::mutex sourceLock;

// Never destroyed: the C library releases its session at exit, after the
// statics made later than it would have gone, and that release still comes here.
DisplayDevicesSource& installedSource() {
    static auto* const source = new DisplayDevicesSource;
    return *source;
}

}  // namespace

std::unique_ptr<DisplayDevices> openDisplayDevices() {
    DisplayDevicesSource source;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        source = installedSource();
    }
    if (source) {
        return source();
    }
    return readX11Displays(nullptr);
}

void setDisplayDevicesSource(DisplayDevicesSource source) {
    std::lock_guard<std::mutex> guard(sourceLock);
    installedSource() = std::move(source);
}

}  // namespace platform
