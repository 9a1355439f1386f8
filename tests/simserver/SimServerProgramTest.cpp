// The sv-sim-server program: its options, its bounded life, and sessions
// against it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "SimServerTestSupport.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// runs with the test's own environment.
extern char** environ;

namespace svtest {
namespace {

using svapi::SVApi;

// One run of the program, output into a file; killed at the end of the test
// when it still runs.
class Program {
public:
    // Starts the program at once. The argument PORTFILE is a placeholder for the path of the port
    // file, which the caller can't know because the directory is made here.
    explicit Program(std::vector<std::string> arguments) {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/sv-sim-server-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        directory_ = made ? made : "/tmp";
        std::vector<std::string> all = {SVAPI_SIM_SERVER_PATH};
        for (auto& argument : arguments) {
            all.push_back(argument == "PORTFILE" ? portFile() : argument);
        }
        // The pointers lead into the strings of the list above, so that list must be complete
        // before this loop and must not change until the spawn.
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in the order they were added: descriptor 1 is opened on the log first,
        // then 2 is made a copy of it. The log so holds both standard output and standard error.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn returns an error number and not -1, hence the comparison with 0. A pid of -1
        // then makes started() false and keeps the other methods from waiting.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // Once a status is stored the process has been reaped and its pid may belong to another
        // one, so it must not be signalled. Otherwise the wait after the kill keeps a zombie from
        // staying behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The files go first, because rmdir removes only an empty directory.
        std::remove(portFile().c_str());
        std::remove(logFile().c_str());
        ::rmdir(directory_.c_str());
    }

    bool started() const { return pid_ > 0; }
    // The exit status, waiting up to the limit; nothing while it still runs.
    std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // A process can be reaped only once, so the status is kept and later calls return it
        // without waiting again.
        if (!status_ && pid_ > 0) {
            eventually([&] {
                int status = 0;
                // With WNOHANG this returns 0 while the program runs, so the poll goes on until
                // the limit.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    // Death by a signal is reported as a shell does it, 128 plus the number:
                    // SIGKILL, 9, gives 137. It can't be mistaken for a clean 0.
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return status_.has_value();
            }, limit);
        }
        return status_;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The port it wrote, once it wrote it.
    std::optional<std::uint16_t> port() {
        std::optional<std::uint16_t> port;
        eventually([&] {
            std::ifstream in(portFile());
            unsigned value = 0;
            // A file that is missing or still empty fails the read and is tried again at the next
            // poll. Values outside 1 to 65535 are not taken as a port.
            if (in >> value && value > 0 && value < 65536) {
                port = static_cast<std::uint16_t>(value);
            }
            // Gives up as soon as the program has exited, so a failed start does not cost the
            // whole wait. The zero limit keeps this inner check from waiting by itself.
            return port.has_value() || exitStatus(std::chrono::milliseconds(0)).has_value();
        });
        return port;
    }
    std::string output() const {
        std::ifstream in(logFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string portFile() const { return directory_ + "/port"; }
    std::string logFile() const { return directory_ + "/log"; }

    std::string directory_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(SimServerProgram, RefusesWrongOptionsWithAUsageError) {
    // Covers values that don't parse, such as 12x, values out of range, such as port 70000, an
    // option without its value, an unknown option and an empty path.
    const std::vector<std::vector<std::string>> wrong = {
        {"--address", "10.1.2.3"}, {"--address", "localhost"}, {"--port", "70000"},
        {"--port", "12x"},         {"--rate", "-1"},           {"--rate", "0.01"},
        {"--image-rate", "5000"},  {"--procedure-ms", "0"},    {"--seconds", "-2"},
        {"--seconds"},             {"--bogus"},                {"--port-file", ""}};
    for (const auto& arguments : wrong) {
        Program program(arguments);
        ASSERT_TRUE(program.started());
        // The wait returns nothing if the program still runs, and that compares unequal to 2, so
        // an option accepted by mistake fails here too.
        EXPECT_EQ(program.exitStatus(), 2) << arguments[0] << " " << program.output();
        EXPECT_NE(program.output().find("sv-sim-server"), std::string::npos);
    }
    Program help({"--help"});
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_NE(help.output().find("--seconds N"), std::string::npos);
}

// A bounded run ends by itself, and a session against it gets samples and a
// validation, on either data path.
TEST(SimServerProgram, ServesASessionAndEndsAfterItsSeconds) {
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        // No port is given, so the one in use has to be read from the port file. The session is
        // then told address and port directly and needs no discovery.
        Program program({"--address", address, "--no-discovery", "--seconds", "2", "--procedure-ms",
                         "100", "--port-file", "PORTFILE"});
        const auto port = program.port();
        ASSERT_TRUE(port) << program.output();
        {
            SVApi session("program test");
            SVApi::ServerInfo info{};
            std::strcpy(info.address, address);
            info.port = *port;
            ASSERT_EQ(session.connectRemote(info), SVApi::ConnectSuccess);
            svapi::SVGazeSample sample{};
            EXPECT_TRUE(nextSample(session, sample));
            SVApi::SVValidationResult result{};
            EXPECT_EQ(session.validate(result), SVApi::ValidationSuccess);
            // The second point's x: three quarters of a width of 2560 is 1920.
            EXPECT_DOUBLE_EQ(result.values[1][0], 1920.0);
            session.disconnect();
        }
        // The program should end after two seconds; the larger limit only allows for a slow
        // machine.
        EXPECT_EQ(program.exitStatus(std::chrono::seconds(15)), 0) << program.output();
        const std::string output = program.output();
        // Read after the exit, when the log is complete.
        EXPECT_NE(output.find("connect from \"program test\""), std::string::npos) << output;
        EXPECT_NE(output.find("validation requested"), std::string::npos) << output;
        EXPECT_NE(output.find("time is up"), std::string::npos) << output;
    }
}

TEST(SimServerProgram, EndsCleanlyAtSigterm) {
    Program program({"--no-discovery", "--port-file", "PORTFILE", "--quiet"});
    // Waiting for the port shows that the program is up before it is signalled.
    ASSERT_TRUE(program.port());
    // An empty status means that it still runs, which is what is wanted without --seconds.
    EXPECT_FALSE(program.exitStatus(std::chrono::milliseconds(100))) << "no limit of its own";
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.output(), "") << "--quiet";
}

TEST(SimServerProgram, AnswersDiscoveryAndRefusesATakenDiscoveryPort) {
    if (!inPrivateNetworkNamespace()) {
        GTEST_SKIP() << "needs a private network namespace for the fixed discovery port 6746 "
                        "(the suite runs through scripts/run_in_netns.sh, as root); none could be made";
    }
    Program program({"--seconds", "30", "--port-file", "PORTFILE"});
    const auto port = program.port();
    ASSERT_TRUE(port) << program.output();
    {
        SVApi session("found it");
        // No address is passed, so the session has to find the server through discovery.
        ASSERT_EQ(session.connect(), SVApi::ConnectSuccess);
        EXPECT_EQ(session.requestTracking(0), SVApi::StartSuccess);
        EXPECT_EQ(session.calibrate(0), SVApi::CalibrationSuccess);
        session.disconnect();
    }
    // Started while the first one holds the discovery port. It must end with status 1, not the 2
    // of a usage error, and its message must name the option that avoids the conflict.
    Program second({"--seconds", "30"});
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.output().find("--no-discovery"), std::string::npos) << second.output();
    // Ends the first program by SIGINT, which must give the same status 0 as SIGTERM.
    program.signal(SIGINT);
    EXPECT_EQ(program.exitStatus(), 0) << program.output();
}

}  // namespace
}  // namespace svtest
