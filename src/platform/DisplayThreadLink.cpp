#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/DisplayWindow.h"

namespace platform {

namespace {

// The links that want the keyboard, in the order they asked; the last holds it.
std::mutex wantingLock;
std::vector<WindowThreadLink*>& wanting() {  // guarded by wantingLock
    static auto* links = new std::vector<WindowThreadLink*>();  // lives until exit
    return *links;
}
std::atomic<WindowThreadLink*> holder{nullptr};

}  // namespace

WindowThreadLink::~WindowThreadLink() {
    holdKeyboard(false);
    detach();
}

void WindowThreadLink::holdKeyboard(bool hold) {
    std::lock_guard<std::mutex> guard(wantingLock);
    wantsKeyboard_.store(hold);
    auto& links = wanting();
    links.erase(std::remove(links.begin(), links.end(), this), links.end());
    if (hold) {
        links.push_back(this);
    }
    holder.store(links.empty() ? nullptr : links.back());
}

WindowThreadLink* WindowThreadLink::keyboardHolder() noexcept { return holder.load(); }

void WindowThreadLink::sever() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    severed_ = true;
    severedFlag_.store(true);
    if (connection_ >= 0) {
        // Acts on the socket itself, which the thread's descriptor shares;
        // the duplicate is ours, so its number cannot have gone to another
        // file meanwhile.
        ::shutdown(connection_, SHUT_RDWR);
    }
}

void WindowThreadLink::attach(int connection) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_ >= 0) {
        ::close(connection_);
    }
    connection_ = connection >= 0 ? ::fcntl(connection, F_DUPFD_CLOEXEC, 0) : -1;
    if (severed_ && connection_ >= 0) {
        ::shutdown(connection_, SHUT_RDWR);
    }
}

void WindowThreadLink::detach() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_ >= 0) {
        ::close(connection_);
        connection_ = -1;
    }
}

}  // namespace platform
