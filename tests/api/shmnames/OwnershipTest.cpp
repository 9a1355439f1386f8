// Who owns a name in /dev/shm. A session's names are taken for stale only
// when their owner is provably gone, whatever its process id says: sessions
// of equal pids in sibling pid namespaces, a session of a child pid namespace
// whose pid this one cannot see, and two copies of the library in one process
// keep their names and their streams; the sweep takes exactly the objects the
// library makes, once their owners are gone, and stays bounded among many
// names of others.
//
// The program makes a private /dev/shm (a tmpfs in a mount namespace of its
// own) before any test runs; the sessions it starts in other pid namespaces
// share it. Each live name a test checks is first made to look old (its time
// set an hour back), so that only its owner's lock keeps it, not its youth.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Semaphore.h"
#include "platform/SharedMemory.h"
#include "platform/SharedMemoryCleanup.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"
#include "transport/KernelObjectName.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;  // nobody
// Gaze stamps of a session's own server: its tag times this, plus a count.
constexpr std::int64_t kTagStep = 1000000000000LL;
const std::string kDirectory = "/dev/shm/";
const std::string kPrefix = "Local.SVApi.EyeTrackingServer.SessionData.";

bool privateShm = false;
std::string selfPath;

// ---- Files -----------------------------------------------------------------

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode;
    }
};

std::optional<Identity> identityOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Identity{status.st_dev, status.st_ino};
}

// Sets the file's times an hour back: older than any creation window.
bool makeOld(const std::string& path) {
    timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The files of one session's three objects.
struct SessionFiles {
    std::vector<std::string> paths;
    explicit SessionFiles(std::int32_t id) {
        const std::string text = std::to_string(id);
        paths = {kDirectory + kPrefix + "Share" + text, kDirectory + "sem." + kPrefix + "Share" + text + "Lock",
                 kDirectory + "sem." + kPrefix + "ReadySem" + text};
    }
    std::vector<std::optional<Identity>> identities() const {
        std::vector<std::optional<Identity>> all;
        for (const std::string& path : paths) {
            all.push_back(identityOf(path));
        }
        return all;
    }
    bool allExist() const {
        for (const auto& identity : identities()) {
            if (!identity) {
                return false;
            }
        }
        return true;
    }
    bool noneExists() const {
        for (const auto& identity : identities()) {
            if (identity) {
                return false;
            }
        }
        return true;
    }
    bool makeAllOld() const {
        bool all = true;
        for (const std::string& path : paths) {
            all = makeOld(path) && all;
        }
        return all;
    }
};

// Empties the private /dev/shm, so that each test begins with nothing.
void clearPrivateShm() {
    if (!privateShm) {
        return;
    }
    if (DIR* dir = ::opendir("/dev/shm")) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            const std::string path = kDirectory + name;
            if (::unlink(path.c_str()) != 0) {
                ::rmdir(path.c_str());
            }
        }
    }
}

#define REQUIRE_PRIVATE_SHM()                                                        \
    do {                                                                             \
        if (!privateShm) {                                                           \
            GTEST_SKIP() << "needs root, to make a private /dev/shm in a namespace"; \
        }                                                                            \
        clearPrivateShm();                                                           \
    } while (false)

bool pidNamespacesWork() {
    return std::system("unshare -p -f --mount-proc --kill-child true >/dev/null 2>&1") == 0;
}

// ---- A session in a pid namespace of its own ---------------------------------

// This program with --session, as pid 1 of a new pid namespace (or, given a
// pid, as that pid in it), with pipes to its stdin and from its stdout.
class SessionProcess {
public:
    explicit SessionProcess(int tag, pid_t pidInNamespace = 0) : process_(arguments(tag, pidInNamespace)) {}

    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    struct Connected {
        std::int32_t id;
        long pid;       // in its own namespace
        int failures;   // connects that failed before it
    };

