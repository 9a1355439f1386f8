// The sinks of a Logger object, driven directly (not installed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoggerTestSupport.h"
#include "common/LogCipher.h"
#include "common/Logger.h"
#include "platform/Threads.h"

namespace {

using common::Logger;
using namespace loggertest;  // the suite's helpers (LoggerTestSupport.h)

// What the console shows for a level 5 message in place of the message itself.
const char kNotice[] = "SVApi: a fatal error ends the process now; its report is in the log file";

// The call must be qualified: inside this namespace the one-argument function hides the helper of
// the same name that the using directive brings in.
std::string tempPath(const std::string& name) { return loggertest::tempPath("svapi_logger_", name); }

// Builds the thread column of a file line: "sv-tester" gets six spaces to reach 15 characters, and
// a longer name is kept whole, not cut.
std::string padded(const std::string& thread) {
    return thread.size() >= 15 ? thread : thread + std::string(15 - thread.size(), ' ');
}

// Gives the id of whichever thread calls it, so a test that expects another thread's id must call
// it on that thread.
std::string myId() { return std::to_string(platform::currentThreadId()); }

// Removes the test's log file once the test body has ended, when the loggers local to that body
// are already destroyed and no longer hold it.
class FileFixture : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path_.c_str()); }
    // Remembers the last path handed out, and TearDown removes only that one, so a test should ask
    // for a single name and reuse it.
    std::string path(const std::string& name) {
        path_ = tempPath(name);
        return path_;
    }
    std::string path_;
};

TEST(LoggerConsole, StreamsAndFramesByLevel) {
    struct Case {
        int consoleLevel;
        int level;
        std::string out;
        std::string err;
    };
    const std::string warn = "\x1b[33mWARNING: msg\x1b[0m\n";
    const std::string fail = "\x1b[31mFAILURE: msg\x1b[0m\n";
    const std::string notice = std::string(kNotice) + "\n";
    // A message is shown when its level is at least the console level, but only for levels 1 to 5.
    // Levels 1 and 2 are bare on standard output, 3 is framed there in yellow, 4 goes to standard
    // error in red, and 5 puts the notice there. Level 0 stays silent even with the console level
    // at -3, and so does level 7 at console level 7.
    const Case cases[] = {
        {3, 0, "", ""},      {3, 1, "", ""},      {3, 2, "", ""},      {3, 3, warn, ""},
        {3, 4, "", fail},    {3, 5, "", notice},  {3, 6, "", ""},      {3, 7, "", ""},
        {1, 1, "msg\n", ""}, {1, 2, "msg\n", ""}, {0, 1, "msg\n", ""}, {5, 4, "", ""},
        {5, 5, "", notice},  {6, 5, "", ""},      {7, 7, "", ""},      {-3, 0, "", ""},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so no console level carries over from the one before.
        Logger logger(false);
        logger.setConsoleLevel(c.consoleLevel);
        ConsoleCapture console;
        logger.write(c.level, "msg");
        EXPECT_EQ(console.out(), c.out) << "console " << c.consoleLevel << " level " << c.level;
        EXPECT_EQ(console.err(), c.err) << "console " << c.consoleLevel << " level " << c.level;
    }
}

TEST(LoggerConsole, OffAfterConstruction) {
    Logger logger(false);
    ConsoleCapture console;
    // No console level is set, and even level 5 must then leave out its notice.
    for (int level = 0; level <= 7; ++level) {
        logger.write(level, "quiet");
    }
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
}

TEST_F(FileFixture, LinesByLevelNameTheThread) {
    const std::string file = path("levels");
    Logger logger(false);
    logger.openFile(1, file);
    // Levels 0, 6 and 7 leave no line although the file level is 1, so five of the eight messages
    // are expected. The file is read while the logger still has it open, which means a line must
    // have reached it by the time write returns.
    for (int level = 0; level <= 7; ++level) {
        logger.write(level, "m" + std::to_string(level));
    }
    const std::string me = padded(myId());
    EXPECT_EQ(readLines(file), (std::vector<std::string>{me + " [trace ] m1", me + " [info  ] m2",
                                                         me + " [warn  ] m3", me + " [error ] m4",
                                                         me + " [fatal ] m5"}));

    // A registered name replaces the id; a second registration replaces the name.
    logger.openFile(4, file);
    logger.setThreadName(platform::currentThreadId(), "sv-tester");
    logger.write(3, "below the file level");
    logger.write(4, "named");
    logger.setThreadName(platform::currentThreadId(), "a-thread-name-over-15");
    logger.write(5, "renamed");
    std::string otherId;
    std::thread other([&] {
        otherId = myId();
        logger.write(4, "from another thread");
    });
    // The join must come before the comparison: it makes both otherId and the other thread's line
    // complete. That thread has no registered name, so its id appears, which shows that names
    // belong to single threads.
    other.join();
    EXPECT_EQ(readLines(file),
              (std::vector<std::string>{"sv-tester       [error ] named",
                                        "a-thread-name-over-15 [fatal ] renamed",
                                        padded(otherId) + " [error ] from another thread"}));
}

