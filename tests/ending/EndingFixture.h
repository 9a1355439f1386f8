// Shared pieces of the suite: the threads and shared-memory names a process
// holds, and a listener that parks inside its first delivery until released.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace svtest {

// Names of the threads of this process, one per line.
inline std::string threadNames() {
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
            if (FILE* f = std::fopen(path, "r")) {
                char name[32] = {};
                if (std::fgets(name, sizeof name, f)) {
                    names += name;
                }
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return names;
}

inline int countOccurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// Session names in /dev/shm (mappings and semaphores) whose session id ends
// in the low 24 bits of this process id.
inline int countSessionNamesOf(pid_t pid) {
    int count = 0;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind("sem.", 0) == 0) {
                name.erase(0, 4);
            }
            if (name.rfind("Local.SVApi", 0) != 0) {
                continue;
            }
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "Lock") == 0) {
                name.resize(name.size() - 4);
            }
            std::size_t digits = name.size();
            while (digits > 0 && (std::isdigit(static_cast<unsigned char>(name[digits - 1])) ||
                                  name[digits - 1] == '-')) {
                --digits;
            }
            const long long id = std::atoll(name.c_str() + digits);
            if ((id & 0xFFFFFF) == (pid & 0xFFFFFF)) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

// A gate a listener waits at (bounded) until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace svtest
