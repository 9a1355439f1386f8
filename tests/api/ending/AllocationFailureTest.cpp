// A connect attempt in which an allocation fails, at each allocation the
// connecting thread makes in turn: the attempt fails and leaves the session
// as before, and the next connect works. The allocation functions of this
// program fail the n-th allocation of a thread that armed them.
//
// A connect that fails anyway (nobody listens, or the server refuses) is swept
// the same way, each step in a fresh process of its own: this program started
// again with --failing-connect-child, so that every allocation a first use
// makes (a text kept for the life of the process) is among those that fail;
// with a logger installed, every trace is built and allocates as well.
// Likewise the construction of a named worker and of a session with a logger
// installed, where naming the new thread allocates after the thread exists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "EndingFixture.h"
#include "common/Log.h"
#include "common/Logger.h"
#include "common/WorkerThread.h"
#include "platform/SharedMemoryNames.h"
#include "support/SessionFixture.h"
#include "transport/KernelObjectName.h"

namespace {
// Allocations left on this thread before the armed one fails; 0 disarmed.
thread_local long allocationsBeforeFailure = 0;
}  // namespace

// The replacements pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace svtest {
namespace {

using svapi::SVApi;

// A session mapping name of this test's parent process, which outlives the
// test: every connect's look for names left by ended processes finds it and
// leaves it, so the allocations of that look are among those that fail in
// turn. (Of the parent, so that test programs running at once each have
// their own.)
class LivingProcessName {
public:
    LivingProcessName() {
        const std::int32_t id =
            static_cast<std::int32_t>((0x55u << 24) | (static_cast<std::uint32_t>(::getppid()) & 0xFFFFFFu));
        path_ = platform::mappingFilePath(platform::posixObjectName(common::kernelObjectName(
            common::sharedObjectName(common::kSharedObjectDataChannel) + std::to_string(id))));
        const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        made_ = fd >= 0;
        if (made_) {
            ::close(fd);
        }
    }
    ~LivingProcessName() {
        if (made_) {
            ::unlink(path_.c_str());
        }
    }
    LivingProcessName(const LivingProcessName&) = delete;
    LivingProcessName& operator=(const LivingProcessName&) = delete;
    bool made() const { return made_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool made_ = false;
};

TEST_P(SessionTest, AConnectWhoseAllocationFailsTakesEverythingBack) {
    const LivingProcessName living;
    ASSERT_TRUE(living.made()) << living.path() << ": " << std::strerror(errno);
    connectOrFail();
    session->disconnect();
    // A joined thread leaves the system's list a moment after the join: the
    // count to come back to is taken once the one just joined has gone.
    static_cast<void>(
        eventually([&] { return countOccurrences(threadNames(), "sv-data-stream") == 0; }));
    const int dataThreads = countOccurrences(threadNames(), "sv-data-stream");
    const int names = countSessionNamesOf(getpid());

    int failed = 0;
    bool reachedTheEnd = false;
    for (long step = 1; step <= 3000 && !reachedTheEnd; ++step) {
        allocationsBeforeFailure = step;
        const SVApi::ReturnConnect result = connect();
        reachedTheEnd = allocationsBeforeFailure > 0;  // the armed one never came
        allocationsBeforeFailure = 0;
        if (result == SVApi::ConnectSuccess) {
            session->disconnect();
            continue;
        }
        ++failed;
        EXPECT_EQ(result, SVApi::ConnectFailure) << "allocation " << step;
        EXPECT_FALSE(session->isConnected()) << "allocation " << step;
        svapi::SVGazeSample sample{};
        EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataClosed)
            << "allocation " << step;
        // A joined thread leaves the system's list a moment after the join.
        EXPECT_TRUE(eventually([&] {
            return countOccurrences(threadNames(), "sv-data-stream") == dataThreads;
        }))
            << "allocation " << step;
        EXPECT_EQ(countSessionNamesOf(getpid()), names) << "allocation " << step;
        EXPECT_TRUE(server->waitForClientGone()) << "allocation " << step;
        // The next attempt finds nothing in its way.
        ASSERT_EQ(connect(), SVApi::ConnectSuccess) << "after allocation " << step;
        session->disconnect();
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_GE(failed, 1);
    // Nothing is left in the way of the next attempt.
    connectOrFail();
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(77)));
    svapi::SVGazeSample sample{};
    EXPECT_TRUE(pollUntilStamp(77, sample));
    session->disconnect();
    EXPECT_EQ(countSessionNamesOf(getpid()), names);
    EXPECT_EQ(::access(living.path().c_str(), F_OK), 0) << "the living process's name went";
}

