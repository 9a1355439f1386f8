#include "platform/Threads.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t currentThreadId() noexcept {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

std::uint32_t currentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
