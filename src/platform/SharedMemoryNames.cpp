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

std::string sharedFilePath(const std::string& fileName) {
    return std::string(kSharedMemoryDirectory) + "/" + fileName;
}

std::string mappingFilePath(const std::string& posixName) { return sharedFilePath(posixName.substr(1)); }

std::string semaphoreFilePath(const std::string& posixName) {
    return sharedFilePath(kSemaphoreFilePrefix + posixName.substr(1));
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace platform
