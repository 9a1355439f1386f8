/*
 * Runs a SimServer in a process of its own, so that a test can kill, freeze or resume it as a
 * whole. The constructor starts this same program again with --server-child, and the child side,
 * runChild, serves until it is killed or its time is up. The child reports through a pipe: first
 * the two bytes of its port, then one byte per request and one when the first gaze sample has gone
 * out. The wait methods read that pipe in order and drop what they were not looking for, so a test
 * must wait for reports in the order they arrive.
 */
#include "ChildServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/SimServer.h"

namespace svtest {

namespace {

// A write may take just part of the data, so it repeats from where the last one stopped.
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The limit covers the whole read, not each piece. A poll that times out or is interrupted goes
// back to the deadline check, and a read of 0 bytes means the child has closed its end.
bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ChildServer::ChildServer(ChildMode mode, std::uint32_t address) : address_(address) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Everything the child needs is prepared before the fork: between fork
    // and exec it makes only async-signal-safe calls.
    const std::string self = "/proc/self/exe";
    const std::string modeText = mode == ChildMode::Answer ? "answer" : "silent";
    const std::string addressText = std::to_string(address);
    // The child finds the pipe by this number. It stays valid across the exec because the child
    // clears the close-on-exec flag on that descriptor first.
    const std::string fdText = std::to_string(fds[1]);
    const char* argv[] = {self.c_str(), "--server-child", modeText.c_str(), addressText.c_str(),
                          fdText.c_str(), nullptr};
    const int writeEnd = fds[1];
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::fcntl(writeEnd, F_SETFD, 0);
        ::execv(self.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Stored before the check for a failed fork, so the destructor closes it in that case too.
    reportFd_ = fds[0];
    if (pid < 0) {
        return;
    }
    pid_ = pid;
    std::uint16_t port = 0;
    // The port travels as raw bytes, which works because both ends are the same program on the
    // same machine. If nothing comes within 10 seconds, port_ keeps its initial value.
    if (readAll(reportFd_, &port, sizeof port, 10000)) {
        port_ = port;
    }
}

ChildServer::~ChildServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reportFd_ >= 0) {
        ::close(reportFd_);
    }
}

// Bytes that do not match are used up. Waiting for the streaming report, for example, swallows a
// Connect report ahead of it, and a later wait for that Connect would not find it.
bool ChildServer::waitForByte(std::uint8_t wanted, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::uint8_t byte = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms, since the time left can round down to 0 just after the loop's own check,
        // and readAll would then give up without looking at the pipe.
        if (!readAll(reportFd_, &byte, 1, static_cast<int>(std::max<long long>(left.count(), 1)))) {
            return false;
        }
        if (byte == wanted) {
            return true;
        }
    }
    return false;
}

bool ChildServer::waitForRequest(std::uint8_t kind, int timeoutMs) { return waitForByte(kind, timeoutMs); }

bool ChildServer::waitForStreaming(int timeoutMs) { return waitForByte(kStreamingReport, timeoutMs); }

void ChildServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The child has been reaped and the system may reuse its number, so the destructor and the
        // other signalling methods must not use it again.
        pid_ = -1;
    }
}

void ChildServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
        // Stopped for certain before the test goes on.
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED);
    }
}

void ChildServer::resume() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

void ChildServer::runChild(const std::string& mode, const std::string& address, int reportFd) {
    // The child never outlives the test program, nor a minute.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        ::_exit(3);
    }).detach();

    SimServer::Options options;
    options.address = static_cast<std::uint32_t>(std::stoul(address));
    SimServer server(options);
    const std::uint16_t port = server.port();
    // The request handler and the streaming loop both report, so their writes to the pipe are
    // serialized.
    std::mutex reportLock;
    auto report = [&](std::uint8_t byte) {
        std::lock_guard<std::mutex> guard(reportLock);
        writeAll(reportFd, &byte, 1);
    };
    const bool silent = mode == "silent";
    // A silent server changes its behaviour when the Connect request arrives, not from the start.
    // The request is still reported, so the test can tell that it reached the server.
    server.onRequest([&](const common::RequestMessage& request) {
        if (request.kind == common::RequestKind::Connect && silent) {
            server.setBehaviour(Behaviour::Silent);
        }
        report(static_cast<std::uint8_t>(request.kind));
    });
    // Must come first in the pipe, because the constructor takes the first two bytes as the port.
    // The test learns the port from here, so its requests are reported after it.
    writeAll(reportFd, &port, sizeof port);

    // Streams gaze samples, 1 kHz, to whoever is connected.
    bool reported = false;
    // Sending fails until there is a client, but the stamp goes on counting, so the first sample a
    // client sees need not be 1. The streaming report is made once per child; a client that
    // connects again causes no second one.
    for (std::int64_t stamp = 1;; ++stamp) {
        if (server.sendGazeSample(makeGazeSample(stamp)) && !reported) {
            reported = true;
            report(kStreamingReport);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace svtest
