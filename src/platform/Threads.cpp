/*
 * Takes ids from the kernel and names a thread by writing to its /proc comm file, found by the id
 * that currentThreadId returns.
 */
#include "platform/Threads.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {

std::uint32_t currentThreadId() noexcept {
    // The system call runs once per thread; later calls return the cached id.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

std::uint32_t currentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void nameThread(std::uint32_t threadId, const char* name) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", static_cast<unsigned>(threadId));
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // A 20-byte name goes out as its first 15 bytes, without a terminator.
    const std::size_t length = std::min<std::size_t>(std::strlen(name), 15);
    const ssize_t written = ::write(fd, name, length);
    static_cast<void>(written);
    ::close(fd);
}

}  // namespace platform
