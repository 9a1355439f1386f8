// Helpers shared by the end-to-end benchmark programs: the monotonic clock,
// latency statistics, CPU and memory readings, the result rows that
// scripts/bench.sh gathers into one table, and a peer process (this same
// program started again with --peer) that plays the server's side so that
// the writer of a measurement never shares a process with its reader.
//
// Every program prints its results as lines
//   ROW <tab> item <tab> measure <tab> ours <tab> baseline <tab> ratio <tab> target <tab> verdict
// on standard output; everything else goes to standard error.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// Nanoseconds of CLOCK_MONOTONIC: the same clock in every process of the machine.
inline std::int64_t nowNs() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline void sleepUntilNs(std::int64_t deadline) noexcept {
    timespec t{};
    t.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    t.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the deadline: sleeps when it is far, spins the last stretch
// (a sleep wakes tens of microseconds late, too coarse for fast pacing).
inline void waitUntilNs(std::int64_t deadline) noexcept {
    constexpr std::int64_t kSpinNs = 80000;
    const std::int64_t now = nowNs();
    if (deadline - now > kSpinNs) {
        sleepUntilNs(deadline - kSpinNs);
    }
    while (nowNs() < deadline) {
    }
}

// CPU time of the whole process, in nanoseconds.
inline std::int64_t processCpuNs() noexcept {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// CPU time of one thread of this process, by its kernel id (the clock id
// that pthread_getcpuclockid builds for a thread). -1 when it has ended.
inline std::int64_t threadCpuNs(int tid) noexcept {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Kernel ids of this process's threads.
inline std::vector<int> threadIds() {
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(std::atoi(entry->d_name));
            }
        }
        closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Resident memory of this process, in KiB (VmRSS).
inline long residentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

struct Stats {
    std::size_t count = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
};

inline Stats statsOf(std::vector<std::int64_t> ns) {
    Stats s;
    s.count = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    const auto at = [&ns](double q) {
        std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size())));
        i = i == 0 ? 0 : i - 1;
        return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
    };
    s.medianUs = at(0.5);
    s.p99Us = at(0.99);
    s.maxUs = static_cast<double>(ns.back()) / 1000.0;
    return s;
}

inline std::string fmt(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One line of the table. An empty baseline or target prints as "-".
inline void row(const std::string& item, const std::string& measure, const std::string& ours,
                const std::string& baseline = "", const std::string& ratio = "",
                const std::string& target = "", const std::string& verdict = "") {
    const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", item.c_str(), measure.c_str(),
                dash(ours).c_str(), dash(baseline).c_str(), dash(ratio).c_str(),
                dash(target).c_str(), dash(verdict).c_str());
    std::fflush(stdout);
}

// A latency line: ours against the baseline, with the ratio and its limit.
// A target ratio with the decimals it has (1.3, 1.15).
inline std::string limitText(double limit) {
    const double tenths = limit * 10;
    return fmt(limit, std::fabs(tenths - std::round(tenths)) < 1e-9 ? 1 : 2);
}

inline void latencyRows(const std::string& item, const Stats& ours, const Stats& base,
                        double medianLimit, double p99Limit) {
    const double rm = base.medianUs > 0 ? ours.medianUs / base.medianUs : 0;
    const double rp = base.p99Us > 0 ? ours.p99Us / base.p99Us : 0;
    const double rx = base.maxUs > 0 ? ours.maxUs / base.maxUs : 0;
    row(item, "median us (n " + std::to_string(ours.count) + "/" + std::to_string(base.count) + ")",
        fmt(ours.medianUs), fmt(base.medianUs), fmt(rm, 2), "<= " + limitText(medianLimit) + "x",
        rm <= medianLimit ? "met" : "SHORT");
    row(item, "p99 us", fmt(ours.p99Us), fmt(base.p99Us), fmt(rp, 2), "<= " + limitText(p99Limit) + "x",
        rp <= p99Limit ? "met" : "SHORT");
    row(item, "max us", fmt(ours.maxUs), fmt(base.maxUs), fmt(rx, 2));
}

inline std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return path;
}

// This program started again as "<program> --peer": commands go to its
// standard input one line at a time, each answered by one line on its standard
// output. The peer ends when its input closes (also when this process dies).
class Peer {
public:
    Peer() {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::exit(2);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        const std::string path = selfPath();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--peer"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::perror("posix_spawn");
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~Peer() {
        ::close(in_);  // the peer's input ends: it leaves its loop
        const std::int64_t deadline = nowNs() + 5000000000LL;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (nowNs() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            sleepMs(5);
        }
        ::close(out_);
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one command and returns the peer's answer, split into words. A
    // peer that does not answer within the limit ends the benchmark.
    std::vector<std::string> call(const std::string& command, int timeoutMs = 60000) {
        const std::string line = command + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "peer gone at: %s\n", command.c_str());
            std::exit(2);
        }
        std::string answer;
        const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000LL;
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                answer = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                break;
            }
            const std::int64_t left = (deadline - nowNs()) / 1000000LL;
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                std::fprintf(stderr, "peer did not answer: %s\n", command.c_str());
                std::exit(2);
            }
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "peer ended at: %s\n", command.c_str());
                std::exit(2);
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> words;
        std::istringstream split(answer);
        for (std::string w; split >> w;) {
            words.push_back(w);
        }
        if (!words.empty() && words[0] == "error") {
            std::fprintf(stderr, "peer refused '%s': %s\n", command.c_str(), answer.c_str());
            std::exit(2);
        }
        return words;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// The peer's side of the loop: reads commands until its input ends and
// answers each with the handler's line.
template <typename Handler>
int runPeer(Handler&& handle) {
    char line[1024];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) {
            words.push_back(w);
        }
        if (words.empty()) {
            continue;
        }
        const std::string answer = handle(words);
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}

// Command-line options of the form name=value.
class Options {
public:
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const std::size_t eq = a.find('=');
            if (eq != std::string::npos) {
                values_[a.substr(0, eq)] = a.substr(eq + 1);
            } else {
                values_[a] = "1";
            }
        }
    }
    double number(const std::string& name, double fallback) const {
        const auto it = values_.find(name);
        return it == values_.end() ? fallback : std::atof(it->second.c_str());
    }
    std::string text(const std::string& name, const std::string& fallback) const {
        const auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace bench
