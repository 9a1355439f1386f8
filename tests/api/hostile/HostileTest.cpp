// Another process of this computer turns on a connected local session: it
// shrinks the shared memory, made semaphores under the session's names (of
// this user with a mode open to others, or of another user), takes the posts
// meant for the poll thread, floods the data-ready semaphore, dies holding the
// channel lock, is held up (SIGSTOP) half-way through a write of its own while
// the server streams, or is a client killed with SIGKILL whose names stay
// behind.
// The simulated server serves the other side. Whatever the case, this process
// lives on, the session streams again (where the case leaves that possible),
// it stays idle when nothing is sent, disconnect ends within its bound, no
// sample or image that mixes two messages reaches the application, and none
// of the session's names is left afterwards.
//
// The hostile processes are this program started again with --hostile (fork,
// then exec at once), so that each is a clean process of its own.
#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/DataQueueDispatcherSharedMem.h"
#include "api/SVApiImpl.h"
#include "platform/Semaphore.h"
#include "platform/SharedMemoryNames.h"
#include "protocol/DataMessages.h"
#include "support/Bounds.h"
#include "support/ChildProcess.h"
#include "support/SessionFixture.h"
#include "transport/KernelObjectName.h"
#include "transport/SharedMemoryChannel.h"

namespace svtest {
namespace {

using svapi::SVApi;

// What the cases wait for is bounded to find a hang, generously: on a
// machine loaded many times over its cores, a connect, a disconnect or a
// process's start may take seconds.
constexpr milliseconds kConnectBound{20000};
// How long a process started for a case may take to be ready, or to end.
constexpr milliseconds kStartBound{30000};
constexpr milliseconds kEndBound{60000};
// The stop grace of the poll thread's bounded wait, with room for a loaded machine.
constexpr milliseconds kDisconnectBound{20000};
// A poll thread that spins takes a whole core; an idle session nearly none.
constexpr double kIdleCpuShare = 0.25;
constexpr milliseconds kIdleWindow{500};
constexpr int kRegionSize = svapi::impl::DataQueueDispatcherSharedMem::kChannelCapacity + 4;
constexpr uid_t kOtherUser = 65534;  // nobody

// The POSIX names of one session's three objects.
struct SessionNames {
    std::string mapping;
    std::string lock;
    std::string ready;

    explicit SessionNames(std::int32_t id) {
        const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel) +
                                    std::to_string(id);
        mapping = platform::posixObjectName(common::kernelObjectName(channel));
        lock = platform::posixObjectName(common::kernelObjectName(channel + common::sharedLockSuffix()));
        ready = platform::posixObjectName(common::kernelObjectName(
            common::sharedObjectName(common::kSharedObjectDataReady) + std::to_string(id)));
    }
    bool mappingExists() const { return exists(platform::mappingFilePath(mapping)); }
    bool lockExists() const { return exists(platform::semaphoreFilePath(lock)); }
    bool readyExists() const { return exists(platform::semaphoreFilePath(ready)); }
    bool anyExists() const { return mappingExists() || lockExists() || readyExists(); }
    // Sets the times of the files there are an hour back, as names left long
    // ago would be: names younger than their creation window are never taken
    // for stale. (Another process's connect may have removed some already.)
    bool makeOld() const {
        timespec times[2]{};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        bool all = true;
        for (const std::string& path : paths()) {
            all = (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT) &&
                  all;
        }
        return all;
    }
    // No live owner holds the lock that the library takes on each of its
    // objects there are (an exclusive flock of the file).
    bool ownerLocksFree() const {
        for (const std::string& path : paths()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                continue;
            }
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!free) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::string> paths() const {
        return {platform::mappingFilePath(mapping), platform::semaphoreFilePath(lock),
                platform::semaphoreFilePath(ready)};
    }
    static bool exists(const std::string& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0;
    }
};

// The count of a semaphore by its name, -1 when there is none.
int semaphoreCount(const std::string& name) {
    sem_t* semaphore = ::sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return -1;
    }
    int value = -1;
    ::sem_getvalue(semaphore, &value);
    ::sem_close(semaphore);
    return value;
}

// Every field of a sample follows from its stamp (makeGazeSample), and every
// byte of an image is the same (uniformImage): a message made of two shows.
bool wholeSample(const svapi::SVGazeSample& sample) {
    const svapi::SVGazeSample want = common::toSVGazeSample(makeGazeSample(sample.stamp));
    const auto same = [](const double* a, const double* b, int n) { return std::equal(a, a + n, b); };
    return sample.integer == want.integer && same(sample.pair1, want.pair1, 2) &&
           same(sample.pair2, want.pair2, 2) && same(sample.pair3, want.pair3, 2) &&
           same(sample.triple1, want.triple1, 3) && sample.single1 == want.single1 &&
           same(sample.pair4, want.pair4, 2) && same(sample.triple2, want.triple2, 3) &&
           sample.single2 == want.single2;
}