    std::optional<Connected> connected() {
        const std::optional<std::string> line = readLine(30s);
        Connected result{};
        if (!line || std::sscanf(line->c_str(), "connected %d %ld %d", &result.id, &result.pid,
                                 &result.failures) != 3) {
            return std::nullopt;
        }
        return result;
    }

    // Its server sends until the session has a new sample of it: the line
    // "saw 1 foreign 0" when it had one and never one of another server.
    std::optional<std::string> receive() { return command("send"); }

    // Disconnects and ends; true when it did both.
    bool quit() {
        return command("quit") == std::optional<std::string>("done") &&
               process_.waitExit(20s) == std::optional<int>(0);
    }

private:
    static std::vector<std::string> arguments(int tag, pid_t pidInNamespace) {
        std::vector<std::string> args{"unshare", "-p", "-f", "--mount-proc", "--kill-child",
                                      selfPath, "--session", std::to_string(tag)};
        if (pidInNamespace > 0) {
            args.push_back(std::to_string(pidInNamespace));
        }
        return args;
    }
    std::optional<std::string> readLine(std::chrono::milliseconds limit) { return process_.readLine(limit); }
    std::optional<std::string> command(const std::string& line) {
        if (!process_.sendLine(line)) {
            return std::nullopt;
        }
        return readLine(30s);
    }

    svtest::PipedProcess process_;
};

struct Recorder : svapi::SVApi::SVGazeSampleCallback {
    std::mutex lock;
    std::vector<std::int64_t> stamps;
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        std::lock_guard<std::mutex> guard(lock);
        stamps.push_back(sample.stamp);
    }
    bool saw(std::int64_t stamp) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::int64_t s : stamps) {
            if (s == stamp) {
                return true;
            }
        }
        return false;
    }
    int foreign(std::int64_t tag) {
        std::lock_guard<std::mutex> guard(lock);
        int count = 0;
        for (const std::int64_t s : stamps) {
            count += s / kTagStep != tag ? 1 : 0;
        }
        return count;
    }
};

