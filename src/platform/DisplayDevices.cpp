/*
 * Hands out display pictures from a replaceable source, or from the X server while none is
 * installed; one mutex guards the source.
 */
#include "platform/DisplayDevices.h"

#include <mutex>
#include <utility>

#include "platform/X11DisplayDevices.h"

namespace platform {

namespace {

std::mutex sourceLock;

DisplayDevicesSource& installedSource() {
    static DisplayDevicesSource source;
    return source;
}

}  // namespace

std::unique_ptr<DisplayDevices> openDisplayDevices() {
    DisplayDevicesSource source;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        // Copied so that the source runs outside the lock and may itself call
        // setDisplayDevicesSource.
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
