// What the suites that look for hangs and leaks measure: how long a call
// takes (with a watchdog that ends the test program with the scenario's name
// should a call never return), and what the process holds: threads,
// descriptors, shared-memory names and resident memory.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace svtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Prints the stack of every thread of this process to standard error with
// gdb, where the machine has it, so that a hang seen once (in CI, say) shows
// where each thread waited. Bounded: gdb gets 60 s.
inline void printThreadStacks() {
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(::getpid()));
    // Where the kernel lets a process be traced by its descendants only.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        ::dup2(2, 1);
        ::execlp("gdb", "gdb", "-nx", "-batch", "-p", pid, "-ex", "thread apply all bt",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int waited = 0; waited < 600; ++waited) {
        if (::waitpid(child, nullptr, WNOHANG) == child) {
            return;
        }
        ::usleep(100 * 1000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Runs `expired` on a thread of its own when it is not dismissed (destroyed)
// within its limit: what the watchdog and the tests' rescues of a hung call
// are built on.
class Deadline {
public:
    Deadline(milliseconds limit, std::function<void()> expired) {
        thread_ = std::thread([this, limit, expired = std::move(expired)] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return dismissed_; })) {
                expired();
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dismissed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool dismissed_ = false;
    std::thread thread_;
};

// Ends the program with a message when it is not dismissed within its limit:
// a call that hangs becomes a failure that names its scenario instead of a
// suite that runs into the test time-out. The threads' stacks are printed
// first (see printThreadStacks).
class Watchdog {
public:
    Watchdog(std::string what, milliseconds limit)
        : deadline_(limit, [what = std::move(what), limit] {
              std::fprintf(stderr, "watchdog: '%s' did not return within %lld ms\n", what.c_str(),
                           static_cast<long long>(limit.count()));
              printThreadStacks();
              std::fflush(stderr);
              std::abort();
          }) {}

private:
    Deadline deadline_;
};

// Runs call under a watchdog of twice the bound and returns how long it took.
template <typename Call>
milliseconds timed(const std::string& what, milliseconds bound, Call&& call) {
    Watchdog watchdog(what, bound * 2 + seconds(5));
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Entries of a directory whose names contain the text (all entries for "").
inline int countEntries(const char* path, const char* containing = "") {
    int count = 0;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.' && std::strstr(entry->d_name, containing) != nullptr) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

inline int threadCount() { return countEntries("/proc/self/task"); }
inline int descriptorCount() { return countEntries("/proc/self/fd"); }
// Shared-memory mappings and named semaphores of a process's sessions: their
// session ids carry the low 24 bits of its process id (other processes on the
// machine may hold objects of their own).
inline int countSessionNamesOf(pid_t process) {
    int count = 0;
    const long pid = static_cast<long>(process) & 0xFFFFFF;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strstr(name, "Local.SVApi") == nullptr) {
                continue;
            }
            // The id is the decimal number in the name, before a "Lock" suffix.
            const char* digits = name + std::strlen(name);
            while (digits > name && !(digits[-1] >= '0' && digits[-1] <= '9')) {
                --digits;
            }
            const char* end = digits;
            while (digits > name && ((digits[-1] >= '0' && digits[-1] <= '9') || digits[-1] == '-')) {
                --digits;
            }
            if (digits == end) {
                continue;
            }
            const long id = std::strtol(std::string(digits, end).c_str(), nullptr, 10);
            if ((id & 0xFFFFFF) == pid) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

// Those of this process's sessions.
inline int sessionObjectCount() { return countSessionNamesOf(::getpid()); }

// The names of the process's threads, for a failure message.
inline std::string threadNames() {
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + ";";
        }
        closedir(dir);
    }
    return names;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM), -1 when absent.
inline long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

// Sets the peak resident size back to the current one; false where the
// kernel does not offer it.
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace svtest
