// The simulated server in a process of its own, so that a test can kill it
// (SIGKILL) or stop it (SIGSTOP) like a server that crashes or hangs. The
// test program starts itself again with --server-child (fork, then exec at
// once: nothing of the parent's threads is carried over); the child reports
// its port and every request it receives through a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace svtest {

// What the child does with requests after the connect.
enum class ChildMode {
    Answer,  // every request answered (calibrations and validations never end)
    Silent,  // nothing answered after the connect
};

class ChildServer {
public:
    ChildServer(ChildMode mode, std::uint32_t address);
    ~ChildServer();  // kills and reaps the child
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::uint32_t address() const { return address_; }

    // Waits (bounded) until the child has received a request of this kind.
    bool waitForRequest(std::uint8_t kind, int timeoutMs = 5000);
    // Waits (bounded) until the child streams to a connected client.
    bool waitForStreaming(int timeoutMs = 5000);

    void kill();
    void stop();
    void resume();

    // The child's side; never returns.
    [[noreturn]] static void runChild(const std::string& mode, const std::string& address, int reportFd);

private:
    bool waitForByte(std::uint8_t wanted, int timeoutMs);

    int pid_ = -1;
    int reportFd_ = -1;
    std::uint16_t port_ = 0;
    std::uint32_t address_ = 0;
};

// The byte the child reports once it streams (request kinds are 0 to 7).
inline constexpr std::uint8_t kStreamingReport = 0x80;

}  // namespace svtest
