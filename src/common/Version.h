// Version constants: the protocol version spoken with the server and the
// version of the programming interface.
#pragma once

#include <cstdint>
#include <string>

namespace common {

constexpr std::int32_t protocolVersion() noexcept { return 26; }
constexpr std::int32_t apiVersionMajor() noexcept { return 1; }
constexpr std::int32_t apiVersionMinor() noexcept { return 2; }
constexpr std::int32_t apiVersionPatch() noexcept { return 2; }

std::string buildSuffix();
std::string versionText();       // "1.2.2"
std::string fullVersionText();   // with protocol version and a build note
std::string titledVersionText(); // product title, separator, version text
std::string productNameText();   // 13 characters
std::string copyrightText();     // 27 characters
std::string companyText();       // 17 characters

}  // namespace common
