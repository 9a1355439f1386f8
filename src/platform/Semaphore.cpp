#include "platform/Semaphore.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <utility>

#include "platform/SharedMemoryErrors.h"
#include "platform/SharedMemoryNames.h"

namespace platform {

struct NamedSemaphoreObject {
    sem_t* semaphore;
    std::string posixName;
    bool created;
    int maximumCount;
};

namespace {

// Held by every release of the process from reading the count to adding one.
std::mutex& releaseLock() {
    static std::mutex lock;
    return lock;
}

// Attempts to tell "created" from "joined" when the name disappears between
// the exclusive creation and the opening of the existing semaphore.
constexpr int kCreateAttempts = 4;

timespec deadlineAfter(std::uint32_t milliseconds) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec deadline{};
    const long long nanoseconds =
        static_cast<long long>(now.tv_nsec) + static_cast<long long>(milliseconds % 1000u) * 1000000LL;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000u) +
                      static_cast<time_t>(nanoseconds / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    return deadline;
}

// Wraps an opened semaphore; without memory for the record the semaphore is
// closed again (and a name just created removed) and the result is null.
SemaphoreHandle makeHandle(sem_t* semaphore, std::string posixName, bool created, int maximum,
                           std::uint32_t error) noexcept {
    SemaphoreHandle handle = new (std::nothrow)
        NamedSemaphoreObject{semaphore, std::move(posixName), created, maximum};
    if (handle == nullptr) {
        sem_close(semaphore);
        if (created) {
            sem_unlink(posixName.c_str());
        }
        setKernelObjectLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    setKernelObjectLastError(error);
    return handle;
}

}  // namespace

SemaphoreHandle createSemaphore(const std::string& kernelObjectName, int initialCount,
                                int maximumCount) {
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount ||
        static_cast<unsigned>(initialCount) > static_cast<unsigned>(SEM_VALUE_MAX)) {
        setKernelObjectLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string posixName = posixObjectName(kernelObjectName);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        sem_t* semaphore = sem_open(posixName.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR,
                                    static_cast<unsigned>(initialCount));
        if (semaphore != SEM_FAILED) {
            return makeHandle(semaphore, std::move(posixName), true, maximumCount, kErrorSuccess);
        }
        if (errno != EEXIST) {
            recordErrno(errno);
            return nullptr;
        }
        semaphore = sem_open(posixName.c_str(), 0);
        if (semaphore != SEM_FAILED) {
            return makeHandle(semaphore, std::move(posixName), false, maximumCount,
                              kErrorAlreadyExists);
        }
        if (errno != ENOENT) {
            recordErrno(errno);
            return nullptr;
        }
    }
    setKernelObjectLastError(kErrorFileNotFound);
    return nullptr;
}

SemaphoreHandle openSemaphore(const std::string& kernelObjectName, int maximumCount) {
    if (maximumCount < 1) {
        setKernelObjectLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string posixName = posixObjectName(kernelObjectName);
    sem_t* semaphore = sem_open(posixName.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        recordErrno(errno);
        return nullptr;
    }
    return makeHandle(semaphore, std::move(posixName), false, maximumCount, kErrorSuccess);
}

std::uint32_t waitForSemaphore(SemaphoreHandle handle, std::uint32_t milliseconds) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    if (milliseconds == kInfinite) {
        while (sem_wait(handle->semaphore) != 0) {
            if (errno != EINTR) {
                recordErrno(errno);
                return kWaitFailed;
            }
        }
        return kWaitObject0;
    }
    if (milliseconds == 0) {
        while (sem_trywait(handle->semaphore) != 0) {
            if (errno == EAGAIN) {
                return kWaitTimeout;
            }
            if (errno != EINTR) {
                recordErrno(errno);
                return kWaitFailed;
            }
        }
        return kWaitObject0;
    }
    const timespec deadline = deadlineAfter(milliseconds);
    while (sem_clockwait(handle->semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) {
            return kWaitTimeout;
        }
        if (errno != EINTR) {
            recordErrno(errno);
            return kWaitFailed;
        }
    }
    return kWaitObject0;
}

bool releaseSemaphore(SemaphoreHandle handle) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> guard(releaseLock());
    int value = 0;
    if (sem_getvalue(handle->semaphore, &value) != 0) {
        recordErrno(errno);
        return false;
    }
    if (value >= handle->maximumCount) {
        setKernelObjectLastError(kErrorTooManyPosts);
        return false;
    }
    if (sem_post(handle->semaphore) != 0) {
        recordErrno(errno);
        return false;
    }
    setKernelObjectLastError(kErrorSuccess);
    return true;
}

void closeSemaphore(SemaphoreHandle handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    sem_close(handle->semaphore);
    if (handle->created) {
        sem_unlink(handle->posixName.c_str());
    }
    delete handle;
}

}  // namespace platform
