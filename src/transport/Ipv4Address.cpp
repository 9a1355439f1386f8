#include "transport/Ipv4Address.h"

#include "platform/Sockets.h"
#include "transport/WinsockGuard.h"

namespace common {

std::string addressToString(std::uint32_t address) {
    if (!isWinsockStarted()) {
        return std::string();
    }
    const char* text = platform::inet_ntoa(platform::hostToNetwork32(address));
    // The system's buffer is reused by the next call: copy it at once.
    return text != nullptr ? std::string(text) : std::string();
}

std::optional<std::uint32_t> addressFromString(const std::string& text) {
    if (!isWinsockStarted()) {
        return std::nullopt;
    }
    // A text with a NUL inside is not the text the conversion would see.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const std::uint32_t value = platform::inet_addr(text.c_str());
    if (value == platform::WS_INADDR_NONE) {
        return std::nullopt;
    }
    return platform::networkToHost32(value);
}

}  // namespace common
