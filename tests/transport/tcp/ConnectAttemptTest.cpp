// Connection attempts to a peer that never answers (a loopback listener whose
// one place is taken, so the system drops every further SYN). Each layer the
// command connection is built from must end such an attempt with the time
// left of it, and a stop or cancel from another thread must end it at once,
// where a blocking connect would last as long as the system retries (about
// two minutes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TcpTestSupport.h"
#include "api/CommandQueueDispatcher.h"
#include "platform/SocketEvents.h"
#include "transport/FramedConnection.h"
#include "transport/TcpSocket.h"
#include "transport/TcpStream.h"

namespace {

using namespace std::chrono_literals;
using common::FramedConnection;
using common::TcpSocket;
using tcptest::kLoopback;
using Clock = std::chrono::steady_clock;

// Ten thousand ticks to the millisecond, so 200 * kMs is 2000000 ticks.
constexpr std::int64_t kMs = 10000;  // ticks
constexpr std::int64_t kNoLimit = 0;  // as long as the system tries
// "Did it end at all": far below the system's retries, far above any bound.
constexpr auto kEnded = 5s;

// A failed fcntl returns -1, which has the O_NONBLOCK bit set, so a bad descriptor counts as
// non-blocking and fails the check.
bool blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A manual-reset event, closed at the end.
struct Event {
    platform::WSAEVENT handle = platform::WSACreateEvent();
    ~Event() { platform::WSACloseEvent(handle); }
    void set() const { platform::WSASetEvent(handle); }
};

// Selects the port a case connects to: one that completes the connection, one that refuses it, or
// one that leaves it pending.
enum class Peer { Listening, Closed, Silent };
// Before sets the event ahead of the call, so connect must notice a cancel that is already there;
// While sets it from a second thread about 100 ms later.
enum class Cancel { Never, Before, While };

// Each row drives one connect on a new socket. Its error is the expected lastError and also
// decides the expected result, since 0 stands for success. The rows with kNoLimit have no time-out
// to fall back on, so only the cancel can give them WSAEINTR.
TEST(BoundedConnect, EndsWithItsOutcomeItsTimeOrItsCancel) {
    const struct Case {
        const char* what;
        Peer peer;
        std::int64_t timeout;
        Cancel cancel;
        int error;  // 0: connected
    } cases[] = {
        {"a listener", Peer::Listening, 2000 * kMs, Cancel::Never, 0},
        {"nothing listening", Peer::Closed, 2000 * kMs, Cancel::Never, platform::WSAECONNREFUSED},
        {"a silent peer, limited", Peer::Silent, 200 * kMs, Cancel::Never, platform::WSAETIMEDOUT},
        {"a silent peer, cancelled before", Peer::Silent, kNoLimit, Cancel::Before, platform::WSAEINTR},
        {"a silent peer, cancelled while waiting", Peer::Silent, kNoLimit, Cancel::While,
         platform::WSAEINTR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tcptest::Listener listener;
        tcptest::SilentListener silent;
        if (c.peer == Peer::Silent) {
            ASSERT_TRUE(silent.staysSilent()) << "the system answered a full listener";
        }
        const std::uint16_t port = c.peer == Peer::Listening ? listener.port
                                   : c.peer == Peer::Silent  ? silent.port
                                                             : tcptest::freePort();
        Event cancel;
        ASSERT_NE(cancel.handle, nullptr);
        if (c.cancel == Cancel::Before) {
            cancel.set();
        }
        TcpSocket socket;
        ASSERT_TRUE(socket.create());
        std::thread canceller;
        if (c.cancel == Cancel::While) {
            canceller = std::thread([&cancel] {
                std::this_thread::sleep_for(100ms);
                cancel.set();
            });
        }
        // Keeps a connect that fails to end from hanging the run: closing the silent listener
        // takes its peer away after kEnded, and the check of the time taken then fails.
        tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
        const auto start = Clock::now();
        const bool connected = socket.connect({kLoopback, port}, c.timeout, cancel.handle);
        const auto took = Clock::now() - start;
        // Joined before an ASSERT below can return: destroying a joinable thread terminates the
        // process, and the thread still refers to cancel.
        if (canceller.joinable()) {
            canceller.join();
        }
        EXPECT_EQ(connected, c.error == 0);
        EXPECT_EQ(socket.lastError(), c.error);
        EXPECT_LT(took, kEnded);
        // Checked for every outcome, because a socket left non-blocking would make later sends and
        // receives return early instead of waiting.
        EXPECT_TRUE(blocking(socket.handle())) << "the socket is left non-blocking";
        if (connected) {
            EXPECT_EQ(socket.peer(), (common::ServerEndpoint{kLoopback, port}));
            // The system completes the handshake from the listener's backlog, so accepting after
            // connect has returned works on a single thread.
            auto accepted = listener.accept();
            ASSERT_TRUE(accepted.has_value());
            ASSERT_EQ(socket.send({7, 8, 9}), 3);
            EXPECT_EQ(tcptest::readExactly(accepted->handle(), 3), (tcptest::Bytes{7, 8, 9}));
            accepted->close();
        }
        socket.close();
    }
}

TEST(BoundedConnect, WithoutACancelEventTheTimeStillBoundsIt) {
    tcptest::SilentListener silent;
    ASSERT_TRUE(silent.staysSilent());
    TcpSocket socket;
    ASSERT_TRUE(socket.create());
    tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
    const auto start = Clock::now();
    // With no event to wait on, the 200 ms limit is the only thing left to end the attempt.
    EXPECT_FALSE(socket.connect({kLoopback, silent.port}, 200 * kMs, nullptr));
    EXPECT_LT(Clock::now() - start, kEnded);
    EXPECT_EQ(socket.lastError(), platform::WSAETIMEDOUT);
    socket.close();
}

TEST(BoundedConnect, AStreamWhoseAttemptWasAbandonedMayTryAgain) {
    // The system goes on trying on a socket whose wait ended first; a second
    // connect on it would only be told that one is under way.
    tcptest::SilentListener silent;
    ASSERT_TRUE(silent.staysSilent());
    tcptest::Listener listener;
    common::TcpStream stream;
    {
        // Scoped to the first attempt, so the rescue is gone before the second one starts.
        tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
        EXPECT_FALSE(stream.connect(kLoopback, silent.port, 100 * kMs, nullptr));
    }
    EXPECT_EQ(stream.state(), common::TcpStream::State::NotConnected);
    EXPECT_TRUE(stream.connect(kLoopback, listener.port, 2000 * kMs, nullptr))
        << "error " << stream.lastError();
    EXPECT_EQ(stream.state(), common::TcpStream::State::Connected);
}

TEST(FramedConnectAttempt, ASilentPeerCostsTheTimeOutOnly) {
    tcptest::SilentListener silent;
    ASSERT_TRUE(silent.staysSilent());
    FramedConnection client;
    tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
    const auto start = Clock::now();
    EXPECT_FALSE(client.connect(kLoopback, silent.port, 500 * kMs));
    EXPECT_LT(Clock::now() - start, kEnded);
    // A failed attempt leaves the connection Idle, not in some state halfway through connecting.
    EXPECT_EQ(client.state(), FramedConnection::State::Idle);
}

// A connect without a time limit, at the TCP stage (a silent peer) or at the
// handshake (a peer that accepts and says nothing), ended from another thread
// by stop or by cancelConnect.
TEST(FramedConnectAttempt, StopOrCancelFromAnotherThreadEndsItAtEitherStage) {
    enum class Stage { Tcp, Handshake };
    enum class End { Stop, CancelConnect };
    const struct Case {
        const char* what;
        Stage stage;
        End end;
    } cases[] = {
        {"tcp stage, stop", Stage::Tcp, End::Stop},
        {"tcp stage, cancelConnect", Stage::Tcp, End::CancelConnect},
        {"handshake, stop", Stage::Handshake, End::Stop},
        {"handshake, cancelConnect", Stage::Handshake, End::CancelConnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tcptest::SilentListener silent;
        tcptest::Listener mute;
        if (c.stage == Stage::Tcp) {
            ASSERT_TRUE(silent.staysSilent());
        }
        // The mute listener lets the TCP connection succeed but nothing ever writes to it, which
        // holds the client in the handshake.
        const std::uint16_t port = c.stage == Stage::Tcp ? silent.port : mute.port;
        FramedConnection client;
        // Atomic because the rescue may read it from another thread. Until a peer is accepted it
        // is -1, on which shutdown merely fails.
        std::atomic<int> acceptedFd{-1};
        // Should the end not reach the connect, the peer goes away instead.
        tcptest::Rescue rescue(2 * kEnded, [&] {
            silent.close();
            ::shutdown(acceptedFd.load(), SHUT_RDWR);
        });
        // Declared after rescue and so destroyed before it: on an early return the future's
        // destructor waits for the thread while the rescue can still free it.
        auto connecting = std::async(std::launch::async,
                                     [&] { return client.connect(kLoopback, port, kNoLimit); });
        std::optional<TcpSocket> accepted;
        if (c.stage == Stage::Handshake) {
            accepted = mute.accept();
            ASSERT_TRUE(accepted.has_value());
            acceptedFd = accepted->handle();
        }
        // Gives the connect time to reach its wait. Finding it still pending proves that the stop
        // or cancel below is what ends it.
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(connecting.wait_for(0ms), std::future_status::timeout) << "ended by itself";
        const auto start = Clock::now();
        if (c.end == End::Stop) {
            client.stop();
        } else {
            client.cancelConnect();
        }
        EXPECT_EQ(connecting.wait_for(kEnded), std::future_status::ready);
        EXPECT_FALSE(connecting.get());
        EXPECT_LT(Clock::now() - start, kEnded);
        EXPECT_FALSE(client.connect(kLoopback, port, kNoLimit)) << "a later connect starts nothing";
        // In the stop cases this is the second call, so stop has to bear being repeated.
        client.stop();
        EXPECT_FALSE(client.isAlive());
        if (accepted) {
            // The client object is still alive here, so the end of stream comes from the calls
            // above and not from its destructor.
            EXPECT_TRUE(tcptest::seesEndOfStream(accepted->handle())) << "the client closed its side";
            accepted->close();
        }
    }
}

TEST(CommandDispatcherConnect, ASilentServerFailsTheAttemptWithinItsBound) {
    tcptest::SilentListener silent;
    ASSERT_TRUE(silent.staysSilent());
    tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
    const auto start = Clock::now();
    // This constructor makes the attempt itself and takes no time limit, so the bound measured
    // here is the dispatcher's own.
    svapi::CommandQueueDispatcher dispatcher(kLoopback, silent.port);
    EXPECT_LT(Clock::now() - start, kEnded);
    EXPECT_FALSE(dispatcher.isConnected());
    // Without a connection this must return empty at once rather than wait for a notification.
    EXPECT_FALSE(dispatcher.nextNotification().has_value());
}

TEST(CommandDispatcherConnect, AStopBeforeTheAttemptMeansNoAttempt) {
    tcptest::Listener listener;
    svapi::CommandQueueDispatcher dispatcher;
    // The stop has to be remembered: the listener is a working one, so a connect that ignored it
    // would succeed.
    dispatcher.stop();
    EXPECT_FALSE(dispatcher.connect(kLoopback, listener.port));
    // A listening socket turns readable once a connection is pending, so this would notice even an
    // attempt dropped again by the client.
    EXPECT_FALSE(tcptest::readable(listener.socket.handle(), 200)) << "a connection was attempted";
    EXPECT_FALSE(dispatcher.isConnected());
    EXPECT_FALSE(dispatcher.nextNotification().has_value());
}

TEST(CommandDispatcherConnect, AStopFromAnotherThreadEndsTheAttempt) {
    tcptest::SilentListener silent;
    ASSERT_TRUE(silent.staysSilent());
    svapi::CommandQueueDispatcher dispatcher;
    tcptest::Rescue rescue(kEnded, [&silent] { silent.close(); });
    auto connecting =
        std::async(std::launch::async, [&] { return dispatcher.connect(kLoopback, silent.port); });
    // Without this pause the stop could come before the connect, and the test would only repeat
    // the one above.
    std::this_thread::sleep_for(100ms);
    dispatcher.stop();
    EXPECT_EQ(connecting.wait_for(kEnded), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    EXPECT_FALSE(dispatcher.isConnected());
    EXPECT_FALSE(dispatcher.nextNotification().has_value());
    EXPECT_FALSE(dispatcher.connect(kLoopback, silent.port)) << "one attempt per dispatcher";
}

}  // namespace
