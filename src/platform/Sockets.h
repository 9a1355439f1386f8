// The socket half of our stand-in for Winsock, on BSD sockets.
//
// The transports are written against the Winsock calls. This header gives them
// those calls with the meaning they rely on, so that the transport code keeps
// its own logic (retries, states, error classification) and this layer only
// translates. Nothing here includes a system header: the constants are the
// Winsock values, and the few that share a name with a POSIX macro carry the
// prefix WS_.
//
// Contract, call by call:
//
// WSAStartup(version): 0 when the network can be used, else a Winsock error
//   code (returned, not stored as the last error). On this system there is
//   nothing to start; it fails only when a test asked it to through
//   simulateStartupFailure. WSACleanup: always 0.
// WSAGetLastError / WSASetLastError: the calling thread's last error, as the
//   Winsock code. Every call below that fails stores it; a call that succeeds
//   leaves it as it was (as Winsock does). System error numbers are mapped by
//   one table (winsockErrorFromErrno); a number missing from it becomes
//   WSASYSCALLFAILURE.
// socket(af, type, protocol): WS_AF_INET with WS_SOCK_STREAM or WS_SOCK_DGRAM;
//   INVALID_SOCKET on failure. The handle is not inherited by child processes.
// closesocket: closes the handle; the handle must not be used afterwards.
// bind, connect, sendto take a SockAddrIn and its length (at least 16, else
//   WSAEFAULT); getsockname, accept, recvfrom fill one and its length.
// send / sendto: never raise SIGPIPE; a send on a connection the peer has
//   reset or closed fails (WSAECONNRESET, WSAECONNABORTED) instead.
// recv: the count received, 0 when the peer has closed its sending direction
//   (or the receiving direction was shut here), SOCKET_ERROR on failure.
// recvfrom: one datagram. A datagram longer than the buffer fills the buffer,
//   the rest is discarded, and the call fails with WSAEMSGSIZE (the Winsock
//   rule; plain BSD sockets would report success).
// shutdown(how): SD_RECEIVE, SD_SEND, SD_BOTH. Shutting the receiving
//   direction ends a receive blocked in another thread, also on a datagram
//   socket that was never connected (the call then reports WSAENOTCONN, but
//   the receive returns all the same).
// setsockopt / getsockopt: level WS_SOL_SOCKET with WS_SO_BROADCAST,
//   WS_SO_REUSEADDR (and WS_SO_ERROR, WS_SO_ACCEPTCONN for getsockopt), level
//   WS_IPPROTO_TCP with WS_TCP_NODELAY. A set value of 1 to 3 bytes is read as
//   its first byte (zero is off), 4 bytes or more as an int. WS_SO_ERROR
//   reports the pending error as a Winsock code. Other options: WSAENOPROTOOPT.
// ioctlsocket(WS_FIONBIO, value): non-blocking mode on (value not 0) or off.
//   A non-blocking call that would wait fails with WSAEWOULDBLOCK, a
//   non-blocking connect with WSAEWOULDBLOCK while it is under way.
// select: the Winsock form: sets of at most 64 handles, nfds ignored, a null
//   time limit waits without limit. A handle is readable when data, a
//   connection to accept or the end of the stream is there, writable when a
//   send would not block (a non-blocking connect has succeeded), and in the
//   exception set when the socket has an error (a non-blocking connect has
//   failed). Returns the number of handles marked in all sets, 0 on time-out.
// inet_addr: the Winsock rules for dotted text: one to four parts separated by
//   dots, each decimal, octal (leading 0) or hexadecimal (leading 0x or 0X);
//   with fewer than four parts the last one fills the remaining bytes. Nothing
//   else may stand in the text (no spaces, no empty part). The result is in
//   network byte order; WS_INADDR_NONE when the text is not an address.
// inet_ntoa: the dotted decimal text of an address in network byte order, in
//   a buffer of the calling thread that the next call overwrites.
#pragma once

#include <cstdint>