int runSession(std::int64_t tag) {
    svtest::SimServer server;
    svapi::SVApi session("owner");
    Recorder recorder;
    session.registerGazeSampleListener(&recorder);
    int failures = 0;
    while (session.connectRemote(svtest::serverInfo(svtest::kLocal, server.port())) !=
           svapi::SVApi::ConnectSuccess) {
        if (++failures == 4) {
            std::printf("unconnected\n");
            std::fflush(stdout);
            return 3;
        }
    }
    const auto request = server.lastRequest(common::RequestKind::Connect);
    std::printf("connected %d %ld %d\n", request && request->sessionId ? *request->sessionId : 0,
                static_cast<long>(::getpid()), failures);
    std::fflush(stdout);
    std::int64_t count = 0;
    for (int commands = 0; commands < 100; ++commands) {
        const std::optional<std::string> line = svtest::readLineFrom(STDIN_FILENO, 60s);
        if (!line) {
            return 6;
        }
        if (*line == "send") {
            const std::int64_t stamp = tag * kTagStep + ++count;
            const bool saw = svtest::eventually(
                [&] {
                    server.sendGazeSample(svtest::makeGazeSample(stamp));
                    return recorder.saw(stamp);
                },
                10s);
            std::printf("saw %d foreign %d\n", saw ? 1 : 0, recorder.foreign(tag));
        } else if (*line == "quit") {
            session.disconnect();
            session.registerGazeSampleListener(nullptr);
            std::printf("done\n");
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
    }
    return 5;
}

// --session TAG [PID]: with a pid, becomes that pid of its namespace first
// (it is the namespace's first process, so the next pid is its to set).
int sessionMain(int argc, char** argv) {
    const std::int64_t tag = std::atoll(argv[2]);
    if (argc == 4) {
        const long pid = std::atol(argv[3]);
        FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (last == nullptr) {
            return 7;
        }
        std::fprintf(last, "%ld", pid - 1);
        if (std::fclose(last) != 0) {
            return 7;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            return 7;
        }
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return runSession(tag);
}

// ---- Sessions of other pid namespaces -----------------------------------------

TEST(SessionNames, SessionsOfEqualPidsInSiblingPidNamespacesKeepTheirNamesAndStreams) {
    REQUIRE_PRIVATE_SHM();
    if (!pidNamespacesWork()) {
        GTEST_SKIP() << "no pid namespace can be made here";
    }
    SessionProcess first(1);
    const auto a = first.connected();
    ASSERT_TRUE(a);
    const SessionFiles namesA(a->id);
    ASSERT_TRUE(namesA.allExist());
    ASSERT_TRUE(namesA.makeAllOld());
    const auto before = namesA.identities();

    SessionProcess second(2);
    const auto b = second.connected();
    ASSERT_TRUE(b);
    ASSERT_EQ(a->pid, b->pid) << "the sessions do not have equal pids: nothing is tested";
    // Its connect met the first session's names under the same id, left
    // them, and went on with the next id: the connect itself succeeded.
    EXPECT_EQ(b->failures, 0);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(namesA.identities(), before) << "a live session's name was removed or replaced";

    EXPECT_EQ(first.receive(), std::optional<std::string>("saw 1 foreign 0"));
    EXPECT_EQ(second.receive(), std::optional<std::string>("saw 1 foreign 0"));
    // The first one's disconnect takes its own names and no others.
    EXPECT_TRUE(first.quit());
    EXPECT_TRUE(namesA.noneExists());
    const SessionFiles namesB(b->id);
    EXPECT_TRUE(namesB.allExist());
    EXPECT_EQ(second.receive(), std::optional<std::string>("saw 1 foreign 0"));
    EXPECT_TRUE(second.quit());
    EXPECT_TRUE(namesB.noneExists());
}

TEST(SessionNames, ASessionOfAChildPidNamespaceWhosePidIsNotSeenHereKeepsItsNames) {
    REQUIRE_PRIVATE_SHM();
    if (!pidNamespacesWork()) {
        GTEST_SKIP() << "no pid namespace can be made here";
    }
    // A pid no process of this namespace has.
    long pidMax = 32768;
    if (FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(file, "%ld", &pidMax) != 1) {
            pidMax = 32768;
        }
        std::fclose(file);
    }
    pid_t unseen = 0;
    for (pid_t pid = static_cast<pid_t>(pidMax - 1); pid > pidMax - 2000 && unseen == 0; --pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            unseen = pid;
        }
    }
    ASSERT_GT(unseen, 0);
    SessionProcess child(3, unseen);
    const auto c = child.connected();
    ASSERT_TRUE(c);
    if (::kill(static_cast<pid_t>(c->pid), 0) == 0 || errno != ESRCH) {
        GTEST_SKIP() << "the child's pid " << c->pid << " is one of this namespace too";
    }
    const SessionFiles names(c->id);
    ASSERT_TRUE(names.allExist());
    ASSERT_TRUE(names.makeAllOld());
    const auto before = names.identities();
    // Both ways this namespace's sessions sweep: the id's own names, and the
    // whole directory.
    EXPECT_EQ(common::removeStaleSessionObjects(c->id), 0);
    EXPECT_EQ(common::sweepStaleSessionObjects(100000), 0);
    EXPECT_EQ(names.identities(), before) << "a live session's name was removed";
    EXPECT_EQ(child.receive(), std::optional<std::string>("saw 1 foreign 0"));
    EXPECT_TRUE(child.quit());
    EXPECT_TRUE(names.noneExists());
}

// ---- Two copies of the library in one process -----------------------------------

// The C library loaded again in a link-map namespace of its own: its own copy
// of everything, the session id counter among it.
struct LibraryCopy {
    void* handle = nullptr;
    int (*init)(const char*) = nullptr;
    int (*connectRemote)(SVCServerInfo) = nullptr;
    void (*disconnect)() = nullptr;
    void (*destroy)() = nullptr;
    int (*nextGazeSample)(SVCGazeSample*, int) = nullptr;

