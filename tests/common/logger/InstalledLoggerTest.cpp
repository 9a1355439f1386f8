// The process-wide logger and the log calls. The logger of a process is fixed
// by the first call that asks for it, so every test here runs its body in a
// fresh copy of this program: the death-test machinery re-executes the binary
// for that one test ("threadsafe" style), and the copy ends with status 0 when
// its checks passed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestSupport.h"
#include "common/Log.h"
#include "common/Logger.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace {

using common::Logger;
using namespace loggertest;  // the suite's helpers (LoggerTestSupport.h)

std::string tempPath(const std::string& name) { return loggertest::tempPath("svapi_installed_", name); }

// The fresh copy forwards no test events, so it collects its failed checks
// itself and writes them to standard error, which the parent shows when the
// copy's status is not 0.
template <typename Body>
void inFreshProcess(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reporter's scope closes before the results are read, so failures from all threads have
    // been collected by then. An ASSERT that fails in the body leaves only the body and still
    // counts. _Exit runs no exit handlers and flushes nothing, hence the explicit flushes. Status
    // 2 keeps failed checks apart from status 1, with which a broken rule ends the process.
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                             result.line_number(), result.message());
            }
            std::cout.flush();
            std::fflush(nullptr);
            std::_Exit(results.size() == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A format that the C library cannot expand (a wide character outside the
// "C" locale's character set): formatting it is a broken rule, so a call that
// formats it ends the process. Kept in a variable so the compiler does not
// check it.
const char* const kUnformattable = "%ls";
const wchar_t* const kUnconvertible = L"\u00e9";

// With no logger installed, the management calls and the log calls must all be harmless: no
// console output, no listener call and no log file created.
TEST(NoLogger, EveryCallReturnsWithoutOutput) {
    inFreshProcess([] {
        ConsoleCapture console;
        RecordingListener listener;
        common::setConsoleLevel(1);
        common::openLogFile(1, tempPath("none"));
        common::addLogListener(&listener);
        common::logLevel0At("f.cpp", "fn", 1, "%d", 1);
        common::logLevel1At("f.cpp", "fn", 1, "%d", 1);
        common::logLevel2("two");
        common::logLevel3("three");
        common::logLevel4("four");
        common::logLevel5("five");
        common::logLevel2f("%s", "two");
        common::logLevel3f("%s", "three");
        common::logLevel4f("%s", "four");
        common::logLevel5f("%s", "five");
        common::logMessage(7, "seven");
        common::setThreadName(platform::currentThreadId(), "nobody");
        common::removeLogListener(&listener);
        common::closeLogFile();
        common::disableConsoleLog();
        EXPECT_EQ(console.out(), "");
        EXPECT_EQ(console.err(), "");
        EXPECT_TRUE(listener.received().empty());
        // The calls above have already settled that this process has no logger, so asking now
        // still gives null.
        EXPECT_EQ(common::globalLogger(), nullptr);
        std::ifstream file(tempPath("none"));
        EXPECT_FALSE(file.is_open());
    });
}

TEST(NoLogger, LocatedFormsDoNotFormatPrintfFormsDo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    inFreshProcess([] {
        // Reaching the end with status 0 is the proof: had either call expanded the format, the
        // process would have ended with status 1.
        common::logLevel0At("f.cpp", "fn", 1, kUnformattable, kUnconvertible);
        common::logLevel1At("f.cpp", "fn", 1, kUnformattable, kUnconvertible);
    });
    // These calls are expected to end the process themselves, so they use EXPECT_EXIT directly
    // with status 1 instead of inFreshProcess, which demands status 0.
    EXPECT_EXIT(common::logLevel2f(kUnformattable, kUnconvertible), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EXIT(common::logLevel3f(kUnformattable, kUnconvertible), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EXIT(common::logLevel4f(kUnformattable, kUnconvertible), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EXIT(common::logLevel5f(kUnformattable, kUnconvertible), ::testing::ExitedWithCode(1),
                "");
}

TEST(InstalledLogger, InstalledFirstItReceivesEveryCall) {
    inFreshProcess([] {
        auto logger = std::make_shared<Logger>(false);
        // Installation must come before any log call in this process, otherwise it is refused.
        ASSERT_TRUE(common::installLogger(logger));
        EXPECT_EQ(common::globalLogger(), logger);
        // The first installation stays.
        EXPECT_FALSE(common::installLogger(std::make_shared<Logger>(false)));
        EXPECT_EQ(common::globalLogger(), logger);

        RecordingListener listener;
        common::addLogListener(&listener);
        // The location prefix keeps the file name without its directory, for either kind of slash,
        // and without its last extension: file.tar.gz becomes file.tar. A leading dot is no
        // extension, so .hidden stays whole, and an empty path gives an empty name.
        common::logLevel1At("C:\\src\\net\\TcpSocket.cpp", "connect", 42, "code %d", 7);
        common::logLevel1At("/a/b/file.tar.gz", "f", 1, "x");
        common::logLevel1At(".hidden", "g", 2, "y");
        common::logLevel1At("", "h", 3, "z");
        common::logLevel0At("zero.cpp", "f", 1, "never");
        common::logLevel2("two");
        common::logLevel3f("three %s", "f");
        common::logLevel4("four");
        common::logLevel5f("five %d", 5);
        common::logMessage(7, "seven");
        common::logMessage(0, "zero");
        // Eleven calls give nine entries: both level 0 messages, one from logLevel0At and one from
        // logMessage, are dropped. The listener sees the plain text without colours or level
        // names.
        EXPECT_EQ(listener.received(), (std::vector<Received>{
                                           {1, "[TcpSocket:connect:42:] code 7"},
                                           {1, "[file.tar:f:1:] x"},
                                           {1, "[.hidden:g:2:] y"},
                                           {1, "[:h:3:] z"},
                                           {2, "two"},
                                           {3, "three f"},
                                           {4, "four"},
                                           {5, "five 5"},
                                           {7, "seven"},
                                       }));
        common::removeLogListener(&listener);
        common::logLevel2("after removal");
        EXPECT_EQ(listener.received().size(), 9u);

        // Console and file through the management calls.
        const std::string path = tempPath("installed");
        {
            ConsoleCapture console;
            // The console takes level 3 and up, the file level 4 and up. So "warned" appears on
            // the console only, while "failed 4" goes to both.
            common::setConsoleLevel(3);
            common::openLogFile(4, path);
            common::logLevel3("warned");
            common::logLevel4f("failed %d", 4);
            common::logLevel5("the fatal report");
            common::disableConsoleLog();
            common::logLevel4("file only");
            EXPECT_EQ(console.out(), "\x1b[33mWARNING: warned\x1b[0m\n");
            // The level 5 text goes to the file but must not be repeated on the error stream. The
            // next check compares only the start of that stream, so whatever follows the level 4
            // line is left open.
            EXPECT_EQ(console.err().find("the fatal report"), std::string::npos);
            EXPECT_EQ(console.err().rfind("\x1b[31mFAILURE: failed 4\x1b[0m\n", 0), 0u);
        }
        common::closeLogFile();
        common::logLevel5("after close");
        const std::vector<std::string> lines = readLines(path);
        // Three lines: the level 3 warning was below the file's level, and the message logged
        // after closeLogFile came too late. ASSERT stops the test here before a shorter vector is
        // indexed.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("[error ] failed 4"), std::string::npos);
        EXPECT_NE(lines[1].find("[fatal ] the fatal report"), std::string::npos);
        EXPECT_NE(lines[2].find("[error ] file only"), std::string::npos);
        std::remove(path.c_str());
    });
}

TEST(InstalledLogger, WorkerThreadNamesReachTheFileLines) {
    inFreshProcess([] {
        auto logger = std::make_shared<Logger>(false);
        // The logger has to be in place before the worker is created, because registering a thread
        // name also settles which logger the process uses.
        ASSERT_TRUE(common::installLogger(logger));
        const std::string path = tempPath("names");
        common::openLogFile(1, path);
        {
            std::atomic<bool> logged{false};
            common::WorkerThread worker(
                [&logged] {
                    common::logLevel2("from the worker");
                    // Set only after the log call has returned, so the worker's line is in the
                    // file before the main thread logs its own. The order of the two lines checked
                    // below depends on this.
                    logged.store(true);
                    return false;
                },
                "sv-test-worker");
            worker.start();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!logged.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            worker.stop();
        }
        common::logLevel2("from the main thread");
        common::closeLogFile();
        const std::vector<std::string> lines = readLines(path);
        ASSERT_EQ(lines.size(), 2u);
        // The thread column is 15 characters wide and followed by a space. The name has 14
        // characters, so one space of padding and the separator give the two spaces here.
        EXPECT_EQ(lines[0], "sv-test-worker  [info  ] from the worker");
        std::string id = std::to_string(platform::currentThreadId());
        // The main thread has no registered name, so its id stands in the column, padded in the
        // same way as a name.
        id.resize(15, ' ');
        EXPECT_EQ(lines[1], id + " [info  ] from the main thread");
        std::remove(path.c_str());
    });
}

TEST(InstalledLogger, InstallationAfterALogCallInstallsNothing) {
    inFreshProcess([] {
        // This call finds no logger and thereby fixes that answer for the rest of the process.
        common::logLevel3("early");
        auto logger = std::make_shared<Logger>(false);
        RecordingListener listener;
        logger->addListener(&listener);
        EXPECT_FALSE(common::installLogger(logger));
        EXPECT_EQ(common::globalLogger(), nullptr);
        common::logLevel3("late");
        // The listener is attached to the refused logger itself, so an empty list shows that the
        // later log call did not reach that logger either.
        EXPECT_TRUE(listener.received().empty());
    });
}

TEST(InstalledLogger, InstallationAfterAThreadNameRegistrationInstallsNothing) {
    inFreshProcess([] {
        common::registerThreadName(platform::currentThreadId(), "early-name");
        EXPECT_FALSE(common::installLogger(std::make_shared<Logger>(false)));
    });
    // An empty name is not registered, so it leaves the installation open.
    inFreshProcess([] {
        // Runs in a second fresh process, so the registration made in the first one has no effect
        // here.
        common::registerThreadName(platform::currentThreadId(), "");
        EXPECT_TRUE(common::installLogger(std::make_shared<Logger>(false)));
    });
}

// Releases the installer's reference from inside a log call.
class ReleasingListener : public Logger::Listener {
public:
    // The holder is kept by reference, so resetting it releases the test's own shared_ptr and not
    // a copy. The weak pointer observes the logger without keeping it alive.
    ReleasingListener(std::shared_ptr<Logger>& holder, std::weak_ptr<Logger> watch)
        : holder_(holder), watch_(std::move(watch)) {}
    void onLog(int, const std::string&) override {
        ++calls;
        // Drops the last reference outside the log call while the logger is still delivering this
        // message. The call in progress must hold a reference of its own, or the logger would be
        // destroyed beneath its own listener loop.
        holder_.reset();
        aliveInsideTheCall = !watch_.expired();
    }
    int calls = 0;
    bool aliveInsideTheCall = false;

private:
    std::shared_ptr<Logger>& holder_;
    std::weak_ptr<Logger> watch_;
};

TEST(InstalledLogger, LastOwnerReleaseEndsLoggingAfterTheCallsInProgress) {
    inFreshProcess([] {
        auto holder = std::make_shared<Logger>(false);
        const std::weak_ptr<Logger> watch = holder;
        ASSERT_TRUE(common::installLogger(holder));
        ReleasingListener listener(holder, watch);
        common::addLogListener(&listener);
        common::logLevel2("release now");
        EXPECT_EQ(listener.calls, 1);
        EXPECT_TRUE(listener.aliveInsideTheCall);
        // Once the log call has returned, its temporary reference is gone as well. The logger can
        // expire only because the process-wide access does not own it.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(common::globalLogger(), nullptr);
        common::logLevel2("nobody hears this");
        // Management calls must also cope with a logger that has been installed and has since gone
        // away.
        common::setConsoleLevel(1);
        EXPECT_EQ(listener.calls, 1);
    });
}

class LoggingListener : public Logger::Listener {
public:
    // Logs again from inside a listener call. Without protection against re-entry, each echo would
    // call this listener again and the recursion would not end.
    void onLog(int, const std::string& message) override {
        ++calls;
        common::logLevel3f("echo %s", message.c_str());
    }
    // Atomic because the listener is called from the main thread and from a second one.
    std::atomic<int> calls{0};
};

TEST(InstalledLogger, ListenerThatLogsThroughTheLogCalls) {
    inFreshProcess([] {
        auto logger = std::make_shared<Logger>(false);
        ASSERT_TRUE(common::installLogger(logger));
        const std::string path = tempPath("echo");
        common::openLogFile(1, path);
        LoggingListener listener;
        common::addLogListener(&listener);
        ConsoleCapture console;
        common::setConsoleLevel(1);
        // Gives two console lines, the message and then its echo, but only one listener call,
        // because the echo is not delivered back to the listener that is logging it.
        common::logLevel2("hi");
        // Another thread logging after the listener returned reaches it again.
        std::thread other([] { common::logLevel2("from another thread"); });
        other.join();
        // One call for each original message. A count of 1 would mean that the block on re-entry
        // had outlived the first delivery, a higher one that echoes were being delivered.
        EXPECT_EQ(listener.calls.load(), 2);
        // Each message is written before the listener's echo of it. Level 2 lines are plain, while
        // the level 3 echoes carry the colour and the WARNING prefix.
        EXPECT_EQ(console.out(),
                  "hi\n\x1b[33mWARNING: echo hi\x1b[0m\nfrom another thread\n"
                  "\x1b[33mWARNING: echo from another thread\x1b[0m\n");
        common::closeLogFile();
        // Two messages and two echoes: holding echoes back from the listener must not keep them
        // out of the file.
        EXPECT_EQ(readLines(path).size(), 4u);
        std::remove(path.c_str());
    });
}

}  // namespace
