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
#include <set>
#include <vector>

#include "platform/SharedMemoryNames.h"

namespace platform {

namespace {

// Never destroyed: a session that exit() destroys (one at namespace scope, or
// one whose thread called exit()) forgets its names after the clean-up at
// exit has run the destructors of objects made after it.
std::set<std::string>& createdObjects() {
    static auto* names = new std::set<std::string>;
    return *names;
}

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

std::mutex& createdObjectsLock() {
    static std::mutex lock;
    return lock;
}

bool noteCreatedObject(const std::string& fileName) noexcept {
    try {
        createdObjects().insert(fileName);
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
    // Closed also when a candidate cannot be stored (no memory).
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kSharedMemoryDirectory), ::closedir);
    if (DIR* dir = directory.get()) {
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