    std::string load() {
        handle = ::dlmopen(LM_ID_NEWLM, SVAPIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return ::dlerror();
        }
        init = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "svInitApi"));
        connectRemote = reinterpret_cast<int (*)(SVCServerInfo)>(::dlsym(handle, "svConnectRemote"));
        disconnect = reinterpret_cast<void (*)()>(::dlsym(handle, "svDisconnect"));
        destroy = reinterpret_cast<void (*)()>(::dlsym(handle, "svDestroyApi"));
        nextGazeSample = reinterpret_cast<int (*)(SVCGazeSample*, int)>(::dlsym(handle, "svGetNextGazeSample"));
        if (!init || !connectRemote || !disconnect || !destroy || !nextGazeSample) {
            return "a function is missing";
        }
        return {};
    }

    // Connects to the server, again after a failure (at most four times);
    // the failures before the success, or nothing.
    std::optional<int> connect(const svtest::SimServer& server) {
        SVCServerInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = server.port();
        for (int failures = 0; failures < 4; ++failures) {
            if (connectRemote(info) == SVC_CONNECT_SUCCESS) {
                return failures;
            }
        }
        return std::nullopt;
    }

    // The server sends until the copy's session has the new sample; counts
    // every sample it had that was not of its own server.
    bool receives(svtest::SimServer& server, std::int64_t tag, std::int64_t stamp, int& foreign) {
        return svtest::eventually(
            [&] {
                server.sendGazeSample(svtest::makeGazeSample(tag * kTagStep + stamp));
                SVCGazeSample sample{};
                for (int i = 0; i < 100 && nextGazeSample(&sample, 20) == SVC_NEXT_DATA_NEW; ++i) {
                    foreign += sample.stamp / kTagStep != tag ? 1 : 0;
                    if (sample.stamp == tag * kTagStep + stamp) {
                        return true;
                    }
                }
                return false;
            },
            10s);
    }
};

TEST(SessionNames, TwoCopiesOfTheLibraryInOneProcessKeepTheirNamesAndStreams) {
    REQUIRE_PRIVATE_SHM();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime cannot be loaded a second time in a namespace of its own";
#endif
    LibraryCopy copyA;
    LibraryCopy copyB;
    const std::string errorA = copyA.load();
    const std::string errorB = errorA.empty() ? copyB.load() : errorA;
    if (!errorA.empty() || !errorB.empty()) {
        GTEST_SKIP() << "no second copy of the library can be loaded: " << errorA << errorB;
    }
    svtest::SimServer serverA;
    svtest::SimServer serverB;
    ASSERT_EQ(copyA.init("copy A"), SVC_INIT_CREATED);
    ASSERT_EQ(copyB.init("copy B"), SVC_INIT_CREATED);
    ASSERT_EQ(copyA.connect(serverA), std::optional<int>(0));
    const auto requestA = serverA.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(requestA && requestA->sessionId);
    const SessionFiles namesA(*requestA->sessionId);
    ASSERT_TRUE(namesA.allExist());
    ASSERT_TRUE(namesA.makeAllOld());
    const auto before = namesA.identities();

    // Same process, same first session id: the second copy's connect meets
    // the first one's names, leaves them and succeeds with the next id.
    EXPECT_EQ(copyB.connect(serverB), std::optional<int>(0));
    const auto requestB = serverB.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(requestB && requestB->sessionId);
    EXPECT_NE(*requestA->sessionId, *requestB->sessionId);
    EXPECT_EQ(namesA.identities(), before) << "a live session's name was removed or replaced";

    int foreignA = 0;
    int foreignB = 0;
    EXPECT_TRUE(copyA.receives(serverA, 1, 1, foreignA));
    EXPECT_TRUE(copyB.receives(serverB, 2, 1, foreignB));
    copyA.disconnect();
    EXPECT_TRUE(namesA.noneExists());
    const SessionFiles namesB(*requestB->sessionId);
    EXPECT_TRUE(namesB.allExist());
    EXPECT_TRUE(copyB.receives(serverB, 2, 2, foreignB));
    EXPECT_EQ(foreignA, 0);
    EXPECT_EQ(foreignB, 0);
    copyB.disconnect();
    EXPECT_TRUE(namesB.noneExists());
    copyA.destroy();
    copyB.destroy();
}