bool wholeImage(const svapi::SVEyeImage& image) {
    return std::all_of(std::begin(image.data), std::end(image.data),
                       [&](std::uint8_t value) { return value == image.data[0]; });
}

// An image whose bytes are all the value.
std::unique_ptr<svapi::SVEyeImage> uniformImage(std::uint8_t value) {
    auto image = std::make_unique<svapi::SVEyeImage>();
    std::fill(std::begin(image->data), std::end(image->data), value);
    return image;
}

struct Recorder : SVApi::SVGazeSampleCallback, SVApi::SVEyeImageCallback {
    std::mutex lock;
    std::set<std::int64_t> stamps;
    std::atomic<int> images{0};
    // Samples and images made of two messages.
    std::atomic<int> mixed{0};
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        if (!wholeSample(sample)) {
            ++mixed;
        }
        std::lock_guard<std::mutex> guard(lock);
        stamps.insert(sample.stamp);
    }
    void onEyeImage(const svapi::SVEyeImage& image) override {
        if (!wholeImage(image)) {
            ++mixed;
        }
        ++images;
    }
    bool saw(std::int64_t stamp) {
        std::lock_guard<std::mutex> guard(lock);
        return stamps.count(stamp) != 0;
    }
    std::int64_t newest() {
        std::lock_guard<std::mutex> guard(lock);
        return stamps.empty() ? 0 : *stamps.rbegin();
    }
};

// A hostile process: this program with --hostile and the arguments; its
// standard output comes back through a pipe. The destructor kills it (by its
// pid) if it still runs, and reaps it.
class HostileProcess {
public:
    explicit HostileProcess(const std::vector<std::string>& args) { start(args, nullptr); }
    // With the process id that a process of its own must get (clone3 with
    // set_tid; root only): started() is false when the system refuses it.
    HostileProcess(const std::vector<std::string>& args, pid_t pid) { start(args, &pid); }

    ~HostileProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    HostileProcess(const HostileProcess&) = delete;
    HostileProcess& operator=(const HostileProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The errno of a start that failed.
    int startError() const { return startError_; }

    // One line of its output, or nothing within the time (a process started
    // on a loaded machine may take seconds to say anything).
    std::optional<std::string> readLine(milliseconds limit = kStartBound) {
        return readLineFrom(output_, limit);
    }

    // Until it has stopped itself (SIGSTOP); false when it did not within the
    // time. It stays unreaped.
    bool waitStopped(milliseconds limit = kStartBound) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0 && !status_ && Clock::now() < deadline) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    // Its exit status (128 + signal when killed), or nothing within the time.
    std::optional<int> wait(milliseconds limit = kEndBound) {
        if (!status_ && pid_ > 0) {
            status_ = reapWithin(pid_, limit);
        }
        return status_;
    }