TEST_F(FileFixture, UnopenablePathDropsLinesSilently) {
    Logger logger(false);
    // The folder does not exist, so the open fails; the writes that follow must simply return.
    logger.openFile(1, "/nonexistent-svapi-dir/sub/x.log");
    logger.write(4, "lost");
    logger.write(7, "listeners only");

    const std::string file = path("reopen");
    // An earlier failed open must not stop a later one from working. The level passed here applies
    // at once, so level 1 is left out and level 2 is kept.
    logger.openFile(2, file);
    logger.write(1, "below");
    logger.write(2, "kept");
    EXPECT_EQ(readLines(file).size(), 1u);

    logger.closeFile();
    // Even the highest level that files accept is dropped after closing, and the line already
    // written stays.
    logger.write(5, "after close");
    EXPECT_EQ(readLines(file).size(), 1u);

    // Opening again truncates.
    logger.openFile(1, file);
    EXPECT_TRUE(readLines(file).empty());
    logger.write(1, "fresh");
    ASSERT_EQ(readLines(file).size(), 1u);
    EXPECT_NE(readLines(file)[0].find("fresh"), std::string::npos);
}

TEST_F(FileFixture, EncipheredLinesAreHexOfTheClearLine) {
    const std::string file = path("cipher");
    {
        // The inner scope destroys the logger, and with it the open file, before the lines are
        // read.
        Logger logger(true);
        logger.openFile(1, file);
        logger.setThreadName(platform::currentThreadId(), "sv-cipher");
        logger.write(3, "the secret message");
        // An empty message still makes a line: the thread column, the tag and the space after it.
        logger.write(1, "");
        logger.write(7, "not in the file");
    }
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    const std::string clear0 = "sv-cipher       [warn  ] the secret message";
    const std::string clear1 = "sv-cipher       [trace ] ";
    // The clear line has 43 characters, which need (43 + 7) / 8 = 6 blocks, so the line holds 13 +
    // 48 = 61 bytes, or 122 digits.
    EXPECT_EQ(lines[0].size(), 2 * (13 + 8 * ((clear0.size() + 7) / 8)));
    EXPECT_EQ(lines[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    EXPECT_EQ(common::decryptText(lines[0], common::logCipherKey()),
              std::optional<std::string>(clear0));
    EXPECT_EQ(common::decryptText(lines[1], common::logCipherKey()),
              std::optional<std::string>(clear1));
}

TEST_F(FileFixture, FileKeyIsASettingOfTheLogger) {
    const std::string file = path("key");
    const common::CipherKey hostKey = {'h', 'o', 's', 't', '-', 'k', 'e', 'y'};
    {
        Logger logger(true, hostKey);
        logger.openFile(1, file);
        logger.write(2, "keyed by the host");
    }
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u);
    const auto clear = common::decryptText(lines[0], hostKey);
    ASSERT_TRUE(clear.has_value());
    EXPECT_NE(clear->find("keyed by the host"), std::string::npos);
    // The built-in key must fail here, which shows that the host's key replaced it and was not
    // merely accepted.
    EXPECT_EQ(common::decryptText(lines[0], common::logCipherKey()), std::nullopt);

    // Without encipherment the key is not used, and not checked.
    Logger plain(false, common::CipherKey{});
    EXPECT_EQ(plain.formatFileLine("[tag   ]", "x"), padded(myId()) + " [tag   ] x");
}

TEST(LoggerListeners, EveryLevelFromOneInOrderAndDuplicates) {
    Logger logger(false);
    RecordingListener first;
    RecordingListener second;
    // The list becomes first, second, first. Each registration counts by itself, so first hears
    // every message twice.
    logger.addListener(&first);
    logger.addListener(&second);
    logger.addListener(&first);
    logger.setConsoleLevel(1);
    {
        ConsoleCapture console;
        // Level 7 passes the console although its level is 1, yet it reaches the listeners.
        logger.write(7, "seven");  // listeners alone
        logger.write(0, "zero");   // nothing anywhere
        logger.write(-1, "below");
        EXPECT_EQ(console.out(), "");
        EXPECT_EQ(console.err(), "");
    }
    logger.write(6, "six");
    const std::vector<Received> twice = {{7, "seven"}, {7, "seven"}, {6, "six"}, {6, "six"}};
    EXPECT_EQ(first.received(), twice);
    EXPECT_EQ(second.received(), (std::vector<Received>{{7, "seven"}, {6, "six"}}));

    // Removes one of the two registrations, so first still hears the last message once: 4 + 1 = 5
    // received. Removing a listener that was never added changes nothing.
    logger.removeListener(&first);
    logger.removeListener(&second);
    RecordingListener never;
    logger.removeListener(&never);
    // Keeps the level 2 message off the console; listeners do not depend on that level.
    logger.setConsoleLevel(6);
    logger.write(2, "once");
    EXPECT_EQ(first.received().size(), 5u);
    EXPECT_EQ(first.received().back(), (Received{2, "once"}));
    EXPECT_EQ(second.received().size(), 2u);
}

// A listener that logs: its message reaches console and file on this thread,
// never the listeners again.
class EchoingListener : public Logger::Listener {
public:
    explicit EchoingListener(Logger& logger) : logger_(logger) {}
    void onLog(int level, const std::string& message) override {
        // Counted before the nested write, so a second entry caused by that write would show in
        // the number.
        ++calls;
        logger_.write(level, "echo " + message);
    }
    int calls = 0;

private:
    Logger& logger_;
};

TEST_F(FileFixture, ListenerThatLogsReachesConsoleAndFileOnly) {
    const std::string file = path("echo");
    Logger logger(false);
    logger.openFile(1, file);
    logger.setConsoleLevel(1);
    EchoingListener echo(logger);
    logger.addListener(&echo);
    ConsoleCapture console;
    logger.write(2, "hello");
    EXPECT_EQ(echo.calls, 1);
    // The message comes before its echo because the console is written before the listeners are
    // called. The echo is printed by the nested write.
    EXPECT_EQ(console.out(), "hello\necho hello\n");
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("echo hello"), std::string::npos);
    // The mark is cleared afterwards: the next message reaches the listener.
    logger.write(2, "again");
    EXPECT_EQ(echo.calls, 2);
}

