#include "platform/Semaphore.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/SharedMemoryCleanup.h"
#include "platform/SharedMemoryErrors.h"
#include "platform/SharedMemoryNames.h"

namespace platform {

struct NamedSemaphoreObject {
    sem_t* semaphore;
    std::string posixName;
    bool created;
    int maximumCount;
    // The owner's lock on the semaphore's file (SharedMemoryCleanup.h), held
    // by a handle that created or joined the semaphore; -1 for one opened.
    int ownerLock;
    std::string filePath;  // of a created semaphore: its file in the directory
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

// The file behind a semaphore name, when it is one this process may join: a
// semaphore of its own user that grants nothing to others and is whole.
std::optional<struct stat> joinableFile(const std::string& posixName) {
    struct stat status {};
    if (lstat(semaphoreFilePath(posixName).c_str(), &status) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        status.st_size != static_cast<off_t>(sizeof(sem_t))) {
        errno = EACCES;
        return std::nullopt;
    }
    return status;
}

// The C library's semaphore on this target: one 64-bit word whose low 32 bits
// are the count and whose high 32 bits count the waiters, at the start of
// sem_t (the layout every process that shares the semaphore must agree on).
// Checked once on a semaphore of our own before it is relied on.
constexpr std::uint64_t kCountMask = 0xFFFFFFFFull;

std::uint64_t* countWord(sem_t* semaphore) noexcept {
    return reinterpret_cast<std::uint64_t*>(semaphore);
}

bool checkCountWord() noexcept {
    if (sizeof(sem_t) < sizeof(std::uint64_t) || alignof(sem_t) < alignof(std::uint64_t)) {
        return false;
    }
    sem_t probe;
    if (sem_init(&probe, 0, 3) != 0) {
        return false;
    }
    bool agrees = __atomic_load_n(countWord(&probe), __ATOMIC_ACQUIRE) == 3;
    agrees = agrees && sem_post(&probe) == 0 &&
             __atomic_load_n(countWord(&probe), __ATOMIC_ACQUIRE) == 4;
    if (agrees) {
        std::uint64_t word = __atomic_load_n(countWord(&probe), __ATOMIC_ACQUIRE);
        __atomic_compare_exchange_n(countWord(&probe), &word, word & ~kCountMask, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        int value = -1;
        agrees = sem_getvalue(&probe, &value) == 0 && value == 0 && sem_trywait(&probe) != 0 &&
                 sem_post(&probe) == 0 && sem_getvalue(&probe, &value) == 0 && value == 1;
    }
    sem_destroy(&probe);
    return agrees;
}

std::atomic<bool>& layoutUnknownForTests() noexcept {
    static std::atomic<bool> unknown{false};
    return unknown;
}

bool countWordKnown() noexcept {
    static const bool known = checkCountWord();
    return known && !layoutUnknownForTests().load(std::memory_order_relaxed);
}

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
                           std::uint32_t error, int ownerLock = -1,
                           std::string filePath = {}) noexcept {
    SemaphoreHandle handle = new (std::nothrow) NamedSemaphoreObject{
        semaphore, std::move(posixName), created, maximum, ownerLock, std::move(filePath)};
    if (handle == nullptr) {
        sem_close(semaphore);
        if (ownerLock >= 0) {
            close(ownerLock);
        }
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
    // Made before the semaphore exists, so that no failure can leave its name
    // behind.
    const std::string fileName = kSemaphoreFilePrefix + posixName.substr(1);
    std::string filePath = semaphoreFilePath(posixName);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(createdObjectsLock());
            sem_t* semaphore = sem_open(posixName.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR,
                                        static_cast<unsigned>(initialCount));
            if (semaphore != SEM_FAILED) {
                // The owner's lock, taken before anyone may take the name for
                // stale (see SharedMemoryCleanup.h).
                const int ownerLock = openOwnerLock(filePath);
                if (ownerLock < 0) {
                    const int error = errno;
                    sem_close(semaphore);
                    sem_unlink(posixName.c_str());
                    recordErrno(error);
                    return nullptr;
                }
                SemaphoreHandle handle = makeHandle(semaphore, std::move(posixName), true,
                                                    maximumCount, kErrorSuccess, ownerLock,
                                                    std::move(filePath));
                if (handle != nullptr && !noteCreatedObject(fileName)) {
                    sem_close(handle->semaphore);
                    sem_unlink(handle->posixName.c_str());
                    close(handle->ownerLock);
                    delete handle;
                    setKernelObjectLastError(kErrorNotEnoughMemory);
                    return nullptr;
                }
                return handle;
            }
            if (errno != EEXIST) {
                recordErrno(errno);
                return nullptr;
            }
        }
        // Another user's file in the shared directory, or one open to others,
        // is never opened: whoever made it could take our posts, change the
        // count at will or cut the file short under us.
        const std::optional<struct stat> before = joinableFile(posixName);
        if (!before) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile: try to create it again
            }
            setKernelObjectLastError(kErrorAccessDenied);
            return nullptr;
        }
        sem_t* semaphore = sem_open(posixName.c_str(), 0);
        if (semaphore == SEM_FAILED) {
            if (errno == ENOENT) {
                continue;
            }
            recordErrno(errno);
            return nullptr;
        }
        // Only the owner can replace a file of the owner in the shared
        // (sticky) directory; the one opened must still be the one checked.
        const std::optional<struct stat> after = joinableFile(posixName);
        if (!after || !sameFile(*before, *after)) {
            sem_close(semaphore);
            setKernelObjectLastError(kErrorAccessDenied);
            return nullptr;
        }
        // A semaphore of a live owner elsewhere (another pid namespace,
        // another copy of this library) is never joined: its owner's lock is
        // held. One whose owner is gone is joined under its lock; one this
        // copy of the library holds is joined as it is.
        bool ours = false;
        {
            std::lock_guard<std::mutex> guard(createdObjectsLock());
            ours = createdHere(fileName);
        }
        if (ours) {
            return makeHandle(semaphore, std::move(posixName), false, maximumCount, kErrorAlreadyExists);
        }
        const int ownerLock = openOwnerLock(filePath);
        struct stat locked {};
        if (ownerLock < 0 || fstat(ownerLock, &locked) != 0 || !sameFile(*after, locked)) {
            if (ownerLock >= 0) {
                close(ownerLock);
            }
            sem_close(semaphore);
            setKernelObjectLastError(kErrorAccessDenied);
            return nullptr;
        }
        return makeHandle(semaphore, std::move(posixName), false, maximumCount, kErrorAlreadyExists,
                          ownerLock);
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

long takeAllCounts(SemaphoreHandle handle) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return -1;
    }
    if (countWordKnown()) {
        std::uint64_t* word = countWord(handle->semaphore);
        std::uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        // The waiters' half stays as it is; only the count goes to 0.
        while ((seen & kCountMask) != 0 &&
               !__atomic_compare_exchange_n(word, &seen, seen & ~kCountMask, true,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        return static_cast<long>(seen & kCountMask);
    }
    // Single takes until none is left, each as cheap as the post it undoes:
    // the poll thread that calls this between reads keeps up with a flood
    // instead of reading the slot once for every few posts.
    long taken = 0;
    while (taken < kTakeAllFallbackLimit && sem_trywait(handle->semaphore) == 0) {
        ++taken;
    }
    return taken;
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

void simulateUnknownSemaphoreLayout(bool unknown) noexcept {
    layoutUnknownForTests().store(unknown, std::memory_order_relaxed);
}

void closeSemaphore(SemaphoreHandle handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    sem_close(handle->semaphore);
    if (handle->created) {
        // Removed while the owner's lock is still held, and only while the
        // name is still this semaphore's: a name someone else made since is
        // left to its owner.
        std::lock_guard<std::mutex> guard(createdObjectsLock());
        if (stillNamed(handle->ownerLock, handle->filePath)) {
            sem_unlink(handle->posixName.c_str());
        }
        try {
            forgetCreatedObject(kSemaphoreFilePrefix + handle->posixName.substr(1));
        } catch (...) {
            // No memory for the file name: the name stays recorded, which
            // only removes it again at exit should someone make it anew.
        }
    }
    if (handle->ownerLock >= 0) {
        close(handle->ownerLock);
    }
    delete handle;
}

}  // namespace platform
