#include "platform/SocketRegistry.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "platform/SocketEventObject.h"

namespace platform {
namespace registry {

namespace {

// Never destroyed: exit() may be called on one of the library's threads (a
// listener may end the process) while the session's reader threads still look
// up their sockets here, so the clean-up at exit must not free the table.
std::unordered_map<SOCKET, SocketState>& table() {
    static auto* states = new std::unordered_map<SOCKET, SocketState>;
    return *states;
}

// Most sockets never get a state; the calls on them skip the lock.
std::atomic<std::size_t> population{0};

}  // namespace

std::mutex& lock() noexcept {
    static std::mutex registryLock;
    return registryLock;
}

SocketState* find(SOCKET s) {
    auto& states = table();
    const auto it = states.find(s);
    return it == states.end() ? nullptr : &it->second;
}

SocketState* findOrCreate(SOCKET s) {
    try {
        auto& states = table();
        const auto result = states.try_emplace(s);
        population.store(states.size());
        return &result.first->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void onConnected(SOCKET s) noexcept {
    if (population.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock());
    if (SocketState* state = find(s)) {
        state->stage = ConnectStage::Established;
        state->writeArmed = true;
    }
}

void onConnectPending(SOCKET s) noexcept {
    std::lock_guard<std::mutex> guard(lock());
    if (SocketState* state = findOrCreate(s)) {
        state->stage = ConnectStage::Pending;
    }
}

void onWouldBlockSend(SOCKET s) noexcept {
    if (population.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock());
    if (SocketState* state = find(s)) {
        state->writeArmed = true;
    }
}

void onClosed(SOCKET s) noexcept {
    if (population.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock());
    auto& states = table();
    const auto it = states.find(s);
    if (it == states.end()) {
        return;
    }
    if (it->second.selected != nullptr) {
        it->second.selected->socket = INVALID_SOCKET;
        it->second.selected->mask = 0;
    }
    states.erase(it);
    population.store(states.size());
}

int takeStoredError(SOCKET s) noexcept {
    if (population.load() == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(lock());
    SocketState* state = find(s);
    if (state == nullptr) {
        return 0;
    }
    const int error = state->storedError;
    state->storedError = 0;
    return error;
}

}  // namespace registry
}  // namespace platform
