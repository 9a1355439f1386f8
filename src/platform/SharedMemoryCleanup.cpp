#include "platform/SharedMemoryCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <map>
#include <vector>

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
                const std::string path = std::string(kSharedMemoryDirectory) + "/" + fileName;
                ::unlink(path.c_str());
            }
        }
        createdObjects().clear();
    }
};

struct Candidate {
    std::string fileName;
    std::string rest;  // the kernel-object name after the prefix
    bool semaphore;
};

// An object of this user that grants nothing to anyone else.
bool ownPrivateFile(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

void prepareCreatedObjects() {
    createdObjectsLock();
    createdObjects();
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

int removeStaleSharedObjects(const std::string& kernelObjectNamePrefix,
                             const std::function<bool(const std::string& rest)>& creatorGone) {
    // The file names begin with the POSIX name without its slash.
    const std::string mappingPrefix = posixObjectName(kernelObjectNamePrefix).substr(1);
    const std::string semaphorePrefix = kSemaphoreFilePrefix + mappingPrefix;
    std::vector<Candidate> candidates;
    // Closed however the listing ends (a name that finds no memory throws).
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(kSharedMemoryDirectory), ::closedir);
    if (DIR* dir = listing.get()) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, semaphorePrefix.size(), semaphorePrefix) == 0) {
                candidates.push_back({name, name.substr(semaphorePrefix.size()), true});
            } else if (name.compare(0, mappingPrefix.size(), mappingPrefix) == 0) {
                candidates.push_back({name, name.substr(mappingPrefix.size()), false});
            }
        }
    }
    int removed = 0;
    std::lock_guard<std::mutex> guard(createdObjectsLock());
    for (const Candidate& candidate : candidates) {
        if (createdObjects().count(candidate.fileName) != 0 ||
            !ownPrivateFile(std::string(kSharedMemoryDirectory) + "/" + candidate.fileName) ||
            !creatorGone(candidate.rest)) {
            continue;
        }
        const std::string posixName =
            "/" + (candidate.semaphore ? candidate.fileName.substr(std::strlen(kSemaphoreFilePrefix))
                                       : candidate.fileName);
        const int result = candidate.semaphore ? ::sem_unlink(posixName.c_str())
                                               : ::shm_unlink(posixName.c_str());
        if (result == 0) {
            ++removed;
        }
    }
    return removed;
}

bool processExists(std::uint32_t processId) noexcept {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT32_MAX)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

}  // namespace platform
