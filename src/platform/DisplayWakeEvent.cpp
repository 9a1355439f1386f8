#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/DisplayWindow.h"

namespace platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WakeEvent::signal() noexcept {
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter already wakes the waiter; nothing else can fail here.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }
}

void WakeEvent::clear() noexcept {
    if (fd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
    }
}

}  // namespace platform
