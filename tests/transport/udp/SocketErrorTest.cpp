/*
 * Checks how system error numbers become Winsock codes and where a failed call leaves its code.
 * The mapping is tested as a table with a fallback; the stored code is tested with a real failing
 * send and a second thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Sockets.h"
#include "transport/WinsockGuard.h"

namespace {

TEST(SocketErrors, SystemErrorsMapToTheWinsockCodes) {
    // The mapping is not one to one: ENOTSOCK and EBADF share 10038, ECONNABORTED and EPIPE share
    // 10053.
    const struct {
        int errnoValue;
        int code;
    } cases[] = {
        {ECONNRESET, 10054},  {ECONNABORTED, 10053}, {ENETDOWN, 10050},   {ENETRESET, 10052},
        {ETIMEDOUT, 10060},   {EHOSTDOWN, 10064},    {EWOULDBLOCK, 10035}, {EAGAIN, 10035},
        {EINPROGRESS, 10036}, {EINVAL, 10022},       {EINTR, 10004},      {EMSGSIZE, 10040},
        {ECONNREFUSED, 10061}, {ENETUNREACH, 10051}, {EADDRINUSE, 10048}, {ENOTCONN, 10057},
        {ENOTSOCK, 10038},    {EBADF, 10038},        {ENOBUFS, 10055},    {EPIPE, 10053},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::winsockErrorFromErrno(c.errnoValue), c.code) << "errno " << c.errnoValue;
    }
}

TEST(SocketErrors, NumbersOutsideTheTableFallBackToSystemCallFailure) {
    // Even 0, which is no error, gets the fallback code.
    for (int errnoValue : {0, ENOENT, ENOEXEC, 99999}) {
        EXPECT_EQ(platform::winsockErrorFromErrno(errnoValue), platform::WSASYSCALLFAILURE);
    }
}

TEST(SocketErrors, FailedCallsStoreTheCodeForTheCallingThreadOnly) {
    ASSERT_TRUE(common::isWinsockStarted());
    platform::WSASetLastError(0);
    char byte = 0;
    // Handle -1 fails with EBADF, which is reported as WSAENOTSOCK.
    EXPECT_EQ(platform::send(-1, &byte, 1, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(common::lastSocketError(), platform::WSAENOTSOCK);
    // Starts at -1, so that the 0 below proves that the other thread ran and saw its own untouched
    // value.
    int other = -1;
    std::thread([&] { other = common::lastSocketError(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_STRNE(platform::socketErrorText(platform::WSAECONNRESET), "");
}

}  // namespace