// While one thread is inside the listeners, another thread's messages skip them
// and do not wait for the listener lock.
class BlockingListener : public Logger::Listener {
public:
    // The wait gives up the mutex while it lasts, so waitInside, release and seen can take it
    // meanwhile. Its limit of 20 seconds keeps a failed test from hanging for good.
    void onLog(int, const std::string& message) override {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.push_back(message);
        if (message == "block") {
            inside_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        }
    }
    // Returns true once the listener has received "block", at once if that has already happened,
    // and false after 20 seconds without it.
    bool waitInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return inside_; });
    }
    // Sets the flag under the mutex, so the waiting listener cannot miss the change between its
    // check and its sleep. A release that comes early is kept in the flag.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
    std::vector<std::string> seen_;
};

TEST_F(FileFixture, OtherThreadsSkipListenersWhileOneRuns) {
    const std::string file = path("skip");
    Logger logger(false);
    logger.openFile(1, file);
    BlockingListener listener;
    logger.addListener(&listener);
    std::thread blocked([&] { logger.write(3, "block"); });
    // Without this wait the second message could be written before the first thread is inside the
    // listener, and would then be delivered.
    ASSERT_TRUE(listener.waitInside());
    logger.write(3, "meanwhile");  // returns although the listener still runs
    listener.release();
    blocked.join();
    // A skipped message is not kept for later: even after the release the listener has seen only
    // "block".
    EXPECT_EQ(listener.seen(), (std::vector<std::string>{"block"}));
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    // The order in the file is certain, because the first message is written there before its
    // listener is called.
    EXPECT_NE(lines[1].find("meanwhile"), std::string::npos);
}

TEST_F(FileFixture, ConcurrentWritersKeepEveryLineWhole) {
    const std::string file = path("concurrent");
    Logger logger(true);
    logger.openFile(1, file);
    RecordingListener listener;
    logger.addListener(&listener);
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&logger, t] {
            logger.setThreadName(platform::currentThreadId(), "writer-" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) {
                // The level runs through 1 to 5, so every message passes the file level and all
                // 400 lines are expected.
                logger.write(1 + i % 5, "line " + std::to_string(t) + "/" + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        // The checksum makes this a test of wholeness: digits of two lines mixed together would
        // not decrypt.
        const auto clear = common::decryptText(line, common::logCipherKey());
        ASSERT_TRUE(clear.has_value()) << line;
        EXPECT_EQ(clear->rfind("writer-", 0), 0u) << *clear;
    }
    // The exact number depends on timing, because a message that arrives while another thread is
    // in the listeners skips them. At least one must find them free.
    const std::size_t heard = listener.received().size();
    EXPECT_GE(heard, 1u);
    EXPECT_LE(heard, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggerFatal, EncipheringLoggerRejectsAKeyTheCipherCannotTake) {
    // This style starts the test program anew for the child process, so the child does not inherit
    // the state of threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The constructor itself ends the process, before any file is opened or line written. The
    // empty pattern accepts whatever is on standard error; only the exit code counts.
    EXPECT_EXIT(Logger(true, common::CipherKey(73, 1)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Logger(true, common::CipherKey{}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