// ---- The sweep ------------------------------------------------------------------

enum class Shape { File, Symlink, Directory, HardLinkToOther };

struct NameCase {
    const char* what;
    std::string fileName;
    Shape shape;
    off_t size;
    mode_t mode;
    bool otherUser;
    bool old;
    bool locked;  // a live owner holds its lock
    bool taken;
};

const std::string kSem = "sem.";

// Makes the case's file; the descriptor of a locked one stays open (-1 else).
int makeCase(const NameCase& c) {
    const std::string path = kDirectory + c.fileName;
    int held = -1;
    switch (c.shape) {
        case Shape::Symlink:
            EXPECT_EQ(::symlink("/dev/null", path.c_str()), 0) << c.what;
            break;
        case Shape::Directory:
            EXPECT_EQ(::mkdir(path.c_str(), c.mode), 0) << c.what;
            break;
        case Shape::File:
        case Shape::HardLinkToOther: {
            const std::string made = c.shape == Shape::File ? path : kDirectory + "other-file";
            const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            EXPECT_GE(fd, 0) << c.what;
            EXPECT_EQ(::ftruncate(fd, c.size), 0) << c.what;
            EXPECT_EQ(::fchmod(fd, c.mode), 0) << c.what;
            if (c.otherUser) {
                EXPECT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0) << c.what;
            }
            if (c.locked) {
                EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << c.what;
                held = fd;
            } else {
                ::close(fd);
            }
            if (c.shape == Shape::HardLinkToOther) {
                EXPECT_EQ(::link(made.c_str(), path.c_str()), 0) << c.what;
            }
            break;
        }
    }
    if (c.old) {
        EXPECT_TRUE(makeOld(path)) << c.what;
    }
    return held;
}

