/*
 * Builds the POSIX name of a kernel object and the paths of the files behind it, by string work
 * alone.
 */
#include "platform/SharedMemoryNames.h"

namespace platform {

std::string posixObjectName(const std::string& kernelObjectName) {
    std::string name;
    name.reserve(kernelObjectName.size() + 1);
    name.push_back('/');
    for (const char c : kernelObjectName) {
        name.push_back(c == '\\' ? '.' : c);
    }
    return name;
}

std::string mappingFilePath(const std::string& posixName) {
    // The name's own leading slash separates it from the directory.
    return std::string(kSharedMemoryDirectory) + posixName;
}

std::string semaphoreFilePath(const std::string& posixName) {
    // substr(1) drops the slash, so the name must not be empty: "/Local.Name" gives
    // "/dev/shm/sem.Local.Name".
    return std::string(kSharedMemoryDirectory) + "/" + kSemaphoreFilePrefix + posixName.substr(1);
}

}  // namespace platform
