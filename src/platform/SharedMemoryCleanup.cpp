#include "platform/SharedMemoryCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "platform/SharedMemoryNames.h"
#include "platform/Threads.h"

namespace platform {

namespace {

// Each name with the fork generation of the process that made it.
std::map<std::string, std::uint64_t>& createdObjects() {
    static std::map<std::string, std::uint64_t> names;
    return names;
}

// At exit (or unload), the names this process made and still holds go: a
// session that the process ended inside of (exit() from one of its
// listeners) cannot take its own down. A child of fork() inherits the record
// and the parent's names in it, and leaves those alone. The lock is only
// tried: in a child, a thread of the parent may have held it at the fork.
struct RemoveNamesAtExit {
    ~RemoveNamesAtExit() {
        std::unique_lock<std::mutex> guard(createdObjectsLock(), std::try_to_lock);
        if (!guard.owns_lock()) {
            return;
        }
        const std::uint64_t generation = forkGeneration();
        for (const auto& [fileName, madeIn] : createdObjects()) {
            if (madeIn == generation) {
                ::unlink(sharedFilePath(fileName).c_str());
            }
        }
        createdObjects().clear();
    }
};

constexpr int kProbeFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

class Descriptor {
public:
    explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

// A file as this library makes an object of that kind: a regular file of
// this user, granting nothing to anyone else, under one name only.
bool madeAsOurs(const struct stat& status, SharedObjectKind kind) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_nlink == 1 &&
           (kind != SharedObjectKind::Semaphore ||
            status.st_size == static_cast<off_t>(sizeof(sem_t)));
}

// Last written more than the creation window ago. A time ahead of the clock
// (set back meanwhile) is not old.
bool pastCreationWindow(const struct stat& status) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    return status.st_mtim.tv_sec <= now.tv_sec &&
           now.tv_sec - status.st_mtim.tv_sec > kCreationWindowSeconds;
}

// Where the next sweep of this process begins, as the directory's position.
struct SweepCursor {
    std::mutex lock;
    long position = 0;
};

SweepCursor& sweepCursor() {
    static SweepCursor cursor;
    return cursor;
}

}  // namespace

void prepareCreatedObjects() {
    createdObjectsLock();
    createdObjects();
    sweepCursor();
    static RemoveNamesAtExit removeAtExit;
}

std::mutex& createdObjectsLock() {
    static std::mutex lock;
    return lock;
}

bool noteCreatedObject(const std::string& fileName) noexcept {
    try {
        createdObjects()[fileName] = forkGeneration();
        return true;
    } catch (...) {
        return false;
    }
}

void forgetCreatedObject(const std::string& fileName) noexcept {
    try {
        createdObjects().erase(fileName);
    } catch (...) {
    }
}

bool createdHere(const std::string& fileName) noexcept {
    return createdObjects().count(fileName) != 0;
}

bool holdOwnerLock(int descriptor) noexcept {
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

int openOwnerLock(const std::string& path) noexcept {
    const int descriptor = ::open(path.c_str(), kProbeFlags);
    if (descriptor < 0) {
        return -1;
    }
    if (!holdOwnerLock(descriptor)) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

bool stillNamed(int descriptor, const std::string& path) noexcept {
    struct stat held {};
    struct stat named {};
    return ::fstat(descriptor, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           sameFile(held, named);
}

bool removeIfStale(const std::string& fileName, SharedObjectKind kind) {
    const std::string path = sharedFilePath(fileName);
    struct stat named {};
    // Looked at before it is opened: another user's file is never opened.
    if (::lstat(path.c_str(), &named) != 0 || !madeAsOurs(named, kind) || !pastCreationWindow(named)) {
        return false;
    }
    const Descriptor file(::open(path.c_str(), kProbeFlags));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !sameFile(named, opened) ||
        !madeAsOurs(opened, kind) || !pastCreationWindow(opened)) {
        return false;
    }
    if (!holdOwnerLock(file.get())) {
        return false;  // its owner lives
    }
    // Under the lock no one who keeps the rule removes or replaces the name;
    // it must still be the file locked.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || !sameFile(again, opened) || again.st_nlink != 1) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

int sweepStaleSharedObjects(
    const std::function<std::optional<SharedObjectKind>(const std::string& fileName)>& kindOf,
    std::size_t entries) {
    SweepCursor& cursor = sweepCursor();
    const std::unique_lock<std::mutex> guard(cursor.lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return 0;
    }
    // Closed however the listing ends (a name that finds no memory throws).
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(kSharedMemoryDirectory), ::closedir);
    DIR* dir = listing.get();
    if (dir == nullptr) {
        return 0;
    }
    bool fromStart = cursor.position == 0;
    if (!fromStart) {
        ::seekdir(dir, cursor.position);
    }
    int removed = 0;
    std::size_t examined = 0;
    while (examined < entries) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            cursor.position = 0;
            if (fromStart || errno != 0) {
                break;  // the whole directory was seen (or cannot be read)
            }
            ::rewinddir(dir);
            fromStart = true;
            continue;
        }
        ++examined;
        const std::string name = entry->d_name;
        const long next = ::telldir(dir);
        cursor.position = next > 0 ? next : 0;
        if (const std::optional<SharedObjectKind> kind = kindOf(name)) {
            if (removeIfStale(name, *kind)) {
                ++removed;
            }
        }
    }
    return removed;
}

}  // namespace platform
