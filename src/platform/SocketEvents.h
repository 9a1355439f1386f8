// The Winsock event calls, on poll and an event descriptor.
//
// Contract, call by call:
//
// WSACreateEvent: a new manual-reset event, not signalled; WSA_INVALID_EVENT
//   (with the last error set) when the system has no descriptor left.
// WSASetEvent / WSAResetEvent: signal the event / take the signal away. A set
//   event stays signalled, for every later wait, until it is reset. Any
//   thread may set an event another thread waits on. False on a null event.
// WSACloseEvent: frees the event; nobody may wait on it any more.
// WSAEventSelect(socket, event, mask): from now on network events of the
//   socket in the mask (FD_READ, FD_WRITE, FD_ACCEPT, FD_CONNECT, FD_CLOSE)
//   are recorded for the event; the event counts as signalled while one is
//   recorded and not yet taken by WSAEnumNetworkEvents. A socket has one
//   selection at a time and an event serves one socket; a new selection
//   replaces the old one, a null event with mask 0 cancels it (an accepted
//   socket starts without one). Unlike Winsock, the call leaves the blocking
//   mode of the socket alone.
// What is recorded, and when:
//   FD_ACCEPT  while a listening socket has a connection waiting;
//   FD_READ    while a connected socket has bytes to read;
//   FD_CLOSE   once, when the peer has closed its side and every byte has
//              been read (error code 0), or when the connection was reset or
//              lost (the error code says why; recv and send then report that
//              error too);
//   FD_WRITE   once after the selection (or after a connect under way has
//              succeeded) while the socket can send, and again each time a
//              send that failed with WSAEWOULDBLOCK can go on;
//   FD_CONNECT once when a connect under way has ended, with 0 or the error.
// WSAWaitForMultipleEvents(count, events, waitAll, timeout, alertable): waits
//   until one of the events is signalled and returns WSA_WAIT_EVENT_0 plus the
//   lowest index that is; WSA_WAIT_TIMEOUT when the time in milliseconds has
//   passed (WSA_INFINITE: no limit); WSA_WAIT_FAILED (last error set) for a
//   count of 0 or above WSA_MAXIMUM_WAIT_EVENTS, a null event, or waitAll.
//   The wait resets nothing.
// WSAEnumNetworkEvents(socket, event, result): takes the socket's recorded
//   network events (bits and per-event error codes) and resets the event when
//   it is not null; SOCKET_ERROR when the socket is no socket.
#pragma once

#include <cstdint>

#include "platform/Sockets.h"

namespace platform {

struct EventObject;
using WSAEVENT = EventObject*;

inline constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;
inline constexpr std::uint32_t WSA_INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WSA_WAIT_EVENT_0 = 0;
inline constexpr std::uint32_t WSA_WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WSA_WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr std::uint32_t WSA_MAXIMUM_WAIT_EVENTS = 64;

inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

inline constexpr long FD_READ = 1L << FD_READ_BIT;
inline constexpr long FD_WRITE = 1L << FD_WRITE_BIT;
inline constexpr long FD_OOB = 1L << FD_OOB_BIT;
inline constexpr long FD_ACCEPT = 1L << FD_ACCEPT_BIT;
inline constexpr long FD_CONNECT = 1L << FD_CONNECT_BIT;
inline constexpr long FD_CLOSE = 1L << FD_CLOSE_BIT;

struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

WSAEVENT WSACreateEvent() noexcept;
bool WSACloseEvent(WSAEVENT event) noexcept;
bool WSASetEvent(WSAEVENT event) noexcept;
bool WSAResetEvent(WSAEVENT event) noexcept;
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) noexcept;
std::uint32_t WSAWaitForMultipleEvents(std::uint32_t count, const WSAEVENT* events, bool waitAll,
                                       std::uint32_t timeoutMilliseconds, bool alertable) noexcept;
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* result) noexcept;

}  // namespace platform
