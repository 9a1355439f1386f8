// exit() and the fatal path on a session thread, in a child process of its
// own: the process ends with the status given (1 for the fatal path), prints
// nothing, and the session's shared-memory names are gone afterwards. The
// child is this program started again with --exit-child (fork, then exec at
// once); the server runs in the test process and keeps sending until the
// child has gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "EndingFixture.h"
#include "common/Assert.h"
#include "support/SessionFixture.h"
#include "svapi/SVApiC.h"

namespace svtest {
namespace {

using svapi::SVApi;

enum class Api { C, CppStatic, CppNeverDestroyed };
// Data is the thread that delivers gaze samples, Notification the one that delivers device events;
// runCase() picks the message it sends by this value.
enum class Thread { Data, Notification };
// Outside the 0 to 255 a parent can see as an exit status, so it cannot be mistaken for one passed
// to exit().
constexpr int kFatal = -1;  // the fatal path instead of exit()

// One row is read by both processes: the test takes the address its server listens on and the
// status to expect, the child the interface, the thread and the way to end.
struct ExitCase {
    const char* what;
    Api api;
    std::uint32_t address;
    Thread thread;
    int status;  // passed to exit(), or kFatal
};

// The child gets its row as an index into this table, which fits because it runs the same
// executable.
const ExitCase kCases[] = {
    {"C, shared memory, exit(0) in a gaze-sample callback", Api::C, kLocal, Thread::Data, 0},
    {"C, shared memory, fatal path in a gaze-sample callback", Api::C, kLocal, Thread::Data, kFatal},
    {"C, shared memory, exit(3) in a device-event callback", Api::C, kLocal, Thread::Notification, 3},
    {"C, shared memory, fatal path in a device-event callback", Api::C, kLocal, Thread::Notification,
     kFatal},
    {"C, UDP, exit(0) in a gaze-sample callback", Api::C, kRemote, Thread::Data, 0},
    {"C, UDP, fatal path in a device-event callback", Api::C, kRemote, Thread::Notification, kFatal},
    {"C++ static session, exit(4) in a gaze-sample listener", Api::CppStatic, kLocal, Thread::Data, 4},
    {"C++ static session, fatal path in a device-event listener", Api::CppStatic, kLocal,
     Thread::Notification, kFatal},
    // Nothing destroys it: its names still go when the process ends.
    {"C++ session never destroyed, exit(5) in a gaze-sample listener", Api::CppNeverDestroyed, kLocal,
     Thread::Data, 5},
    {"C++ session never destroyed, exit(6) in a device-event listener", Api::CppNeverDestroyed,
     kLocal, Thread::Notification, 6},
};

// --- the child's side ---------------------------------------------------------

const ExitCase* childCase = nullptr;

// Runs inside a callback, so on a session thread. Should the fatal path return, exit(-1) would
// show as status 255 and the case would fail, as it expects 1.
[[noreturn]] void endTheProcess() {
    if (childCase->status == kFatal) {
        common::Assert::fail("", 0, "a broken rule on a session thread");
    }
    std::exit(childCase->status);
}

void cGazeSample(const SVCGazeSample*) { endTheProcess(); }
void cDeviceEvent(SVCDeviceEvent) { endTheProcess(); }

struct EndingListener : SVApi::SVGazeSampleCallback, SVApi::SVDeviceEventCallback {
    void onGazeSample(const svapi::SVGazeSample&) override { endTheProcess(); }
    void onDeviceEvent(SVApi::DeviceEvent) override { endTheProcess(); }
};

// Destroyed by the clean-up that exit() runs, like a session at namespace
// scope.
SVApi& staticSession() {
    // Constructed at the first call, so the other cases have no static session for exit() to
    // destroy.
    static SVApi session("exit child");
    return session;
}

// Setup failures leave through _exit() with 90, 91 or 92: no clean-up runs, and no row expects
// these values, so the status tells which step failed.
[[noreturn]] void runChild(int index, const char* address, int port) {
    // Set before anything is registered or connected, because the callbacks read it from another
    // thread.
    childCase = &kCases[index];
    SVApi::ServerInfo server{};
    std::strncpy(server.address, address, sizeof server.address - 1);
    server.port = static_cast<std::uint16_t>(port);
    if (childCase->api == Api::C) {
        if (svInitApi("exit child") != 0) {
            _exit(90);
        }
        // Registered before the connect, so that the first message already finds its callback.
        if (childCase->thread == Thread::Data) {
            svRegisterGazeSampleCallback(cGazeSample);
        } else {
            svRegisterDeviceEventCallback(cDeviceEvent);
        }
        SVCServerInfo info{};
        std::memcpy(info.address, server.address, sizeof info.address);
        info.port = server.port;
        if (svConnectRemote(info) != 0) {
            _exit(91);
        }
    } else {
        // Constructed before the static session and therefore destroyed after it: the session does
        // not outlive its listener during exit().
        static EndingListener listener;
        SVApi& session =
            childCase->api == Api::CppStatic ? staticSession() : *new SVApi("exit child");
        if (childCase->thread == Thread::Data) {
            session.registerGazeSampleListener(&listener);
        } else {
            session.registerDeviceEventListener(&listener);
        }
        if (session.connectRemote(server) != SVApi::ConnectSuccess) {
            _exit(91);
        }
    }
    // The main thread just waits while a session thread ends the process. 1000 sleeps of 10 ms
    // make about 10 s, less than the 20 s runCase() allows, so status 92 is seen instead of a
    // kill.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(92);  // nothing arrived
}

// --- the test's side -------------------------------------------------------------

struct ChildResult {
    bool ended = false;
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Starts the child for one row, feeds it messages and collects its output until it ends or 20 s
// have passed. childPid is handed out separately because the caller looks for that pid's names
// afterwards.
ChildResult runCase(int index, SimServer& server, pid_t& childPid) {
    ChildResult result;
    int out[2];
    // With O_CLOEXEC the exec closes both original ends in the child; the copies made by dup2()
    // lack the flag and stay open as its stdout and stderr.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    const std::string self = "/proc/self/exe";
    // The texts are built before the fork, leaving the child nothing to allocate between fork and
    // exec.
    const std::string indexText = std::to_string(index);
    const std::string addressText = common::addressToString(server.address());
    const std::string portText = std::to_string(server.port());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl(self.c_str(), self.c_str(), "--exit-child", indexText.c_str(), addressText.c_str(),
              portText.c_str(), static_cast<char*>(nullptr));
        // Reached when the exec failed; _exit() keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this end too, read() would not report the end of the output.
    close(out[1]);
    childPid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool open = true;
    int waitStatus = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sent again on each turn, about every 20 ms, since the child may not be connected yet
        // when the first ones go out.
        if (kCases[index].thread == Thread::Data) {
            server.sendGazeSample(makeGazeSample(1));
        } else {
            server.sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
        }
        if (open) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[512];
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n > 0) {
                    result.output.append(buffer, static_cast<std::size_t>(n));
                } else {
                    open = false;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The child is reaped after its pipe has reached the end, so output written just before it
        // ended is not lost.
        if (!open && waitpid(pid, &waitStatus, WNOHANG) == pid) {
            result.ended = true;
            break;
        }
    }
    if (!result.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    }
    close(out[0]);
    // A child killed by SIGKILL (9) gives 137, which no row expects.
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return result;
}

TEST(EndingTheProcess, ExitAndTheFatalPathOnASessionThreadEndItWithTheirStatus) {
    for (int index = 0; index < static_cast<int>(std::size(kCases)); ++index) {
        const ExitCase& c = kCases[index];
        SimServer::Options options;
        options.address = c.address;
        SimServer server(options);
        ASSERT_TRUE(server.listening()) << c.what;
        pid_t pid = -1;
        const ChildResult result = runCase(index, server, pid);
        EXPECT_TRUE(result.ended) << c.what;
        // A row with kFatal expects 1, the others their own number, such as 3 for exit(3).
        EXPECT_EQ(result.status, c.status == kFatal ? 1 : c.status) << c.what;
        EXPECT_EQ(result.output, "") << c.what;
        EXPECT_EQ(countSessionNamesOf(pid), 0) << c.what;
    }
}

}  // namespace
}  // namespace svtest

int main(int argc, char** argv) {
    // Five arguments: program, flag, row index, address and port, in the order runCase() passes
    // them. runChild() does not return, so a child gets no further than this.
    if (argc == 5 && std::strcmp(argv[1], "--exit-child") == 0) {
        svtest::runChild(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    }
    svtest::runAllocationChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
