#include "platform/Threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

std::atomic<std::uint64_t> generation{0};

// The kernel id of this thread, kept once asked for; 0 until then. The child
// of a fork() starts on a new thread that inherits the forking thread's copy.
thread_local std::uint32_t cachedThreadId = 0;

void onForkChild() {
    generation.fetch_add(1);
    cachedThreadId = 0;
}

// Made when the library is loaded, before any session.
const bool forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, onForkChild) == 0;

}  // namespace

std::uint32_t currentThreadId() noexcept {
    if (cachedThreadId == 0) {
        cachedThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    }
    return cachedThreadId;
}

std::uint64_t forkGeneration() noexcept {
    static_cast<void>(forkHandlerInstalled);
    return generation.load();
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