namespace platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Address families, socket types, levels and options (Winsock values).
inline constexpr int WS_AF_INET = 2;
inline constexpr int WS_SOCK_STREAM = 1;
inline constexpr int WS_SOCK_DGRAM = 2;
inline constexpr int WS_SOL_SOCKET = 0xFFFF;
inline constexpr int WS_SO_REUSEADDR = 0x0004;
inline constexpr int WS_SO_BROADCAST = 0x0020;
inline constexpr int WS_SO_ACCEPTCONN = 0x0002;
inline constexpr int WS_SO_ERROR = 0x1007;
inline constexpr int WS_IPPROTO_TCP = 6;
inline constexpr int WS_TCP_NODELAY = 0x0001;
inline constexpr int WS_SOMAXCONN = 0x7FFFFFFF;
inline constexpr long WS_FIONBIO = static_cast<long>(0x8004667EL);
inline constexpr std::uint32_t WS_INADDR_ANY = 0;
inline constexpr std::uint32_t WS_INADDR_NONE = 0xFFFFFFFFu;

// Shutdown directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Winsock error codes.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107;

// The 16-byte IPv4 socket address of Winsock: port and address in network
// byte order.
struct SockAddrIn {
    std::uint16_t sin_family;
    std::uint16_t sin_port;
    std::uint32_t sin_addr;
    std::uint8_t sin_zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "a Winsock IPv4 address is 16 bytes");

// Byte order between host and network (big-endian) for the address fields.
constexpr std::uint16_t hostToNetwork16(std::uint16_t v) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
#endif
}
constexpr std::uint32_t hostToNetwork32(std::uint32_t v) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
#endif
}
constexpr std::uint16_t networkToHost16(std::uint16_t v) noexcept { return hostToNetwork16(v); }
constexpr std::uint32_t networkToHost32(std::uint32_t v) noexcept { return hostToNetwork32(v); }

// A Winsock handle set for select.
inline constexpr unsigned kFdSetSize = 64;
struct FdSet {
    unsigned count = 0;
    SOCKET sockets[kFdSetSize] = {};
};
void fdZero(FdSet* set) noexcept;
void fdSet(SOCKET s, FdSet* set) noexcept;
bool fdIsSet(SOCKET s, const FdSet* set) noexcept;

struct TimeVal {
    long tv_sec;
    long tv_usec;
};

// Start-up and errors.
int WSAStartup(std::uint16_t versionRequested) noexcept;
int WSACleanup() noexcept;
int WSAGetLastError() noexcept;
void WSASetLastError(int code) noexcept;

// The Winsock code for a system error number (WSASYSCALLFAILURE when the
// table has none), and the system's description of a Winsock code (an empty
// text for a code without one).
int winsockErrorFromErrno(int errnoValue) noexcept;
const char* socketErrorText(int winsockCode) noexcept;

// Test seam: while set to a Winsock code other than 0, WSAStartup fails with
// that code. The process-wide start-up asks only once, so a test sets this
// before anything in its process touches the network.
void simulateStartupFailure(int winsockCode) noexcept;

SOCKET socket(int af, int type, int protocol) noexcept;
int closesocket(SOCKET s) noexcept;
int bind(SOCKET s, const SockAddrIn* name, int nameLength) noexcept;
int connect(SOCKET s, const SockAddrIn* name, int nameLength) noexcept;
int listen(SOCKET s, int backlog) noexcept;
SOCKET accept(SOCKET s, SockAddrIn* address, int* addressLength) noexcept;
int send(SOCKET s, const char* buffer, int length, int flags) noexcept;
int recv(SOCKET s, char* buffer, int length, int flags) noexcept;
int sendto(SOCKET s, const char* buffer, int length, int flags, const SockAddrIn* to,
           int toLength) noexcept;
int recvfrom(SOCKET s, char* buffer, int length, int flags, SockAddrIn* from,
             int* fromLength) noexcept;
int shutdown(SOCKET s, int how) noexcept;
int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) noexcept;
int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength) noexcept;
int getsockname(SOCKET s, SockAddrIn* name, int* nameLength) noexcept;
int ioctlsocket(SOCKET s, long command, std::uint32_t* argument) noexcept;
int select(int nfds, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet,
           const TimeVal* timeout) noexcept;

// How many send calls the calling thread has made (counted before the call
// reaches the system): lets a test see that a frame left in one send.
std::uint64_t sendCallsOnThisThread() noexcept;

std::uint32_t inet_addr(const char* text) noexcept;
const char* inet_ntoa(std::uint32_t networkOrderAddress) noexcept;

}  // namespace platform
