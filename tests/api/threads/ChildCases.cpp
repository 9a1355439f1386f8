// The child-process runner of the suite (see ChildCases.h) and the program's
// main, which runs a case when started with --threads-child NAME.
#include "ChildCases.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace svtest {
namespace {

std::vector<std::pair<std::string, ChildBody>>& registry() {
    static std::vector<std::pair<std::string, ChildBody>> cases;
    return cases;
}

// The parent waits this long for a child; beyond the child's own watchdog
// there is room for gdb to print the stacks of a hung child.
constexpr std::chrono::seconds kParentBound = kChildBound + std::chrono::seconds(60);

// Removes the shared-memory names a child's sessions left behind (a child
// that was killed, or one whose teardown did not run).
void removeSessionNamesOf(pid_t process) {
    const long pid = static_cast<long>(process) & 0xFFFFFF;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> doomed;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find("Local.SVApi") == std::string::npos) {
            continue;
        }
        // As countSessionNamesOf reads the id: the last number in the name.
        std::size_t end = name.size();
        while (end > 0 && !std::isdigit(static_cast<unsigned char>(name[end - 1]))) {
            --end;
        }
        std::size_t begin = end;
        while (begin > 0 && (std::isdigit(static_cast<unsigned char>(name[begin - 1])) || name[begin - 1] == '-')) {
            --begin;
        }
        if (begin == end) {
            continue;
        }
        const long id = std::strtol(name.substr(begin, end - begin).c_str(), nullptr, 10);
        if ((id & 0xFFFFFF) == pid) {
            doomed.push_back("/dev/shm/" + name);
        }
    }
    closedir(dir);
    for (const std::string& path : doomed) {
        ::unlink(path.c_str());
    }
}

struct Running {
    std::size_t index;
    pid_t pid;
    int outputFd;
    Clock::time_point started;
};

std::string readAll(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Running start(std::size_t index, const std::string& name) {
    char path[] = "/tmp/svapi-threads-XXXXXX";
    const int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(path);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl("/proc/self/exe", "/proc/self/exe", "--threads-child", name.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return Running{index, pid, fd, Clock::now()};
}

int runChildCase(const std::string& name) {
    for (auto& [caseName, body] : registry()) {
        if (caseName == name) {
            // Dismissed only when the body returns: a hang in exit() fires it
            // too. Its thread outlives exit()'s clean-up, which never waits
            // for it.
            static Watchdog* watchdog = new Watchdog(name, kChildBound);
            (void)watchdog;
            return body();
        }
    }
    std::fprintf(stderr, "no case named '%s'\n", name.c_str());
    return 127;
}

}  // namespace

ChildCase::ChildCase(std::string name, ChildBody body) { registerChildCase(std::move(name), std::move(body)); }

void registerChildCase(std::string name, ChildBody body) {
    registry().emplace_back(std::move(name), std::move(body));
}

std::vector<std::string> childCasesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : registry()) {
        if (entry.first.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(entry.first);
        }
    }
    return names;
}

std::vector<ChildOutcome> runChildren(const std::vector<std::string>& names, int parallel) {
    std::vector<ChildOutcome> outcomes(names.size());
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < names.size() || !running.empty()) {
        while (next < names.size() && static_cast<int>(running.size()) < parallel) {
            outcomes[next].name = names[next];
            running.push_back(start(next, names[next]));
            ++next;
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            const pid_t reaped = ::waitpid(it->pid, &status, WNOHANG);
            const bool late = Clock::now() - it->started > kParentBound;
            if (reaped != it->pid && !late) {
                ++it;
                continue;
            }
            ChildOutcome& outcome = outcomes[it->index];
            outcome.ended = reaped == it->pid;
            if (!outcome.ended) {
                ::kill(it->pid, SIGKILL);
                ::waitpid(it->pid, &status, 0);
            }
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (it->outputFd >= 0) {
                outcome.output = readAll(it->outputFd);
                ::close(it->outputFd);
            }
            outcome.namesLeft = countSessionNamesOf(it->pid);
            removeSessionNamesOf(it->pid);
            it = running.erase(it);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcomes;
}

void expectStatus(const ChildOutcome& outcome, int status) {
    EXPECT_TRUE(outcome.ended) << outcome.name << ": still running after the parent's bound";
    EXPECT_EQ(outcome.status, status) << outcome.name << " printed:\n" << outcome.output;
    EXPECT_EQ(outcome.output, "") << outcome.name;
    EXPECT_EQ(outcome.namesLeft, 0) << outcome.name << ": its shared-memory names outlived it";
}

void failChild(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    ::_exit(kCheckFailed);
}

int mappingCount() {
    std::ifstream maps("/proc/self/maps");
    int lines = 0;
    std::string line;
    while (std::getline(maps, line)) {
        ++lines;
    }
    return lines;
}

}  // namespace svtest

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--threads-child") == 0) {
        return svtest::runChildCase(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