TEST(Sweep, TakesExactlyTheObjectsTheLibraryMakesWhoseOwnersAreGone) {
    REQUIRE_PRIVATE_SHM();
    const off_t kSemaphore = static_cast<off_t>(sizeof(sem_t));
    const off_t kMapping = 81013;
    const std::string share = kPrefix + "Share";
    const std::string ready = kPrefix + "ReadySem";
    // what, name, shape, size, mode, other user, old, locked, taken
    const NameCase cases[] = {
        {"a mapping", share + "101", Shape::File, kMapping, 0600, false, true, false, true},
        {"a lock semaphore", kSem + share + "101Lock", Shape::File, kSemaphore, 0600, false, true, false, true},
        {"a data-ready semaphore", kSem + ready + "101", Shape::File, kSemaphore, 0600, false, true, false, true},
        {"a negative id", share + "-2147483648", Shape::File, kMapping, 0600, false, true, false, true},
        {"a semaphore the umask narrowed", kSem + ready + "102", Shape::File, kSemaphore, 0400, false, true, false, true},
        {"a mapping shrunk to nothing", share + "103", Shape::File, 0, 0600, false, true, false, true},
        {"within its creation window", share + "110", Shape::File, kMapping, 0600, false, false, false, false},
        {"a live owner's mapping", share + "111", Shape::File, kMapping, 0600, false, true, true, false},
        {"a live owner's semaphore", kSem + ready + "111", Shape::File, kSemaphore, 0600, false, true, true, false},
        {"another user's", share + "112", Shape::File, kMapping, 0600, true, true, false, false},
        {"open to others", share + "113", Shape::File, kMapping, 0644, false, true, false, false},
        {"a semaphore open to the group", kSem + ready + "113", Shape::File, kSemaphore, 0660, false, true, false, false},
        {"the server's other kind, a mapping", kPrefix + "Control01114", Shape::File, kMapping, 0600, false, true, false, false},
        {"the server's other kind, a semaphore", kSem + kPrefix + "Control01114", Shape::File, kSemaphore, 0600, false, true, false, false},
        {"a mapping named like a lock", share + "115Lock", Shape::File, kMapping, 0600, false, true, false, false},
        {"a mapping named like a data-ready semaphore", ready + "115", Shape::File, kMapping, 0600, false, true, false, false},
        {"a semaphore named like a mapping", kSem + share + "115", Shape::File, kSemaphore, 0600, false, true, false, false},
        {"a data-ready semaphore with a lock suffix", kSem + ready + "115Lock", Shape::File, kSemaphore, 0600, false, true, false, false},
        {"a semaphore of another size", kSem + ready + "116", Shape::File, 16, 0600, false, true, false, false},
        {"a leading zero", share + "0117", Shape::File, kMapping, 0600, false, true, false, false},
        {"a negative zero", share + "-0", Shape::File, kMapping, 0600, false, true, false, false},
        {"a leading zero after the sign", kSem + ready + "-0117", Shape::File, kSemaphore, 0600, false, true, false, false},
        {"a plus sign", share + "+117", Shape::File, kMapping, 0600, false, true, false, false},
        {"beyond 32 bits", share + "2147483648", Shape::File, kMapping, 0600, false, true, false, false},
        {"no id", kSem + share + "Lock", Shape::File, kSemaphore, 0600, false, true, false, false},
        {"more after the id", share + "117x", Shape::File, kMapping, 0600, false, true, false, false},
        {"a symbolic link", share + "118", Shape::Symlink, 0, 0600, false, true, false, false},
        {"a directory", share + "119", Shape::Directory, 0, 0700, false, true, false, false},
        {"a hard link to another file", share + "120", Shape::HardLinkToOther, kMapping, 0600, false, true, false, false},
    };
    std::vector<int> held;
    for (const NameCase& c : cases) {
        held.push_back(makeCase(c));
    }
    // Objects the library made itself, as old: their handles hold their locks.
    const std::string liveMapping = "SVApi.EyeTrackingServer.SessionData.Share121";
    platform::MappingHandle mapping = platform::createFileMapping("Local\\" + liveMapping, kMapping);
    ASSERT_NE(mapping, nullptr);
    platform::SemaphoreHandle semaphore =
        platform::createSemaphore("Local\\SVApi.EyeTrackingServer.SessionData.ReadySem121", 1, 1);
    ASSERT_NE(semaphore, nullptr);
    ASSERT_TRUE(makeOld(kDirectory + "Local." + liveMapping));
    ASSERT_TRUE(makeOld(kDirectory + kSem + ready + "121"));

    int taken = 0;
    for (const NameCase& c : cases) {
        taken += c.taken ? 1 : 0;
    }
    EXPECT_EQ(common::sweepStaleSessionObjects(100000), taken);
    for (const NameCase& c : cases) {
        EXPECT_EQ(identityOf(kDirectory + c.fileName).has_value(), !c.taken) << c.what;
    }
    EXPECT_TRUE(identityOf(kDirectory + "other-file")) << "the hard link's other name went";
    EXPECT_TRUE(identityOf(kDirectory + "Local." + liveMapping)) << "the library's own live mapping went";
    EXPECT_TRUE(identityOf(kDirectory + kSem + ready + "121")) << "the library's own live semaphore went";

    // Once their owners are gone, their names go.
    for (const int fd : held) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    EXPECT_EQ(common::sweepStaleSessionObjects(100000), 2) << "the names of the owners that ended";
    EXPECT_FALSE(identityOf(kDirectory + share + "111"));
    EXPECT_FALSE(identityOf(kDirectory + kSem + ready + "111"));
    platform::closeSemaphore(semaphore);
    platform::closeFileMapping(mapping);
    EXPECT_FALSE(identityOf(kDirectory + "Local." + liveMapping));
    clearPrivateShm();
}

