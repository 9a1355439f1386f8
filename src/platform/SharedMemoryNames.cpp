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

}  // namespace platform
