// Inside the platform layer only: what the event calls remember about a
// socket beyond what the system keeps (Winsock records network events once
// and re-enables some of them after particular calls; the socket calls tell
// the registry about those calls).
#pragma once

#include <mutex>

#include "platform/Sockets.h"

namespace platform {

struct EventObject;

namespace registry {

enum class ConnectStage { None, Pending, Established };

struct SocketState {
    ConnectStage stage = ConnectStage::None;
    bool closeReported = false;
    bool writeArmed = false;
    int storedError = 0;              // an error taken by an enumeration, still to report
    EventObject* selected = nullptr;  // the event of the current selection
};

// Guards every SocketState and the selection fields of every event object.
std::mutex& lock() noexcept;

// The state of a socket, created on first use; null when memory runs out.
SocketState* find(SOCKET s);
SocketState* findOrCreate(SOCKET s);

// The socket calls report here (each takes the lock itself).
void onConnected(SOCKET s) noexcept;
void onConnectPending(SOCKET s) noexcept;
void onWouldBlockSend(SOCKET s) noexcept;
void onClosed(SOCKET s) noexcept;
// An error taken by an enumeration and not yet reported by recv or send: it is
// returned once (and then forgotten), 0 when there is none.
int takeStoredError(SOCKET s) noexcept;

}  // namespace registry
}  // namespace platform
