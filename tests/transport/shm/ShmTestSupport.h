// Helpers of the shared-memory tests: names no other test run can share, the
// files behind the POSIX names, and the peer program in a process of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

extern char** environ;

namespace shmtest {

// A name unique to this process and call: the pid keeps parallel runs apart.
inline std::string uniqueName(const std::string& tag) {
    static int counter = 0;
    return tag + std::to_string(::getpid()) + "n" + std::to_string(++counter);
}

// The file behind a POSIX shared-memory name (written as "/Local.X").
inline std::string mappingFile(const std::string& posixName) { return "/dev/shm" + posixName; }
// The file behind a POSIX semaphore name.
inline std::string semaphoreFile(const std::string& posixName) {
    return "/dev/shm/sem." + posixName.substr(1);
}

inline bool fileExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

inline std::optional<struct stat> fileStatus(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

// The POSIX name the server opens for a name given to the objects: the
// namespace "Local", a dot, the name without its backslashes.
inline std::string expectedPosixName(const std::string& name) {
    std::string result = "/Local.";
    for (char c : name) {
        if (c != '\\') {
            result.push_back(c);
        }
    }
    return result;
}

inline std::vector<std::uint8_t> pattern(int count, int seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    return bytes;
}

// The peer program with a pipe to its stdin and one from its stdout. The
// destructor ends a peer still running (by its pid) and reaps it.
class PeerProcess : public svtest::PipedProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) : PipedProcess(withPeer(args)) {}

    // One line of the peer's output without its newline, or nothing when none
    // came within the time.
    std::optional<std::string> readLine(int timeoutMilliseconds) {
        return PipedProcess::readLine(std::chrono::milliseconds(timeoutMilliseconds));
    }

    // The exit status, or nothing when the peer did not end within the time.
    std::optional<int> waitExit(int timeoutMilliseconds = 20000) {
        return PipedProcess::waitExit(std::chrono::milliseconds(timeoutMilliseconds));
    }

private:
    static std::vector<std::string> withPeer(const std::vector<std::string>& args) {
        std::vector<std::string> all{SHM_PEER_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// Runs the peer to its end and returns its exit status (nothing: it hung).
inline std::optional<int> runPeer(const std::vector<std::string>& args) {
    PeerProcess peer(args);
    if (!peer.started()) {
        return std::nullopt;
    }
    return peer.waitExit();
}

}  // namespace shmtest