// --- connects that fail anyway, each step in a child process -----------------

// The child's exit statuses.
enum ChildStatus {
    kFailedAtTheStep = 0,   // the armed allocation failed, and all held
    kReachedTheEnd = 10,    // the attempt made fewer allocations than the step
    kConnected = 11,        // the failing connect succeeded
    kStillConnected = 12,   // isConnected() after the failed connect
    kNextConnectFailed = 13,
    kNoLogger = 14,         // the logger could not be installed
};

// A TCP port on `address` that nobody listens on: bound, never listening,
// so a connect to it is refused at once.
class UnlistenedPort {
public:
    explicit UnlistenedPort(std::uint32_t address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof local;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            port_ = ntohs(local.sin_port);
        }
    }
    ~UnlistenedPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UnlistenedPort(const UnlistenedPort&) = delete;
    UnlistenedPort& operator=(const UnlistenedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The child: one connect to the failing target with the step-th allocation
// failing, then a connect to the working server.
ChildStatus failingConnectInChild(std::uint32_t address, std::uint16_t failingPort,
                                  std::uint16_t workingPort, long step) {
    // Made before the allocations are armed: only the session's fail.
    const SVApi::ServerInfo failing = serverInfo(address, failingPort);
    const SVApi::ServerInfo working = serverInfo(address, workingPort);
    SVApi session("allocation child");
    allocationsBeforeFailure = step;
    const SVApi::ReturnConnect result = session.connectRemote(failing);
    const bool reachedTheEnd = allocationsBeforeFailure > 0;
    allocationsBeforeFailure = 0;
    if (result == SVApi::ConnectSuccess) {
        return kConnected;
    }
    if (session.isConnected()) {
        return kStillConnected;
    }
    if (session.connectRemote(working) != SVApi::ConnectSuccess) {
        return kNextConnectFailed;
    }
    session.disconnect();
    return reachedTheEnd ? kReachedTheEnd : kFailedAtTheStep;
}

[[noreturn]] void runFailingConnectChild(std::uint32_t address, int failingPort, int workingPort,
                                         long step, bool withLogger) {
    // Kept alive by the process, as a host keeps its logger; it writes nowhere.
    static std::shared_ptr<common::Logger> logger;
    if (withLogger) {
        logger = std::make_shared<common::Logger>(false);
        if (!common::installLogger(logger)) {
            std::exit(kNoLogger);
        }
    }
    std::exit(failingConnectInChild(address, static_cast<std::uint16_t>(failingPort),
                                    static_cast<std::uint16_t>(workingPort), step));
}

struct ChildEnd {
    bool ended = false;
    int status = -1;  // the exit status, or 128 + the signal that ended it
};

pid_t startFailingConnectChild(std::uint32_t address, std::uint16_t failingPort,
                               std::uint16_t workingPort, long step, bool withLogger) {
    const std::string self = "/proc/self/exe";
    const std::string addressText = std::to_string(address);
    const std::string failingText = std::to_string(failingPort);
    const std::string workingText = std::to_string(workingPort);
    const std::string stepText = std::to_string(step);
    const char* const loggerText = withLogger ? "logger" : "none";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self.c_str(), self.c_str(), "--failing-connect-child", addressText.c_str(),
              failingText.c_str(), workingText.c_str(), stepText.c_str(), loggerText,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits at most 30 s for the child, then ends it.
ChildEnd awaitChild(pid_t pid) {
    ChildEnd end;
    if (pid < 0) {
        return end;
    }
    int waitStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &waitStatus, WNOHANG) == pid) {
            end.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!end.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    }
    end.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return end;
}

enum class FailingTarget { NobodyListening, ServerRefuses };

// Steps run a few at a time, each child with servers of its own (a server
// serves one client at a time).
constexpr int kLanes = 8;

struct Lane {
    explicit Lane(std::uint32_t address) {
        SimServer::Options options;
        options.address = address;
        working = std::make_unique<SimServer>(options);
        refusing = std::make_unique<SimServer>(options);
        refusing->setReplyCode(common::RequestKind::Connect, 2);
    }
    std::unique_ptr<SimServer> working;
    std::unique_ptr<SimServer> refusing;
};