    void kill() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // Kills it and waits until it has ended, but leaves it unreaped: its pid
    // still names a process, so no other process's connect takes it for gone
    // and removes its names meanwhile. False when it did not end in time.
    bool killLeavingItUnreaped(milliseconds limit = milliseconds(20000)) {
        if (pid_ <= 0 || status_) {
            return false;
        }
        ::kill(pid_, SIGKILL);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

private:
    void start(const std::vector<std::string>& args, const pid_t* wanted) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // Everything is prepared before the fork: the child only execs.
        std::vector<std::string> all{"/proc/self/exe", "--hostile"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (wanted != nullptr) {
            pid_t tid = *wanted;
            clone_args cloneArgs{};
            cloneArgs.exit_signal = SIGCHLD;
            cloneArgs.set_tid = reinterpret_cast<std::uint64_t>(&tid);
            cloneArgs.set_tid_size = 1;
            pid = static_cast<pid_t>(::syscall(SYS_clone3, &cloneArgs, sizeof cloneArgs));
        } else {
            pid = ::fork();
        }
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        startError_ = pid < 0 ? errno : 0;
        ::close(fds[1]);
        output_ = fds[0];
        pid_ = pid;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int startError_ = 0;
    std::optional<int> status_;
};

class Hostile;

// One row of the table: what the other process does, and what follows.
struct HostileCase {
    const char* name;
    bool needsRoot;
    // After the case, the session streams again (false where another process
    // keeps taking the posts).
    bool streamsAfter;
    void (*run)(Hostile& fixture);
};

// The fixture is the cases' workbench: they use its members directly.
class Hostile : public ::testing::TestWithParam<HostileCase> {
public:
    void SetUp() override {
        SimServer::Options options;
        options.address = kLocal;
        server = std::make_unique<SimServer>(options);
        ASSERT_TRUE(server->listening());
        session = std::make_unique<SVApi>("hostile");
        session->registerGazeSampleListener(&recorder);
        session->registerEyeImageListener(&recorder);
    }

    void TearDown() override {
        if (session) {
            timed("destroying the session", kDisconnectBound, [&] { session.reset(); });
        }
        for (const std::string& name : foreignSemaphores) {
            ::sem_unlink(name.c_str());
        }
        for (const std::string& name : foreignMappings) {
            ::shm_unlink(name.c_str());
        }
    }

    // Connects the session; on success records the session id it used.
    SVApi::ReturnConnect connect(const std::string& what) {
        const std::size_t before = server->requests().size();
        SVApi::ReturnConnect result = SVApi::ConnectFailure;
        const auto took = timed(what + ": connect", kConnectBound, [&] {
            result = session->connectRemote(serverInfo(kLocal, server->port()));
        });
        EXPECT_LT(took, kConnectBound) << what;
        if (result == SVApi::ConnectSuccess && server->requests().size() > before) {
            const auto request = server->lastRequest(common::RequestKind::Connect);
            if (request && request->sessionId) {
                sessionIds.push_back(*request->sessionId);
            }
        }
        return result;
    }

    void connectOrFail(const std::string& what) {
        ASSERT_EQ(connect(what), SVApi::ConnectSuccess) << what;
    }

    std::int32_t currentId() const { return sessionIds.empty() ? 0 : sessionIds.back(); }

    // The id the session's next connect will use (this takes one attempt of
    // the process-wide counter, so the next connect uses the following one).
    static std::int32_t nextSessionId() {
        const auto taken = static_cast<std::uint32_t>(svapi::makeLocalSessionId());
        return static_cast<std::int32_t>(taken + (1u << 24));
    }

    // Runs a hostile process to its end; its exit status must be 0.
    void runHostile(const std::vector<std::string>& args) {
        HostileProcess hostile(args);
        ASSERT_TRUE(hostile.started());
        const std::optional<int> status = hostile.wait();
        ASSERT_TRUE(status.has_value()) << args[0] << " did not end";
        ASSERT_EQ(*status, 0) << args[0];
    }

    // Stamps in microseconds, rising by 1000 from one message to the next,
    // whoever sends it.
    std::int64_t nextStamp() { return stamp_.fetch_add(1000) + 1000; }
    std::int64_t lastStamp() const { return stamp_.load(); }

    // New samples until one arrives; true when one did. A lock left taken is
    // given back after its bound, and a loaded machine may add seconds.
    bool streams(const std::string& what) {
        const std::int64_t stamp = nextStamp();
        const bool arrived = eventually(
            [&] {
                server->sendGazeSample(makeGazeSample(stamp));
                return recorder.saw(stamp);
            },
            seconds(30));
        EXPECT_TRUE(arrived) << what << ": no sample with stamp " << stamp;
        return arrived;
    }

    // Until the poll thread has taken the data-ready post (and so read what it
    // announced) made before.
    static bool pollThreadTookThePost(const SessionNames& names) {
        return eventually([&] { return semaphoreCount(names.ready) == 0; }, seconds(30));
    }

    // The share of a core this process used over the window.
    static double cpuShareOver(milliseconds window) {
        const auto cpu = [] {
            timespec t{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        const double cpu0 = cpu();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        return (cpu() - cpu0) / elapsed;
    }

    std::unique_ptr<SimServer> server;
    std::unique_ptr<SVApi> session;
    Recorder recorder;
    std::vector<std::int32_t> sessionIds;
    // Names that the hostile processes made and the test removes at the end.
    std::vector<std::string> foreignSemaphores;
    std::vector<std::string> foreignMappings;
    // A hostile process that runs until the end of the case.
    std::unique_ptr<HostileProcess> running;

private:
    std::atomic<std::int64_t> stamp_{0};
};

// --- the cases ------------------------------------------------------------

void truncatedToZero(Hostile& f) {
    f.connectOrFail("truncated to 0");
    const SessionNames names(f.currentId());
    ASSERT_TRUE(f.streams("before the truncation"));
    f.runHostile({"truncate", names.mapping, "0", names.ready});
    EXPECT_TRUE(f.pollThreadTookThePost(names)) << "the post after the truncation was not taken";
    EXPECT_TRUE(f.session->isConnected());
    // Nothing fits into an empty region: the server's writes are refused too.
    EXPECT_FALSE(f.server->sendGazeSample(makeGazeSample(5)));
    // The region grows back (a careless process undoes what it did): the
    // stream goes on.
    const int fd = ::shm_open(names.mapping.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kRegionSize), 0);
    ::close(fd);
}

void truncatedInsideAnEyeImage(Hostile& f) {
    f.connectOrFail("truncated inside an eye image");
    const SessionNames names(f.currentId());
    const auto image = uniformImage(7);
    ASSERT_TRUE(f.server->sendEyeImage(7, *image));
    ASSERT_TRUE(eventually([&] { return f.recorder.images.load() == 1; }, seconds(30)));
    // The slot announces 81,009 bytes; half of them remain.
    f.runHostile({"truncate", names.mapping, std::to_string(4 + 40000), names.ready});
    EXPECT_TRUE(f.pollThreadTookThePost(names)) << "the post after the truncation was not taken";
    EXPECT_TRUE(f.session->isConnected());
    EXPECT_FALSE(f.server->sendEyeImage(8, *image)) << "an image no longer fits";
    EXPECT_EQ(f.recorder.images.load(), 1);
    // Gaze samples still fit: the stream goes on as it is.
}

// A semaphore under one of the next session's names, made by another
// process; the connect must not use it and must leave it as it is, and goes
// on with the next id.
void foreignSemaphore(Hostile& f, bool lock, const std::string& mode, bool otherUser) {
    const std::int32_t id = Hostile::nextSessionId();
    const SessionNames names(id);
    const std::string& name = lock ? names.lock : names.ready;
    f.foreignSemaphores.push_back(name);
    std::vector<std::string> args{"create-semaphore", name, mode};
    if (otherUser) {
        args.push_back(std::to_string(kOtherUser));
    }
    f.runHostile(args);
    ASSERT_EQ(semaphoreCount(name), 1);
    f.connectOrFail("a foreign semaphore");
    EXPECT_NE(f.currentId(), id) << "the server was sent the taken id";
    EXPECT_EQ(semaphoreCount(name), 1) << "the foreign semaphore was used";
    EXPECT_FALSE(names.mappingExists()) << "the taken id's mapping was left";
    EXPECT_FALSE((lock ? names.readyExists() : names.lockExists())) << "the taken id's semaphore was left";
    f.session->disconnect();
    EXPECT_EQ(semaphoreCount(name), 1) << "the disconnect touched the foreign semaphore";
    ::sem_unlink(name.c_str());
    f.connectOrFail("after the foreign semaphore went");
}

void foreignModeDataReady(Hostile& f) { foreignSemaphore(f, false, "0666", false); }
void foreignModeLock(Hostile& f) { foreignSemaphore(f, true, "0644", false); }
void otherUsersDataReady(Hostile& f) { foreignSemaphore(f, false, "0600", true); }
void otherUsersLock(Hostile& f) { foreignSemaphore(f, true, "0666", true); }

void waitersStealPosts(Hostile& f) {
    f.connectOrFail("waiters steal posts");
    const SessionNames names(f.currentId());
    f.running = std::make_unique<HostileProcess>(std::vector<std::string>{"steal", names.ready});
    ASSERT_TRUE(f.running->started());
    ASSERT_EQ(f.running->readLine(), std::optional<std::string>("stealing"));
    std::this_thread::sleep_for(milliseconds(100));
    // The checks after the case: disconnect's posts are taken too.
}

void burstOfPosts(Hostile& f) {
    f.connectOrFail("a burst of posts");
    const SessionNames names(f.currentId());
    HostileProcess flood({"flood", names.ready, "4000000", "10000"});
    ASSERT_TRUE(flood.started());
    const std::optional<std::string> report = flood.readLine(seconds(60));
    ASSERT_TRUE(report.has_value()) << "the flood did not end";
    EXPECT_EQ(report->rfind("posted ", 0), 0u) << *report;
    ASSERT_EQ(flood.wait(), std::optional<int>(0));
    // The checks after the case: the session is idle although nothing took
    // the posts one by one.
}

// The CPU time this process has used, in seconds.
double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Where the C library's layout of a semaphore is not the one checked, the
// poll thread takes a flood's posts one at a time, each about as cheap as
// the post: it keeps up with the flood, and the work left once the flood has
// ended (until the session is idle again) is well below what the posts cost
// the process that made them (it was more than that when each wake read the
// slot for a few posts).
void floodWhereTheLayoutIsUnknown(Hostile& f) {
    platform::simulateUnknownSemaphoreLayout(true);
    struct Known {
        ~Known() { platform::simulateUnknownSemaphoreLayout(false); }
    } known;
    f.connectOrFail("a flood where the layout is unknown");
    const SessionNames names(f.currentId());
    HostileProcess flood({"flood", names.ready, std::to_string(LONG_MAX), "2000"});
    ASSERT_TRUE(flood.started());
    const std::optional<std::string> report = flood.readLine(seconds(60));
    ASSERT_TRUE(report.has_value()) << "the flood did not end";
    long posts = 0;
    double floodCpu = 0;
    ASSERT_EQ(std::sscanf(report->c_str(), "posted %ld in %lf", &posts, &floodCpu), 2) << *report;
    ASSERT_EQ(flood.wait(), std::optional<int>(0));
    const double start = processCpuSeconds();
    const bool idle = eventually([] { return Hostile::cpuShareOver(milliseconds(200)) < kIdleCpuShare; },
                                 seconds(120));
    const double left = processCpuSeconds() - start;
    std::printf("%ld posts in %.2f s of CPU left %.2f s of CPU behind\n", posts, floodCpu, left);
    EXPECT_TRUE(idle) << "the session did not become idle after the flood";
    EXPECT_LT(left, floodCpu / 2 + 0.5) << "a flood of " << posts << " posts that cost its maker " << floodCpu
                                    << " s of CPU";
}

void lockHolderDied(Hostile& f) {
    f.connectOrFail("the lock holder died");
    const SessionNames names(f.currentId());
    ASSERT_TRUE(f.streams("before"));
    // It says so once it has the lock, and ends holding it.
    HostileProcess holder({"hold-lock", names.lock});
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(holder.readLine(), std::optional<std::string>("holding")) << "the lock was not taken";
    ASSERT_EQ(holder.wait(), std::optional<int>(0));
    // The checks after the case: the stream goes on once the lock is back.
}

// What the server streams while another process's write is held up.
enum class Streamed { GazeSamples, EyeImages };

// The bytes of the images that the held-up writer writes (the server's are 1
// to 250).
constexpr std::uint8_t kWriterImageValue = 253;

// The server's stream of whole messages, from a thread of its own, one about
// every millisecond until it is stopped (a minute at most). A write that
// finds the lock taken waits for it as the server does, a second at most.
class ServerStream {
public:
    ServerStream(Hostile& f, Streamed what)
        : thread_([this, &f, what] {
              const auto end = Clock::now() + seconds(60);
              const auto image = uniformImage(0);
              while (!stop_.load() && Clock::now() < end) {
                  const std::int64_t stamp = f.nextStamp();
                  if (what == Streamed::GazeSamples) {
                      f.server->sendGazeSample(makeGazeSample(stamp));
                  } else {
                      std::fill(std::begin(image->data), std::end(image->data),
                                static_cast<std::uint8_t>(stamp / 1000 % 250 + 1));
                      f.server->sendEyeImage(stamp, *image);
                  }
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}
    ~ServerStream() { stop(); }
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How a writer is held up half-way through a message.
struct HeldUp {
    Streamed what;
    milliseconds stall;
    int stops;
    // The server streams meanwhile (another process was held up), or not (the
    // writer stands for the server itself).
    bool serverStreamsMeanwhile;
};

// A writer takes the channel lock, writes half a message of its own (the
// next stamp: newer than the last, older than the server's next) and is
// stopped for the time, while a third process posts data-ready every
// millisecond; then it is continued, writes the rest and gives the lock back.
// What the session delivers is whole (the fixture's checks), and the stream
// goes on.
void heldUpWriter(Hostile& f, const HeldUp& how) {
    f.connectOrFail("a writer held up");
    const SessionNames names(f.currentId());
    ASSERT_TRUE(f.streams("before"));
    HostileProcess poster({"post", names.ready});
    ASSERT_TRUE(poster.started());
    ASSERT_EQ(poster.readLine(), std::optional<std::string>("posting"));
    auto stream = std::make_unique<ServerStream>(f, how.what);
    bool pastTheBound = false;
    for (int stop = 0; stop < how.stops; ++stop) {
        if (!how.serverStreamsMeanwhile) {
            stream.reset();
        }
        const auto start = Clock::now();
        HostileProcess writer({"held-up-writer", names.mapping, names.lock, names.ready,
                               how.what == Streamed::GazeSamples ? "gaze" : "image",
                               std::to_string(f.lastStamp() + 500)});
        ASSERT_TRUE(writer.started());
        ASSERT_EQ(writer.readLine(), std::optional<std::string>("half"));
        ASSERT_TRUE(writer.waitStopped()) << "the writer did not stop";
        std::this_thread::sleep_for(how.stall);
        ASSERT_EQ(::kill(writer.pid(), SIGCONT), 0);
        const std::optional<int> status = writer.wait();
        ASSERT_TRUE(status.has_value()) << "the writer did not end";
        ASSERT_EQ(*status, 0) << "the writer failed";
        // The lock was taken for no longer than this: the reading side cannot
        // have given up on it unless the machine held the test up that long.
        const auto held = Clock::now() - start;
        pastTheBound = pastTheBound || held >= common::SharedMemoryChannel::kAbandonedLockAfter;
        if (!stream) {
            stream = std::make_unique<ServerStream>(f, how.what);
        }
        // The stream goes on.
        const std::int64_t sent = f.lastStamp();
        const int images = f.recorder.images.load();
        EXPECT_TRUE(eventually(
            [&] {
                return how.what == Streamed::GazeSamples ? f.recorder.newest() > sent
                                                         : f.recorder.images.load() > images;
            },
            seconds(30)))
            << "the stream did not go on after stop " << stop;
        if (!pastTheBound) {
            EXPECT_EQ(f.recorder.mixed.load(), 0) << "after stop " << stop;
        }
    }
    stream.reset();
    // The lock is one lock again: a count the writer gave back beside the one
    // in use is taken back by the next read (the posts make reads go on).
    EXPECT_TRUE(eventually([&] { return semaphoreCount(names.lock) == 1; }, seconds(30)))
        << "lock count " << semaphoreCount(names.lock);
    poster.kill();
    if (pastTheBound) {
        // A holder held up past the bound was taken for gone: what was read
        // while it went on writing may be mixed. From now on nothing is.
        std::printf("held past the bound: %d mixed messages while the writer went on\n",
                    f.recorder.mixed.load());
        f.recorder.mixed.store(0);
    }
}

constexpr milliseconds kShortStall{1500};

void serverHeldUpInASample(Hostile& f) {
    heldUpWriter(f, {Streamed::GazeSamples, kShortStall, 2, false});
}
void serverHeldUpInAnImage(Hostile& f) {
    heldUpWriter(f, {Streamed::EyeImages, kShortStall, 2, false});
}
void writerHeldUpBesideTheServer(Hostile& f) {
    heldUpWriter(f, {Streamed::GazeSamples, kShortStall, 2, true});
}
void serverHeldUpPastTheBound(Hostile& f) {
    heldUpWriter(f, {Streamed::GazeSamples,
                     common::SharedMemoryChannel::kAbandonedLockAfter + milliseconds(1000), 1, false});
}

// A client connected from a process of its own, killed with SIGKILL: its
// names stay. Returns its pid and session id.
std::pair<pid_t, std::int32_t> killConnectedClient(Hostile& f) {
    HostileProcess client({"client", std::to_string(f.server->port()), "stay"});
    EXPECT_TRUE(client.started());
    EXPECT_EQ(client.readLine(), std::optional<std::string>("connected"));
    const auto request = f.server->lastRequest(common::RequestKind::Connect);
    EXPECT_TRUE(request && request->sessionId);
    const std::int32_t id = request && request->sessionId ? *request->sessionId : 0;
    const pid_t pid = client.pid();
    // Looked at before it is reaped: once its pid is free, a connect of any
    // other process on the machine may remove its names.
    EXPECT_TRUE(client.killLeavingItUnreaped());
    const SessionNames names(id);
    EXPECT_TRUE(names.mappingExists() && names.lockExists() && names.readyExists())
        << "a killed client leaves its names";
    client.kill();
    EXPECT_TRUE(f.server->waitForClientGone(seconds(30)));
    // The kernel lets go of the dead client's files (and so of its owner
    // locks) a little after it is reaped.
    EXPECT_TRUE(eventually([&] { return names.ownerLocksFree(); }, seconds(20)));
    // After the server's last write into the mapping.
    EXPECT_TRUE(names.makeOld());
    return {pid, id};
}

void killedClientsNamesGo(Hostile& f) {
    const auto [pid, id] = killConnectedClient(f);
    // Any session's connect removes the names of a process that is gone, or
    // as many connects as /dev/shm holds shares of the names each examines.
    std::size_t entries = 0;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (::readdir(dir) != nullptr) {
            ++entries;
        }
        ::closedir(dir);
    }
    f.connectOrFail("after a killed client");
    for (std::size_t i = 0; i <= entries / common::kSweepEntriesPerConnect && SessionNames(id).anyExists(); ++i) {
        f.session->disconnect();
        f.connectOrFail("again after a killed client");
    }
    EXPECT_FALSE(SessionNames(id).anyExists()) << "the killed client's names are still there";
}

void samePidAfterKilledClient(Hostile& f) {
    const auto [pid, id] = killConnectedClient(f);
    // A process that gets the same pid makes the same names on its first
    // connect, which must succeed.
    HostileProcess again({"client", std::to_string(f.server->port()), "once"}, pid);
    if (!again.started()) {
        GTEST_SKIP() << "the system gave no process the pid " << pid
                     << " again: " << std::strerror(again.startError());
    }
    const std::optional<int> status = again.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << "the first connect of a process with the same pid failed";
    EXPECT_FALSE(SessionNames(id).anyExists());
    f.connectOrFail("after the process with the same pid");
}

void namesOfThisProcessLeftBehind(Hostile& f) {
    // An ended process left whole session objects under the names of this
    // process's next connect, as a crashed process of the same pid would.
    const std::int32_t id = Hostile::nextSessionId();
    f.runHostile({"leave-session", std::to_string(id)});
    const SessionNames names(id);
    ASSERT_TRUE(names.mappingExists() && names.lockExists() && names.readyExists());
    ASSERT_TRUE(names.makeOld());
    f.connectOrFail("names left behind");
    EXPECT_EQ(f.currentId(), id);
}

const HostileCase kCases[] = {
    {"TruncatedToZero", false, true, truncatedToZero},
    {"TruncatedInsideAnEyeImage", false, true, truncatedInsideAnEyeImage},
    {"ForeignModeDataReadySemaphore", false, true, foreignModeDataReady},
    {"ForeignModeLockSemaphore", false, true, foreignModeLock},
    {"OtherUsersDataReadySemaphore", true, true, otherUsersDataReady},
    {"OtherUsersLockSemaphore", true, true, otherUsersLock},
    {"WaitersStealPosts", false, false, waitersStealPosts},
    {"BurstOfPosts", false, true, burstOfPosts},
    {"FloodWhereTheLayoutIsUnknown", false, true, floodWhereTheLayoutIsUnknown},
    {"LockHolderDied", false, true, lockHolderDied},
    {"ServerHeldUpInASample", false, true, serverHeldUpInASample},
    {"ServerHeldUpInAnImage", false, true, serverHeldUpInAnImage},
    {"WriterHeldUpBesideTheServer", false, true, writerHeldUpBesideTheServer},
    {"ServerHeldUpPastTheBound", false, true, serverHeldUpPastTheBound},
    {"KilledClientsNamesGo", false, true, killedClientsNamesGo},
    {"SamePidAfterKilledClient", true, true, samePidAfterKilledClient},
    {"NamesOfThisProcessLeftBehind", false, true, namesOfThisProcessLeftBehind},
};

TEST_P(Hostile, TheSessionLivesOnAndLeavesNothing) {
    const HostileCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as another user or to choose a process id";
    }
    c.run(*this);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(session->isConnected()) << "the session did not stay connected";
    if (c.streamsAfter) {
        streams(c.name);
    }
    EXPECT_EQ(recorder.mixed.load(), 0) << "messages made of two reached the application";
    const double share = cpuShareOver(kIdleWindow);
    EXPECT_LT(share, kIdleCpuShare) << "the session is not idle: " << share * 100 << "% of a core";
    const auto took = timed(std::string(c.name) + ": disconnect", kDisconnectBound,
                            [&] { session->disconnect(); });
    EXPECT_LT(took, kDisconnectBound);
    EXPECT_FALSE(session->isConnected());
    if (running) {
        running->kill();
    }
    for (const std::int32_t id : sessionIds) {
        EXPECT_FALSE(SessionNames(id).anyExists()) << "names of session " << id << " are left";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// --- the hostile processes --------------------------------------------------

int hostileTruncate(const std::string& mapping, off_t size, const std::string& ready) {
    const int fd = ::shm_open(mapping.c_str(), O_RDWR, 0);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
        return 2;
    }
    ::close(fd);
    sem_t* semaphore = ::sem_open(ready.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return 3;
    }
    ::sem_post(semaphore);
    return 0;
}

int hostileCreateSemaphore(const std::string& name, mode_t mode, const char* user) {
    if (user != nullptr) {
        const auto uid = static_cast<uid_t>(std::stoul(user));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            return 2;
        }
    }
    ::umask(0);
    sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 1);
    return semaphore == SEM_FAILED ? 3 : 0;
}

// Takes every post it can: one thread tests the count without pause, two
// wait on it. Ends after 30 s at the latest.
int hostileSteal(const std::string& ready) {
    sem_t* semaphore = ::sem_open(ready.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return 2;
    }
    const auto end = Clock::now() + seconds(30);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (Clock::now() < end) {
            for (int i = 0; i < 10000; ++i) {
                ::sem_trywait(semaphore);
            }
        }
    });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                timespec deadline{};
                ::clock_gettime(CLOCK_REALTIME, &deadline);
                deadline.tv_sec += 1;
                ::sem_timedwait(semaphore, &deadline);
            }
        });
    }
    std::printf("stealing\n");
    std::fflush(stdout);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

