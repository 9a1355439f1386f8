/*
 * Sends a message to the console, the file and the listeners in turn. write compares the level
 * with the atomic thresholds before it takes a sink's lock, so a console or file that is switched
 * off costs no locking. File lines come from formatFileLine, which adds the calling thread's name
 * and the level's tag and enciphers the finished line if the logger was built to.
 */
#include "common/Logger.h"

#include <algorithm>
#include <iostream>

#include "common/Assert.h"
#include "common/TextFormat.h"
#include "common/TextUtils.h"
#include "platform/Threads.h"

namespace common {

namespace {

std::string fileTag(int level) {
    switch (level) {
        case 1:
            return SV_TEXT_N(8, "[trace ]").str();
        case 2:
            return SV_TEXT_N(8, "[info  ]").str();
        case 3:
            return SV_TEXT_N(8, "[warn  ]").str();
        case 4:
            return SV_TEXT_N(8, "[error ]").str();
        default:
            return SV_TEXT_N(8, "[fatal ]").str();
    }
}

// Clears the listener mark however the listeners return.
class ListenerMark {
public:
    explicit ListenerMark(std::atomic<bool>& mark) : mark_(mark) { mark_.store(true); }
    ~ListenerMark() { mark_.store(false); }
    ListenerMark(const ListenerMark&) = delete;
    ListenerMark& operator=(const ListenerMark&) = delete;

private:
    std::atomic<bool>& mark_;
};

}  // namespace

// The key is checked only if lines are to be enciphered; a logger that writes clear lines takes an
// empty or overlong key.
Logger::Logger(bool encryptFileLines, CipherKey fileKey)
    : encryptFileLines_(encryptFileLines), fileKey_(std::move(fileKey)) {
    // A key the cipher cannot take is the host's mistake; say so now rather
    // than on the first file line.
    if (encryptFileLines_ && (fileKey_.empty() || fileKey_.size() > BlowfishCbc::kMaxKeyLength)) {
        Assert::fail("", 0, SV_TEXT_N(32, "log file key needs 1 to 72 bytes").c_str());
    }
}

Logger::~Logger() {
    if (file_.is_open()) {
        file_.close();
    }
}

void Logger::write(int level, const std::string& message) {
    if (level < 1) {
        return;
    }
    // With a threshold of 3, level 2 is skipped and level 3 printed. A level above 5 passes
    // neither this test nor the file's, yet still goes to the listeners.
    if (level <= 5 && consoleLevel_.load() <= level) {
        ScopedLock lock(consoleLock_);
        std::ostream& out = level <= 3 ? std::cout : std::cerr;
        switch (level) {
            case 3:
                out << SV_TEXT_N(14, "\x1b[33mWARNING: ").c_str() << message
                    << SV_TEXT_N(4, "\x1b[0m").c_str();
                break;
            case 4:
                out << SV_TEXT_N(14, "\x1b[31mFAILURE: ").c_str() << message
                    << SV_TEXT_N(4, "\x1b[0m").c_str();
                break;
            case 5:
                out << SV_TEXT_N(72,
                                 "SVApi: a fatal error ends the process now; its report is in the "
                                 "log file")
                           .c_str();
                break;
            default:
                out << message;
                break;
        }
        out << '\n' << std::flush;
    }
    if (level <= 5 && fileLevel_.load() <= level) {
        ScopedLock lock(fileLock_);
        const std::string line = formatFileLine(fileTag(level), message);
        file_ << line << '\n' << std::flush;
    }
    // Tested before the lock is taken: a listener that logs would otherwise wait on the mutex its
    // own thread already holds.
    if (inListenerCallback_.load()) {
        return;
    }
    ScopedLock lock(listenerLock_);
    // Declared after the lock and so destroyed before it: the mark is cleared while the lock is
    // still held, and cannot wipe out the mark of the next thread to enter.
    ListenerMark mark(inListenerCallback_);
    for (Listener* listener : listeners_) {
        listener->onLog(level, message);
    }
}

std::string Logger::formatFileLine(const std::string& tag, const std::string& message) {
    const std::uint32_t id = platform::currentThreadId();
    std::string threadText;
    {
        ScopedLock lock(threadNameLock_);
        const auto found = threadNames_.find(id);
        threadText = found != threadNames_.end() ? found->second : std::to_string(id);
    }
    // The name is padded to 15 characters but not cut, so for names up to that length the message
    // starts 15 + 1 + 8 + 1 = 25 characters into the clear line.
    std::string line = formatText(SV_TEXT_N(5, "%-15s"), threadText.c_str());
    const auto separator = SV_TEXT_N(1, " ");
    line += separator.c_str();
    line += tag;
    line += separator.c_str();
    line += message;
    if (encryptFileLines_) {
        line = encryptText(line, fileKey_);
    }
    return line;
}

void Logger::setConsoleLevel(int level) { consoleLevel_.store(level); }

void Logger::openFile(int level, const std::string& path) {
    ScopedLock lock(fileLock_);
    // On POSIX systems every open file is shared with other processes for
    // reading and writing.
    std::ofstream fresh(path, std::ios::out | std::ios::trunc | std::ios::binary);
    file_ = std::move(fresh);  // closes the previous stream
    fileLevel_.store(level);
}

void Logger::closeFile() {
    ScopedLock lock(fileLock_);
    fileLevel_.store(kOff);
    file_.close();
}

void Logger::addListener(Listener* listener) {
    ScopedLock lock(listenerLock_);
    // Duplicates are kept: a listener added twice is called twice per message.
    listeners_.push_back(listener);
}

void Logger::removeListener(Listener* listener) {
    // Waits for a listener round in progress on another thread, so once this returns a listener
    // registered once is no longer being called.
    ScopedLock lock(listenerLock_);
    const auto found = std::find(listeners_.begin(), listeners_.end(), listener);
    if (found != listeners_.end()) {
        listeners_.erase(found);
    }
}

void Logger::setThreadName(std::uint32_t threadId, const std::string& name) {
    ScopedLock lock(threadNameLock_);
    threadNames_[threadId] = name;
}

}  // namespace common