TEST_P(SessionTest, AConnectThatFailsAnywayLivesThroughEachFailedAllocation) {
    const struct {
        const char* what;
        FailingTarget target;
        bool withLogger;
    } cases[] = {
        {"nobody listening", FailingTarget::NobodyListening, false},
        {"a server that refuses", FailingTarget::ServerRefuses, false},
        {"a server that refuses, a logger installed", FailingTarget::ServerRefuses, true},
    };
    const std::uint32_t address = server->address();
    const UnlistenedPort unlistened(address);
    ASSERT_NE(unlistened.port(), 0);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kLanes; ++i) {
        lanes.push_back(std::make_unique<Lane>(address));
        ASSERT_TRUE(lanes.back()->working->listening() && lanes.back()->refusing->listening());
    }
    for (const auto& c : cases) {
        bool reachedTheEnd = false;
        bool broken = false;
        long failed = 0;
        for (long first = 1; first <= 3000 && !reachedTheEnd && !broken; first += kLanes) {
            pid_t pids[kLanes];
            for (int i = 0; i < kLanes; ++i) {
                const Lane& lane = *lanes[static_cast<std::size_t>(i)];
                pids[i] = startFailingConnectChild(
                    address,
                    c.target == FailingTarget::NobodyListening ? unlistened.port()
                                                               : lane.refusing->port(),
                    lane.working->port(), first + i, c.withLogger);
            }
            for (int i = 0; i < kLanes; ++i) {
                const long step = first + i;
                const ChildEnd end = awaitChild(pids[i]);
                EXPECT_TRUE(end.ended) << c.what << ", allocation " << step;
                EXPECT_TRUE(end.status == kFailedAtTheStep || end.status == kReachedTheEnd)
                    << c.what << ", allocation " << step << ": child status " << end.status;
                EXPECT_EQ(countSessionNamesOf(pids[i]), 0) << c.what << ", allocation " << step;
                broken = broken || !end.ended ||
                         (end.status != kFailedAtTheStep && end.status != kReachedTheEnd);
                reachedTheEnd = reachedTheEnd || end.status == kReachedTheEnd;
                failed += end.status == kFailedAtTheStep ? 1 : 0;
            }
        }
        EXPECT_TRUE(reachedTheEnd) << c.what;
        EXPECT_GE(failed, 1) << c.what;
    }
}

// What a thread's construction is swept for: a named worker, and a session
// (which makes its notification thread).
enum class Construction { Worker, Session };

// The child: with a logger installed (naming a thread then allocates), each
// allocation of the construction fails once in turn; a construction that
// fails must throw, never end the process. Exits 0 once a construction got
// past every step, 3 when none did within the bound.
[[noreturn]] void runNamingChild(Construction what) {
    static std::shared_ptr<common::Logger> logger = std::make_shared<common::Logger>(false);
    if (!common::installLogger(logger)) {
        std::exit(kNoLogger);
    }
    for (long step = 1; step <= 2000; ++step) {
        bool reachedTheEnd = false;
        allocationsBeforeFailure = step;
        try {
            // Each construction ends (its thread joined) before the child
            // exits.
            if (what == Construction::Worker) {
                common::WorkerThread worker([] { return false; }, "sv-naming-test");
                reachedTheEnd = allocationsBeforeFailure > 0;
                allocationsBeforeFailure = 0;
                worker.start();
            } else {
                SVApi session("naming child");
                reachedTheEnd = allocationsBeforeFailure > 0;
                allocationsBeforeFailure = 0;
            }
        } catch (const std::exception&) {
            allocationsBeforeFailure = 0;
        }
        if (reachedTheEnd) {
            std::exit(0);
        }
    }
    std::exit(3);
}

TEST(ThreadConstruction, AFailedAllocationWhileNamingTheThreadThrowsAndEndsTheThread) {
    const struct {
        const char* what;
        const char* mode;
    } cases[] = {{"a named worker", "worker"}, {"a session", "session"}};
    for (const auto& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", "/proc/self/exe", "--naming-child", c.mode,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const ChildEnd end = awaitChild(pid);
        EXPECT_TRUE(end.ended) << c.what;
        EXPECT_EQ(end.status, 0) << c.what << ": child status " << end.status;
    }
}

}  // namespace

bool runAllocationChild(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--naming-child") == 0) {
        runNamingChild(std::strcmp(argv[2], "session") == 0 ? Construction::Session
                                                             : Construction::Worker);
    }
    if (argc != 7 || std::strcmp(argv[1], "--failing-connect-child") != 0) {
        return false;
    }
    runFailingConnectChild(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                           std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]),
                           std::strcmp(argv[6], "logger") == 0);
}

}  // namespace svtest
