// What both logger test files use: the C++ console streams caught for a
// test, a listener that records what reaches it, and a log file's lines.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "platform/Threads.h"

namespace loggertest {

// Standard output and standard error of the C++ streams, caught for a test.
class ConsoleCapture {
public:
    ConsoleCapture()
        : out_(std::cout.rdbuf(outText_.rdbuf())), err_(std::cerr.rdbuf(errText_.rdbuf())) {}
    ~ConsoleCapture() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    std::string out() const { return outText_.str(); }
    std::string err() const { return errText_.str(); }

private:
    std::ostringstream outText_;
    std::ostringstream errText_;
    std::streambuf* out_;
    std::streambuf* err_;
};

struct Received {
    int level;
    std::string message;
    bool operator==(const Received& other) const {
        return level == other.level && message == other.message;
    }
};

class RecordingListener : public common::Logger::Listener {
public:
    void onLog(int level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({level, message});
    }
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// A log file of this process in the test's temporary folder; prefix keeps
// the files of the two test programs' runs apart.
inline std::string tempPath(const std::string& prefix, const std::string& name) {
    return ::testing::TempDir() + prefix + std::to_string(platform::currentProcessId()) + "_" + name + ".log";
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace loggertest
