// Small helpers shared by the protocol tests: hex byte lists and a death-test
// form that prints the fatal report, so a test can tell which rule fired.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/Assert.h"

namespace wiretest {

// "19 00 00 00 1A" -> {0x19, 0, 0, 0, 0x1A}
inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buffer[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buffer;
    }
    return out;
}

inline void printingHandler(const char*, int, const char* message) {
    std::fprintf(stderr, "fatal<%s>\n", message);
}

inline void installPrintingHandler() {
    common::installDefaultFatalHandler();
    common::setFatalHandler(printingHandler, 0);
}

inline void appendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

template <typename F>
void runFatal(F&& statement) {
    installPrintingHandler();
    statement();
}

}  // namespace wiretest

// The statement (everything after the regex) ends on the fatal path with exit
// status 1 and a report that matches the regular expression.
#define EXPECT_FATAL(regex, ...) \
    EXPECT_EXIT(::wiretest::runFatal([&]() { __VA_ARGS__; }), ::testing::ExitedWithCode(1), regex)
