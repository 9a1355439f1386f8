// The two loopback addresses a simulated server listens on, one per data path
// (127.0.0.1 is a server on this computer: shared memory; any other loopback
// address a remote one: UDP), and a session's record of such a server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace svtest {

inline constexpr std::uint32_t kLocal = 0x7F000001;   // shared memory
inline constexpr std::uint32_t kRemote = 0x7F000002;  // UDP

inline svapi::SVApi::ServerInfo serverInfo(std::uint32_t address, std::uint16_t port) {
    svapi::SVApi::ServerInfo info{};
    const std::string text = common::addressToString(address);
    std::memcpy(info.address, text.c_str(), text.size());
    info.port = port;
    return info;
}

// The name of a test run once per data path (its parameter is the address).
inline std::string pathName(const ::testing::TestParamInfo<std::uint32_t>& info) {
    return info.param == kLocal ? "SharedMemory" : "Udp";
}

}  // namespace svtest
