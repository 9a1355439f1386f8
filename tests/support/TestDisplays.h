// Display servers a test makes for itself: an Xvfb of its own, which it can
// stop, continue or take away, and a display socket that accepts connections
// and never answers (a stale forwarded display), or answers a few bytes and
// then falls silent.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

namespace svtest {

// An X server of the test's own, so that it can be taken away.
class OwnXServer {
public:
    // listen: how clients reach it (local sockets only by default; for a
    // server reached over TCP alone, kTcpOnly). Neither resets when its last
    // client leaves: a connection that meets the reset is closed unanswered
    // (by the server, for Xlib as for the library), which a test that opens
    // the display several times in a row met on a loaded machine.
    static constexpr const char* kLocalOnly = "-nolisten tcp -noreset";
    static constexpr const char* kTcpOnly = "-listen tcp -nolisten unix -nolisten local -noreset";
    // number: the display number to take (-1: the first free one).
    explicit OwnXServer(const std::string& screen = "800x600x24", const std::string& listen = kLocalOnly,
                        int number = -1) {
        char dir[] = "/tmp/svapi-xown-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return;
        }
        dir_ = dir;
        const std::string display = number >= 0 ? ":" + std::to_string(number) + " " : "";
        const std::string start = "Xvfb " + display + "-displayfd 3 -screen 0 " + screen + " " + listen + " 3>'" + dir_ +
                                  "/display' >/dev/null 2>&1 & echo \\$! >'" + dir_ + "/pid'";
        if (std::system(("bash -c \"" + start + "\"").c_str()) != 0) {
            return;
        }
        svtest::eventually([&] {
            std::ifstream in(dir_ + "/display");
            std::string number;
            in >> number;
            if (!number.empty() && in.peek() != EOF) {  // the number ends with a newline
                name_ = ":" + number;
            }
            return !name_.empty();
        }, std::chrono::milliseconds(10000));
        std::ifstream pid(dir_ + "/pid");
        pid >> pid_;
    }
    ~OwnXServer() {
        kill();
        if (heldNumber_ >= 0) {
            ::close(heldNumber_);
        }
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    const std::string& name() const { return name_; }
    long pid() const { return pid_; }
    // A display number from first on that no server of this machine holds
    // (no lock file, no socket file), or -1.
    static int unusedNumber(int first, int count) {
        for (int n = first; n < first + count; ++n) {
            struct stat st {};
            if (::stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) != 0 &&
                ::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0) {
                return n;
            }
        }
        return -1;
    }
    // Ends the server and returns once it is gone (within a bound). Its
    // display number stays taken until the destructor: its abstract socket
    // is bound here and never listened on, so a connection to it is refused
    // as to a server that is gone, and no other X server (tests elsewhere on
    // the machine start them all the time) can take the number meanwhile.
    void kill() {
        if (pid_ <= 0) {
            return;
        }
        const pid_t pid = static_cast<pid_t>(pid_);
        pid_ = 0;
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
        if (!svtest::eventually([pid] { return ended(pid); }, std::chrono::seconds(10))) {
            ::kill(pid, SIGKILL);
            svtest::eventually([pid] { return ended(pid); }, std::chrono::seconds(10));
        }
        if (name_.size() > 1) {
            const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Abstract: a leading NUL, then the path.
            std::memcpy(address.sun_path + 1, path.c_str(), path.size());
            const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            heldNumber_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (heldNumber_ >= 0 && ::bind(heldNumber_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                ::close(heldNumber_);
                heldNumber_ = -1;
            }
        }
    }
    // The server stops answering (SIGSTOP) and answers again (SIGCONT).
    void stop() const { signal(SIGSTOP); }
    void resume() const { signal(SIGCONT); }

private:
    // Gone, or ended and not yet reaped (it is not this process's child).
    static bool ended(pid_t pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
    }

    void signal(int number) const {
        if (pid_ > 0) {
            ::kill(static_cast<pid_t>(pid_), number);
        }
    }

    std::string dir_;
    std::string name_;
    long pid_ = 0;
    int heldNumber_ = -1;  // the socket that holds the display number after kill
};

// A display that accepts every connection and never says a word (or only the
// first bytesSent bytes of a connection set-up's answer, once it has read the
// client's first bytes), on a free local display number (its abstract socket
// only: nothing on disk).
class SilentDisplay {
public:
    explicit SilentDisplay(std::size_t bytesSent = 0) : bytesSent_(bytesSent) {
        for (int number = 640; number < 700 && listener_ < 0; ++number) {
            const std::string file = "/tmp/.X11-unix/X" + std::to_string(number);
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0) {
                continue;  // another server's
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, file.data(), file.size());
            const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + file.size());
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 64) == 0) {
                listener_ = fd;
                name_ = ":" + std::to_string(number);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (listener_ >= 0) {
            acceptor_ = std::thread([this] { acceptAll(); });
        }
    }
    ~SilentDisplay() {
        stop_.store(true);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (int fd : accepted_) {
            ::close(fd);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    const std::string& name() const { return name_; }
    int number() const { return name_.size() > 1 ? std::atoi(name_.c_str() + 1) : -1; }
    int connectionsAccepted() const { return accepted_count_.load(); }

private:
    void acceptAll() {
        std::vector<int> toAnswer;
        while (!stop_.load()) {
            std::vector<pollfd> fds{pollfd{listener_, POLLIN, 0}};
            for (int fd : toAnswer) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) != 0) {
                    // The set-up has come (or begun): the first bytes of a
                    // "success" answer, then nothing more.
                    char buffer[256];
                    [[maybe_unused]] const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    const unsigned char answer[8] = {1, 0, 11, 0, 0, 0, 0, 0};
                    [[maybe_unused]] const ssize_t sent =
                        ::send(fds[i].fd, answer, std::min(bytesSent_, sizeof answer), MSG_NOSIGNAL);
                    toAnswer.erase(std::remove(toAnswer.begin(), toAnswer.end(), fds[i].fd), toAnswer.end());
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    accepted_.push_back(fd);  // held open, never answered
                    if (bytesSent_ > 0) {
                        toAnswer.push_back(fd);
                    }
                    accepted_count_.fetch_add(1);
                }
            }
        }
    }

    std::size_t bytesSent_ = 0;
    int listener_ = -1;
    std::string name_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::vector<int> accepted_;  // the acceptor's until it is joined
    std::atomic<int> accepted_count_{0};
};

// Points DISPLAY at another server for the scope; no thread of the libraries
// may be reading the environment meanwhile.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& name) {
        const char* previous = std::getenv("DISPLAY");
        had_ = previous != nullptr;
        previous_ = had_ ? previous : "";
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayVariable() {
        if (had_) {
            setenv("DISPLAY", previous_.c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

}  // namespace svtest
