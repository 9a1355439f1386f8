// The logger: the one channel for diagnostic text, with three sinks.
//
//   console    levels consoleLevel..5; 1-3 to standard output, 4 and 5 to
//              standard error (3 and 4 framed by a prefix and a suffix, 5 only
//              as a fixed notice, never the message itself)
//   file       levels fileLevel..5, one line per message naming the thread that
//              logged it, enciphered (one line of hexadecimal digits) when the
//              logger was built to encipher
//   listeners  every message of level 1 or more, in registration order
//
// A level of 6 or more switches the console or the file off (the initial state
// of both); level 0 and below reaches nothing.
//
// Nothing in the libraries builds or installs a Logger: a host that wants the
// libraries' diagnostics builds one, installs it with installLogger (Log.h)
// before anything logs, and keeps it alive.
//
// Locks: each sink has its own lock, held only while that sink writes; the only
// nesting is the file lock, then the thread-name lock. The listener lock is
// held while listeners run, so a listener must not add or remove listeners. A
// listener may log: its message reaches console and file, never the listeners
// again (while any thread is inside the listeners, the listeners are skipped).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/LogCipher.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"

namespace common {

class Logger {
public:
    // Implemented by the host; the logger neither owns nor deletes listeners.
    class Listener {
    public:
        virtual void onLog(int level, const std::string& message) = 0;

    protected:
        ~Listener() = default;
    };

    static constexpr int kOff = 6;

    // fileKey enciphers the file lines when encryptFileLines is set; it must
    // have 1 to 72 bytes. The default is the built-in log-file key.
    explicit Logger(bool encryptFileLines, CipherKey fileKey = logCipherKey());
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write(int level, const std::string& message);

    // The file line of `message` for the calling thread, with the level's tag;
    // enciphered when the logger enciphers.
    std::string formatFileLine(const std::string& tag, const std::string& message);

    void setConsoleLevel(int level);
    // Opens (truncating) `path` for the file sink and sets the file level. A
    // path that cannot be opened is not reported: the lines are then lost.
    void openFile(int level, const std::string& path);
    void closeFile();
    void addListener(Listener* listener);
    // Removes the first registration of `listener`, if any.
    void removeListener(Listener* listener);
    void setThreadName(std::uint32_t threadId, const std::string& name);

private:
    std::atomic<std::int32_t> consoleLevel_{kOff};
    std::atomic<std::int32_t> fileLevel_{kOff};
    const bool encryptFileLines_;
    const CipherKey fileKey_;
    std::vector<Listener*> listeners_ SV_GUARDED_BY(listenerLock_);
    std::ofstream file_ SV_GUARDED_BY(fileLock_);
    std::map<std::uint32_t, std::string> threadNames_ SV_GUARDED_BY(threadNameLock_);
    std::atomic<bool> inListenerCallback_{false};
    // Guards the writes to the standard streams.
    OwnerTrackingMutex consoleLock_;
    OwnerTrackingMutex fileLock_ SV_ACQUIRED_BEFORE(threadNameLock_);
    OwnerTrackingMutex listenerLock_;
    OwnerTrackingMutex threadNameLock_;
};

}  // namespace common