int hostileHoldLock(const std::string& lock) {
    sem_t* semaphore = ::sem_open(lock.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return 2;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    if (::sem_timedwait(semaphore, &deadline) != 0) {
        return 3;
    }
    // Ends holding it.
    std::printf("holding\n");
    std::fflush(stdout);
    return 0;
}

// Posts data-ready as fast as it can, the number of posts or for the time,
// whichever ends first (a loaded machine may give it little of a core), then
// reports how many posts it made and the CPU time they took.
int hostileFlood(const std::string& ready, long wanted, long milliseconds_) {
    sem_t* semaphore = ::sem_open(ready.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return 2;
    }
    const auto end = Clock::now() + milliseconds(milliseconds_);
    long posts = 0;
    while (posts < wanted && Clock::now() < end) {
        for (int i = 0; i < 4096 && posts < wanted; ++i) {
            posts += ::sem_post(semaphore) == 0 ? 1 : 0;
        }
    }
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    std::printf("posted %ld in %.3f\n", posts, static_cast<double>(cpu.tv_sec) + cpu.tv_nsec / 1e9);
    std::fflush(stdout);
    return 0;
}

// Posts data-ready about every millisecond, for a minute at most.
int hostilePost(const std::string& ready) {
    sem_t* semaphore = ::sem_open(ready.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return 2;
    }
    std::printf("posting\n");
    std::fflush(stdout);
    const auto end = Clock::now() + seconds(60);
    while (Clock::now() < end) {
        ::sem_post(semaphore);
        std::this_thread::sleep_for(milliseconds(1));
    }
    return 0;
}

// Takes the channel lock, writes the first half of a message of its own,
// says so and stops itself; once continued, writes the rest and the length,
// gives the lock back and posts data-ready, as a writer held up half-way would.
int hostileHeldUpWriter(const std::string& mapping, const std::string& lock,
                        const std::string& ready, const std::string& kind, std::int64_t stamp) {
    const int fd = ::shm_open(mapping.c_str(), O_RDWR, 0);
    sem_t* lockSemaphore = ::sem_open(lock.c_str(), 0);
    sem_t* readySemaphore = ::sem_open(ready.c_str(), 0);
    if (fd < 0 || lockSemaphore == SEM_FAILED || readySemaphore == SEM_FAILED) {
        return 2;
    }
    const std::vector<std::uint8_t> message =
        kind == "gaze" ? common::encodeGazeSample(makeGazeSample(stamp))
                       : common::encodeEyeImage(stamp, *uniformImage(kWriterImageValue));
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    if (::sem_timedwait(lockSemaphore, &deadline) != 0) {
        return 3;
    }
    const std::size_t half = message.size() / 2;
    const off_t start = common::kSharedMemoryLengthFieldSize;
    if (::pwrite(fd, message.data(), half, start) != static_cast<ssize_t>(half)) {
        return 4;
    }
    std::printf("half\n");
    std::fflush(stdout);
    ::raise(SIGSTOP);
    const std::size_t rest = message.size() - half;
    const std::int32_t length = static_cast<std::int32_t>(message.size());
    if (::pwrite(fd, message.data() + half, rest, start + static_cast<off_t>(half)) !=
            static_cast<ssize_t>(rest) ||
        ::pwrite(fd, &length, sizeof length, 0) != static_cast<ssize_t>(sizeof length)) {
        return 5;
    }
    ::sem_post(lockSemaphore);
    ::sem_post(readySemaphore);
    return 0;
}

// A session's objects made as a session makes them, then the end of the
// process without their removal, as in a crash.
int hostileLeaveSession(std::int32_t id) {
    auto* dispatcher = new svapi::impl::DataQueueDispatcherSharedMem(id);
    std::fflush(stdout);
    ::_exit(dispatcher->isValid() ? 0 : 2);
}

int hostileClient(std::uint16_t port, bool stay) {
    SVApi client("hostile client");
    if (client.connectRemote(serverInfo(kLocal, port)) != SVApi::ConnectSuccess) {
        return 3;
    }
    if (!stay) {
        client.disconnect();
        return 0;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(seconds(30));  // until it is killed
    return 0;
}

int hostileMain(int argc, char** argv) {
    const std::string action = argc > 0 ? argv[0] : "";
    if (action == "truncate" && argc == 4) {
        return hostileTruncate(argv[1], static_cast<off_t>(std::stol(argv[2])), argv[3]);
    }
    if (action == "create-semaphore" && (argc == 3 || argc == 4)) {
        return hostileCreateSemaphore(argv[1], static_cast<mode_t>(std::stoul(argv[2], nullptr, 8)),
                                      argc == 4 ? argv[3] : nullptr);
    }
    if (action == "steal" && argc == 2) {
        return hostileSteal(argv[1]);
    }
    if (action == "flood" && argc == 4) {
        return hostileFlood(argv[1], std::stol(argv[2]), std::stol(argv[3]));
    }
    if (action == "post" && argc == 2) {
        return hostilePost(argv[1]);
    }
    if (action == "held-up-writer" && argc == 6) {
        return hostileHeldUpWriter(argv[1], argv[2], argv[3], argv[4], std::stoll(argv[5]));
    }
    if (action == "hold-lock" && argc == 2) {
        return hostileHoldLock(argv[1]);
    }
    if (action == "leave-session" && argc == 2) {
        return hostileLeaveSession(static_cast<std::int32_t>(std::stol(argv[1])));
    }
    if (action == "client" && argc == 3) {
        return hostileClient(static_cast<std::uint16_t>(std::stoi(argv[1])),
                             std::strcmp(argv[2], "stay") == 0);
    }
    return 64;
}

}  // namespace
}  // namespace svtest

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--hostile") == 0) {
        return svtest::hostileMain(argc - 2, argv + 2);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