TEST(Sweep, AmongManyNamesOfOthersEachConnectExaminesABoundedShareAndTakesOnlyStaleNames) {
    REQUIRE_PRIVATE_SHM();
    constexpr int kForeign = 20000;
    const std::string share = kPrefix + "Share";
    for (int i = 0; i < kForeign; ++i) {
        const std::string path = kDirectory + share + std::to_string(1000000 + i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
        ::close(fd);
        ASSERT_TRUE(makeOld(path));
    }
    // Stale names of this user under three ids, and a live session's.
    std::vector<SessionFiles> stale;
    for (const std::int32_t id : {900001, 900002, -900003}) {
        stale.emplace_back(id);
        for (const std::string& path : stale.back().paths) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sizeof(sem_t))), 0);
            ::close(fd);
        }
        ASSERT_TRUE(stale.back().makeAllOld());
    }
    platform::MappingHandle live =
        platform::createFileMapping("Local\\SVApi.EyeTrackingServer.SessionData.Share900010", 64);
    ASSERT_NE(live, nullptr);
    const std::string livePath = kDirectory + share + "900010";
    ASSERT_TRUE(makeOld(livePath));

    // The connect's own id's names go at once, wherever they are.
    EXPECT_GE(common::removeStaleSessionObjects(900001), 3);
    EXPECT_TRUE(stale[0].noneExists());
    // The others within as many connects as the directory has shares.
    const int bound = (kForeign + 16) / static_cast<int>(common::kSweepEntriesPerConnect) + 2;
    int connects = 1;
    while (connects < bound && !(stale[1].noneExists() && stale[2].noneExists())) {
        common::removeStaleSessionObjects(900001);
        ++connects;
    }
    EXPECT_TRUE(stale[1].noneExists() && stale[2].noneExists())
        << "stale names left after " << connects << " connects";
    // None of another user's names, and not the live one, went.
    int foreignLeft = 0;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            foreignLeft += name.compare(0, share.size() + 1, share + "1") == 0 ? 1 : 0;
        }
        ::closedir(dir);
    }
    EXPECT_EQ(foreignLeft, kForeign);
    EXPECT_TRUE(identityOf(livePath));
    platform::closeFileMapping(live);
    clearPrivateShm();
}

// A name that someone removed and made anew while its creator lived is the
// new maker's: the creator's close leaves it.
TEST(Sweep, AHandleRemovesItsNameOnlyWhileItIsStillItsObjects) {
    REQUIRE_PRIVATE_SHM();
    const std::string mappingFile = kDirectory + kPrefix + "Share131";
    const std::string semaphoreFile = kDirectory + kSem + kPrefix + "ReadySem131";
    platform::MappingHandle mapping =
        platform::createFileMapping("Local\\SVApi.EyeTrackingServer.SessionData.Share131", 64);
    platform::SemaphoreHandle semaphore =
        platform::createSemaphore("Local\\SVApi.EyeTrackingServer.SessionData.ReadySem131", 1, 1);
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(semaphore, nullptr);
    for (const std::string& path : {mappingFile, semaphoreFile}) {
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    const auto madeAnew = std::vector<std::optional<Identity>>{identityOf(mappingFile), identityOf(semaphoreFile)};
    platform::closeFileMapping(mapping);
    platform::closeSemaphore(semaphore);
    EXPECT_EQ((std::vector<std::optional<Identity>>{identityOf(mappingFile), identityOf(semaphoreFile)}), madeAnew);
    clearPrivateShm();
}

// A private /dev/shm for the whole run: a mount namespace of this process's
// own (made before any thread exists) with a tmpfs on /dev/shm.
bool makePrivateShm() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--session") == 0) {
        return sessionMain(argc, argv);
    }
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    selfPath = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv[0];
    privateShm = makePrivateShm();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
