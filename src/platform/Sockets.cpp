/*
 * Offers the Winsock socket calls on top of the system's. Each call checks its arguments,
 * translates constants and addresses, repeats when a signal interrupts it, and turns a failure
 * into a Winsock code kept per thread for WSAGetLastError. The calls also feed the socket
 * registry: connect, accept, a send that would block and closesocket report there, so that the
 * event calls know what to record. In return, send, recv and getsockopt hand out an error that an
 * event enumeration has already taken from the system.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/SocketRegistry.h"

namespace platform {

namespace {

// Per thread, as in Winsock: a failure on one thread does not disturb the code another is about to
// read. Successful calls leave it unchanged.
thread_local int lastError = 0;
thread_local std::uint64_t sendCalls = 0;
// 0 means no simulated failure; atomic because one thread may set it while another starts up.
std::atomic<int> startupFailure{0};

// The table is searched from the top in both directions, so order matters where a code appears
// twice: WSAEACCES takes its text from EACCES, not from EPERM, and WSAENOTSOCK from EBADF.
struct ErrnoEntry {
    int errnoValue;
    int winsockCode;
};

// One table from system error numbers to Winsock codes. Numbers that are
// missing become WSASYSCALLFAILURE (winsockErrorFromErrno).
constexpr ErrnoEntry errnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // A send on a connection that is already gone: Winsock reports it aborted.
    {EPIPE, WSAECONNABORTED},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// Returns SOCKET_ERROR so that callers can fail in one statement. Functions that return a SOCKET
// ignore the result and return INVALID_SOCKET themselves.
int fail(int winsockCode) noexcept {
    lastError = winsockCode;
    return SOCKET_ERROR;
}

// Reads errno, so it has to run before another system call can overwrite it.
int failErrno() noexcept { return fail(winsockErrorFromErrno(errno)); }

// False for a null or too short address, which callers report as WSAEFAULT. Port and address are
// copied unchanged, being in network byte order on both sides; the family is set to AF_INET
// whatever the caller's structure holds.
bool toSystemAddress(const SockAddrIn* in, int length, sockaddr_in* out) noexcept {
    if (in == nullptr || length < static_cast<int>(sizeof(SockAddrIn))) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = in->sin_port;
    out->sin_addr.s_addr = in->sin_addr;
    return true;
}

// The way back; zeroing first leaves no stale bytes in the caller's structure.
void fromSystemAddress(const sockaddr_in& in, SockAddrIn* out) noexcept {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = static_cast<std::uint16_t>(WS_AF_INET);
    out->sin_port = in.sin_port;
    out->sin_addr = in.sin_addr.s_addr;
}

// Only the peek flag is carried over; any other flag is dropped without an error.
int systemFlags(int flags) noexcept {
    constexpr int winsockPeek = 0x2;
    return (flags & winsockPeek) != 0 ? MSG_PEEK : 0;
}

// Maps a Winsock option to the system's level and name; false when unknown.
bool systemOption(int level, int option, int* sysLevel, int* sysOption) noexcept {
    // Level and option numbers differ between the two systems, so nothing may be passed through
    // untranslated. An option added here becomes settable as well, unless setsockopt excludes it,
    // and setsockopt reduces values to 0 or 1.
    if (level == WS_SOL_SOCKET) {
        *sysLevel = SOL_SOCKET;
        switch (option) {
            case WS_SO_REUSEADDR: *sysOption = SO_REUSEADDR; return true;
            case WS_SO_BROADCAST: *sysOption = SO_BROADCAST; return true;
            case WS_SO_ERROR: *sysOption = SO_ERROR; return true;
            case WS_SO_ACCEPTCONN: *sysOption = SO_ACCEPTCONN; return true;
            default: return false;
        }
    }
    if (level == WS_IPPROTO_TCP && option == WS_TCP_NODELAY) {
        *sysLevel = IPPROTO_TCP;
        *sysOption = TCP_NODELAY;
        return true;
    }
    return false;
}

// Waits until a connect interrupted by a signal has finished; its outcome as
// 0 or a system error number.
int finishInterruptedConnect(int fd) noexcept {
    // After EINTR the connect goes on in the system, and calling connect again would not give its
    // result. The socket turns writable when the attempt ends, either way, and SO_ERROR then tells
    // success from failure.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// One part of a dotted address text: decimal, octal (leading 0) or
// hexadecimal (leading 0x). Advances text past it; false when it is not a
// number or exceeds 32 bits.
bool parseAddressPart(const char*& text, std::uint64_t* value) noexcept {
    const char* p = text;
    unsigned base = 10;
    if (*p == '0') {
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
        } else {
            // The leading 0 is left in place and read as a digit, so "0" alone is valid. "010"
            // gives 8, "0x1F" gives 31.
            base = 8;
        }
    }
    const char* digitsStart = p;
    std::uint64_t v = 0;
    for (;; ++p) {
        unsigned digit;
        const char c = *p;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        // Catches 8 and 9 in an octal part, such as "08". Letters outside hexadecimal end the
        // number instead, and the caller rejects them as a separator.
        if (digit >= base) {
            return false;
        }
        v = v * base + digit;
        // Tested after each digit, so v never exceeds 32 bits before the next multiplication and
        // the 64-bit sum cannot overflow.
        if (v > 0xFFFFFFFFu) {
            return false;
        }
    }
    if (p == digitsStart) {
        return false;  // no digit at all, or "0x" alone
    }
    // text moves only on success; after a failure the caller's pointer is where it was.
    text = p;
    *value = v;
    return true;
}

}  // namespace

// Only the count is reset; entries beyond it are never read.
void fdZero(FdSet* set) noexcept { set->count = 0; }

// Keeps entries unique. When the set is full the socket is left out silently, so a caller that
// must know has to ask fdIsSet.
void fdSet(SOCKET s, FdSet* set) noexcept {
    for (unsigned i = 0; i < set->count; ++i) {
        if (set->sockets[i] == s) {
            return;
        }
    }
    if (set->count < kFdSetSize) {
        set->sockets[set->count++] = s;
    }
}

bool fdIsSet(SOCKET s, const FdSet* set) noexcept {
    for (unsigned i = 0; i < set->count; ++i) {
        if (set->sockets[i] == s) {
            return true;
        }
    }
    return false;
}

int winsockErrorFromErrno(int errnoValue) noexcept {
    for (const ErrnoEntry& entry : errnoTable) {
        if (entry.errnoValue == errnoValue) {
            return entry.winsockCode;
        }
    }
    // A number without an entry still gives an error code, so a failure cannot pass for success.
    return WSASYSCALLFAILURE;
}

// Goes back through the table to a system error number and returns the C library's fixed,
// untranslated description, which the caller must not free. Codes that are not in the table give
// an empty text.
const char* socketErrorText(int winsockCode) noexcept {
    for (const ErrnoEntry& entry : errnoTable) {
        if (entry.winsockCode == winsockCode) {
            const char* text = ::strerrordesc_np(entry.errnoValue);
            return text != nullptr ? text : "";
        }
    }
    return "";
}

// Makes every later WSAStartup, on any thread, return this code until it is called with 0.
void simulateStartupFailure(int winsockCode) noexcept { startupFailure.store(winsockCode); }

int WSAStartup(std::uint16_t versionRequested) noexcept {
    // The code is returned directly and the last error stays untouched: this call does not report
    // through WSAGetLastError.
    const int failure = startupFailure.load();
    if (failure != 0) {
        return failure;
    }
    // Only the version 2.2 that every caller asks for exists here.
    if (versionRequested != 0x0202) {
        return WSASYSNOTREADY;
    }
    return 0;
}

// WSAStartup acquires nothing, so there is nothing to release and calls need not be balanced.
int WSACleanup() noexcept { return 0; }

int WSAGetLastError() noexcept { return lastError; }

void WSASetLastError(int code) noexcept { lastError = code; }

SOCKET socket(int af, int type, int protocol) noexcept {
    if (af != WS_AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int sysType;
    if (type == WS_SOCK_STREAM) {
        sysType = SOCK_STREAM;
    } else if (type == WS_SOCK_DGRAM) {
        sysType = SOCK_DGRAM;
    } else {
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    const int fd = ::socket(AF_INET, sysType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failErrno();
        return INVALID_SOCKET;
    }
    return fd;
}

int closesocket(SOCKET s) noexcept {
    // Must come before close: once the descriptor is free, another thread may get the same number
    // for a new socket, and its state would be the one erased.
    registry::onClosed(s);
    // On Linux the descriptor is gone even when close reports EINTR. That counts as success; a
    // second close could hit a descriptor opened meanwhile.
    if (::close(s) != 0 && errno != EINTR) {
        return failErrno();
    }
    return 0;
}

int bind(SOCKET s, const SockAddrIn* name, int nameLength) noexcept {
    sockaddr_in address;
    if (!toSystemAddress(name, nameLength, &address)) {
        return fail(WSAEFAULT);
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return failErrno();
    }
    return 0;
}

int connect(SOCKET s, const SockAddrIn* name, int nameLength) noexcept {
    sockaddr_in address;
    if (!toSystemAddress(name, nameLength, &address)) {
        return fail(WSAEFAULT);
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // Marks the connection as established and arms FD_WRITE, if the registry keeps a state for
        // this socket.
        registry::onConnected(s);
        return 0;
    }
    // Saved at once, because the calls below may change errno.
    int error = errno;
    if (error == EINTR) {
        // Winsock calls are not interrupted by signals: wait for the outcome.
        error = finishInterruptedConnect(s);
        if (error == 0) {
            registry::onConnected(s);
            return 0;
        }
    }
    if (error == EINPROGRESS) {
        // A non-blocking connect under way is reported the Winsock way.
        registry::onConnectPending(s);
        // The caller sees WSAEWOULDBLOCK rather than WSAEINPROGRESS, which the table would give.
        // The pending stage recorded above is what later lets the event calls report FD_CONNECT.
        return fail(WSAEWOULDBLOCK);
    }
    return fail(winsockErrorFromErrno(error));
}

int listen(SOCKET s, int backlog) noexcept {
    if (::listen(s, backlog) != 0) {
        return failErrno();
    }
    return 0;
}

SOCKET accept(SOCKET s, SockAddrIn* address, int* addressLength) noexcept {
    // Checked before accepting: failing afterwards would mean a connection taken from the queue
    // and lost. A null address is allowed and means that the peer is not wanted.
    if (address != nullptr &&
        (addressLength == nullptr || *addressLength < static_cast<int>(sizeof(SockAddrIn)))) {
        fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    sockaddr_in peer;
    socklen_t length = sizeof(peer);
    int fd;
    do {
        // accept4 sets close-on-exec in the same step, leaving no gap in which another thread's
        // fork and exec could inherit the descriptor.
        fd = ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failErrno();
        return INVALID_SOCKET;
    }
    registry::onConnected(fd);
    if (address != nullptr) {
        fromSystemAddress(peer, address);
        *addressLength = sizeof(SockAddrIn);
    }
    return fd;
}

// Counts calls to send on the calling thread, failed ones included; sendto is not counted.
std::uint64_t sendCallsOnThisThread() noexcept { return sendCalls; }

int send(SOCKET s, const char* buffer, int length, int flags) noexcept {
    ++sendCalls;
    // An enumeration that reported FD_CLOSE has cleared the system's error. It is returned here
    // once, before the system is asked; the next call gets the system's own answer.
    if (const int stored = registry::takeStoredError(s)) {
        return fail(stored);
    }
    if (length < 0) {
        return fail(WSAEINVAL);
    }
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, a send on a broken connection would raise SIGPIPE, which ends the
        // process by default. With it the call fails with EPIPE, reported as WSAECONNABORTED.
        n = ::send(s, buffer, static_cast<std::size_t>(length), systemFlags(flags) | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Arms FD_WRITE again, so that a caller waiting on the event learns when sending can
            // go on.
            registry::onWouldBlockSend(s);
        }
        return failErrno();
    }
    // May be less than length on a non-blocking socket; the caller has to send the rest.
    return static_cast<int>(n);
}

// Returns the number of bytes, or 0 when the peer has closed its side of a stream. A stored error
// comes first, as in send.
int recv(SOCKET s, char* buffer, int length, int flags) noexcept {
    if (const int stored = registry::takeStoredError(s)) {
        return fail(stored);
    }
    if (length < 0) {
        return fail(WSAEINVAL);
    }
    ssize_t n;
    do {
        n = ::recv(s, buffer, static_cast<std::size_t>(length), systemFlags(flags));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failErrno();
    }
    return static_cast<int>(n);
}

// Unlike send, it neither takes a stored error nor arms FD_WRITE when it would block. An address
// is required, even on a connected socket.
int sendto(SOCKET s, const char* buffer, int length, int flags, const SockAddrIn* to,
           int toLength) noexcept {
    sockaddr_in address;
    if (!toSystemAddress(to, toLength, &address)) {
        return fail(WSAEFAULT);
    }
    if (length < 0) {
        return fail(WSAEINVAL);
    }
    ssize_t n;
    do {
        n = ::sendto(s, buffer, static_cast<std::size_t>(length), systemFlags(flags) | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failErrno();
    }
    return static_cast<int>(n);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SockAddrIn* from,
             int* fromLength) noexcept {
    if (from != nullptr &&
        (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(SockAddrIn)))) {
        return fail(WSAEFAULT);
    }
    if (length < 0) {
        return fail(WSAEINVAL);
    }
    sockaddr_in source;
    // If the system supplies no source address, the caller gets address and port 0 instead of
    // stack contents.
    std::memset(&source, 0, sizeof(source));
    iovec part{buffer, static_cast<std::size_t>(length)};
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        // recvmsg is used because its msg_flags tell whether the datagram was cut, which the plain
        // byte count does not.
        n = ::recvmsg(s, &message, systemFlags(flags));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failErrno();
    }
    if (from != nullptr) {
        fromSystemAddress(source, from);
        *fromLength = sizeof(SockAddrIn);
    }
    // A 100-byte datagram read into 60 bytes fills the buffer and the sender's address, yet the
    // call fails with WSAEMSGSIZE. The remaining 40 bytes are discarded, unless the call only
    // peeked.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return fail(WSAEMSGSIZE);
    }
    return static_cast<int>(n);
}

int shutdown(SOCKET s, int how) noexcept {
    int sysHow;
    // The direction constants are mapped by name; an unknown value is refused before the socket is
    // touched.
    switch (how) {
        case SD_RECEIVE: sysHow = SHUT_RD; break;
        case SD_SEND: sysHow = SHUT_WR; break;
        case SD_BOTH: sysHow = SHUT_RDWR; break;
        default: return fail(WSAEINVAL);
    }
    if (::shutdown(s, sysHow) != 0) {
        return failErrno();
    }
    return 0;
}

int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) noexcept {
    int sysLevel;
    int sysOption;
    // SO_ERROR and SO_ACCEPTCONN are known to systemOption for reading only, so they are refused
    // here like an unknown option.
    if (!systemOption(level, option, &sysLevel, &sysOption) || option == WS_SO_ERROR ||
        option == WS_SO_ACCEPTCONN) {
        return fail(WSAENOPROTOOPT);
    }
    if (value == nullptr || valueLength <= 0) {
        return fail(WSAEFAULT);
    }
    int v;
    // Callers may pass a one-byte flag instead of an int. Below four bytes only the first byte
    // counts; copying a whole int would read past the caller's value.
    if (valueLength >= static_cast<int>(sizeof(int))) {
        std::memcpy(&v, value, sizeof(v));
    } else {
        v = static_cast<unsigned char>(value[0]);
    }
    // All options that get this far are switches, so any non-zero value becomes 1.
    v = v != 0 ? 1 : 0;
    if (::setsockopt(s, sysLevel, sysOption, &v, sizeof(v)) != 0) {
        return failErrno();
    }
    return 0;
}

int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength) noexcept {
    int sysLevel;
    int sysOption;
    if (!systemOption(level, option, &sysLevel, &sysOption)) {
        return fail(WSAENOPROTOOPT);
    }
    // Unlike setsockopt, reading needs room for a full int, because four bytes are always written
    // back.
    if (value == nullptr || valueLength == nullptr ||
        *valueLength < static_cast<int>(sizeof(int))) {
        return fail(WSAEFAULT);
    }
    int v = 0;
    socklen_t length = sizeof(v);
    if (::getsockopt(s, sysLevel, sysOption, &v, &length) != 0) {
        return failErrno();
    }
    // The system's number has to be translated, while the stored error is a Winsock code already.
    // The stored one is taken in either case, so it cannot surface later as a second error; a
    // fresh system error wins over it.
    if (sysOption == SO_ERROR && sysLevel == SOL_SOCKET) {
        const int stored = registry::takeStoredError(s);
        v = v != 0 ? winsockErrorFromErrno(v) : stored;
    }
    std::memcpy(value, &v, sizeof(v));
    *valueLength = sizeof(v);
    return 0;
}

int getsockname(SOCKET s, SockAddrIn* name, int* nameLength) noexcept {
    if (name == nullptr || nameLength == nullptr ||
        *nameLength < static_cast<int>(sizeof(SockAddrIn))) {
        return fail(WSAEFAULT);
    }
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return failErrno();
    }
    // SockAddrIn can only hold an IPv4 address, so another family is refused rather than misread.
    if (address.sin_family != AF_INET) {
        return fail(WSAEAFNOSUPPORT);
    }
    fromSystemAddress(address, name);
    *nameLength = sizeof(SockAddrIn);
    return 0;
}

// Switches blocking mode: an argument of 0 makes the socket blocking, anything else non-blocking.
// No other command is supported.
int ioctlsocket(SOCKET s, long command, std::uint32_t* argument) noexcept {
    if (command != WS_FIONBIO) {
        return fail(WSAEINVAL);
    }
    if (argument == nullptr) {
        return fail(WSAEFAULT);
    }
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) {
        return failErrno();
    }
    // Starts from the current flags so that the others survive, and skips the second call when
    // nothing would change.
    const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(s, F_SETFL, wanted) != 0) {
        return failErrno();
    }
    return 0;
}

// Merges the three sets into one poll array, waits, then shrinks each set in place to the sockets
// that are ready. The first parameter is ignored.
int select(int, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet,
           const TimeVal* timeout) noexcept {
    // Worst case: three full sets with no socket in common.
    constexpr unsigned maxHandles = 3 * kFdSetSize;
    pollfd polls[maxHandles];
    unsigned count = 0;
    auto add = [&](FdSet* set, short events) {
        if (set == nullptr) {
            return;
        }
        for (unsigned i = 0; i < set->count; ++i) {
            // A socket found in several sets shares one entry whose conditions are combined: in
            // both readSet and writeSet it waits for POLLIN | POLLOUT.
            unsigned j = 0;
            while (j < count && polls[j].fd != set->sockets[i]) {
                ++j;
            }
            if (j == count) {
                polls[count++] = pollfd{set->sockets[i], 0, 0};
            }
            polls[j].events = static_cast<short>(polls[j].events | events);
        }
    };
    add(readSet, POLLIN);
    add(writeSet, POLLOUT);
    add(exceptSet, POLLPRI);
    // As in Winsock, select without any socket is an error and cannot serve as a sleep.
    if (count == 0) {
        return fail(WSAEINVAL);
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return fail(WSAEINVAL);
    }

    using Clock = std::chrono::steady_clock;
    const bool limited = timeout != nullptr;
    // A fixed end time, so that signals interrupting the wait do not prolong it. The timeout is
    // left unchanged for the caller.
    const auto deadline =
        limited ? Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                      std::chrono::microseconds(timeout->tv_usec)
                : Clock::time_point::max();
    int ready;
    for (;;) {
        timespec wait{};
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - Clock::now());
            // Never negative, which ppoll would refuse. At 0 it still looks once without waiting,
            // as a zero timeout requires.
            const auto ns = left.count() > 0 ? left.count() : 0;
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ready = ::ppoll(polls, count, limited ? &wait : nullptr, nullptr);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ready < 0) {
        return failErrno();
    }
    // Runs before any set is changed: one descriptor that is not open fails the whole call and
    // leaves all three sets as they were.
    for (unsigned j = 0; j < count; ++j) {
        if ((polls[j].revents & POLLNVAL) != 0) {
            return fail(WSAENOTSOCK);
        }
    }
    // Counts entries, not sockets: a socket that is both readable and writable adds 2.
    int marked = 0;
    auto keep = [&](FdSet* set, auto isReady) {
        if (set == nullptr) {
            return;
        }
        unsigned out = 0;
        for (unsigned i = 0; i < set->count; ++i) {
            for (unsigned j = 0; j < count; ++j) {
                if (polls[j].fd == set->sockets[i] && isReady(polls[j].revents)) {
                    // out never runs ahead of i, so compacting in place overwrites only entries
                    // already examined. After a timeout every set ends up empty.
                    set->sockets[out++] = set->sockets[i];
                    ++marked;
                    break;
                }
            }
        }
        set->count = out;
    };
    // A hang-up without an error counts as readable, because recv then returns at once with 0.
    keep(readSet, [](short r) { return (r & POLLIN) != 0 || ((r & POLLHUP) != 0 && (r & POLLERR) == 0); });
    // A failed connect may show POLLOUT along with POLLERR. It must not look writable, which
    // callers take for success; it appears in exceptSet instead.
    keep(writeSet, [](short r) { return (r & POLLOUT) != 0 && (r & POLLERR) == 0; });
    keep(exceptSet, [](short r) { return (r & (POLLERR | POLLPRI)) != 0; });
    return marked;
}

// Accepts one to four parts, each decimal, octal or hexadecimal, and returns the address in
// network byte order. "127.1" has two parts: 127 goes to the top byte, 1 fills the lower 24 bits,
// giving 127.0.0.1.
std::uint32_t inet_addr(const char* text) noexcept {
    if (text == nullptr) {
        return WS_INADDR_NONE;
    }
    std::uint64_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        // The count is tested first, so a fifth part is refused before it could be written past
        // the array. An empty text, a doubled dot or a trailing dot fails in the parser for lack
        // of a digit.
        if (count == 4 || !parseAddressPart(p, &parts[count])) {
            return WS_INADDR_NONE;
        }
        ++count;
        if (*p == '\0') {
            break;
        }
        if (*p != '.') {
            return WS_INADDR_NONE;
        }
        ++p;
    }
    // Every part but the last is one byte; the last fills the bytes left.
    std::uint32_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) {
            return WS_INADDR_NONE;
        }
        // Part 0 moves up by 24 bits, part 1 by 16, part 2 by 8.
        value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
    }
    // Four parts leave 8 bits for the last one, three 16, two 24 and one all 32. For "10.1.300"
    // the last part may go up to 65535, so 300 fits and gives 10.1.1.44.
    const int lastBits = 8 * (5 - count);
    const std::uint64_t lastMax = lastBits >= 32 ? 0xFFFFFFFFu : ((std::uint64_t{1} << lastBits) - 1);
    if (parts[count - 1] > lastMax) {
        return WS_INADDR_NONE;
    }
    value |= static_cast<std::uint32_t>(parts[count - 1]);
    return hostToNetwork32(value);
}

const char* inet_ntoa(std::uint32_t networkOrderAddress) noexcept {
    thread_local char text[16];
    const std::uint32_t v = networkToHost32(networkOrderAddress);
    char* out = text;
    // Takes the bytes from the highest down and writes them without leading zeros.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (v >> shift) & 0xFFu;
        if (part >= 100) {
            *out++ = static_cast<char>('0' + part / 100);
        }
        // The condition tests the whole part, not the tens digit, so the zero inside 105 is kept:
        // 105 / 10 % 10 is 0 and is still written.
        if (part >= 10) {
            *out++ = static_cast<char>('0' + part / 10 % 10);
        }
        *out++ = static_cast<char>('0' + part % 10);
        if (shift != 0) {
            *out++ = '.';
        }
    }
    *out = '\0';
    return text;
}

}  // namespace platform
