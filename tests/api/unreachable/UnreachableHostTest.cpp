// connectRemote to a host that never answers, through the C++ session and the
// C functions. Such a connect used to block inside the system's TCP connect
// for as long as the system retried (about two minutes) while holding the
// session's main lock, and a disconnect from another thread waited behind it.
// Now the attempt costs its 0.5 s, and a disconnect ends it at once.
//
// The host is 192.0.2.1 (a documentation address) inside the private network
// namespace of scripts/run_in_netns.sh, whose only route sends everything over
// loopback, where nothing takes it: each SYN is dropped without an answer and
// nothing leaves the namespace. Every test that sends there first checks that
// it runs in such a namespace, and skips otherwise.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/Bounds.h"
#include "support/PrivateNetwork.h"
#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"
#include "transport/Ipv4Address.h"

namespace {

using namespace std::chrono_literals;
using svtest::Clock;
using svtest::SimServer;

constexpr std::uint32_t kSilentHost = 0xC0000201;  // 192.0.2.1
constexpr std::uint16_t kSilentPort = 4747;
constexpr std::uint32_t kRemoteServer = 0x7F000002;  // a loopback address: data over UDP
// "Did it end at all": far below the system's retries, far above the attempt.
constexpr auto kEnded = 5s;
// Hangs end the program with the scenario's name instead of running into the
// suite's time-out.
constexpr auto kHang = 30s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Why connections to the silent host cannot be tried here; empty when they can.
std::string whyNoSilentHost() {
    if (!svtest::inPrivateNetworkNamespace()) {
        return "needs the private network namespace of scripts/run_in_netns.sh";
    }
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
        return "cannot list the network interfaces";
    }
    std::string other;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
        if (std::strcmp(n->if_name, "lo") != 0) {
            other = n->if_name;
        }
    }
    ::if_freenameindex(names);
    if (!other.empty()) {
        return "the namespace has an interface other than loopback: " + other;
    }
    return {};
}

// The premise: an attempt to the host is neither answered nor refused.
bool silentHostStaysSilent() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSilentPort);
    a.sin_addr.s_addr = htonl(kSilentHost);
    const bool pending =
        ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EINPROGRESS;
    pollfd p{probe, POLLOUT, 0};
    const bool silent = pending && ::poll(&p, 1, 200) == 0;
    ::close(probe);
    return silent;
}

// One session, through either interface.
class Client {
public:
    virtual ~Client() = default;
    virtual int connectRemote(std::uint32_t address, std::uint16_t port) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    virtual int success() const = 0;
    virtual int failure() const = 0;
};

class CppClient : public Client {
public:
    int connectRemote(std::uint32_t address, std::uint16_t port) override {
        return session_.connectRemote(svtest::serverInfo(address, port));
    }
    void disconnect() override { session_.disconnect(); }
    bool isConnected() override { return session_.isConnected(); }
    int success() const override { return svapi::SVApi::ConnectSuccess; }
    int failure() const override { return svapi::SVApi::ConnectFailure; }

private:
    svapi::SVApi session_{"unreachable host test"};
};

class CClient : public Client {
public:
    CClient() { EXPECT_EQ(svInitApi("unreachable host test"), 0); }
    ~CClient() override { svDestroyApi(); }
    int connectRemote(std::uint32_t address, std::uint16_t port) override {
        SVCServerInfo info;
        std::memset(&info, 0, sizeof info);
        const std::string text = common::addressToString(address);
        std::memcpy(info.address, text.c_str(), text.size());
        info.port = port;
        return svConnectRemote(info);
    }
    void disconnect() override { svDisconnect(); }
    bool isConnected() override { return svIsConnected(); }
    int success() const override { return SVC_CONNECT_SUCCESS; }
    int failure() const override { return SVC_CONNECT_FAILURE; }
};

// A listener on a loopback address that never accepts: the system takes the
// connections all the same, and the server behind them never says a word.
struct MuteServer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    MuteServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kRemoteServer);
        socklen_t length = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && ::listen(fd, 8) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~MuteServer() { ::close(fd); }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;
};

enum class Api { Cpp, C };

// A connect on a thread of its own.
struct ConnectOnAnotherThread {
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    Clock::time_point returnedAt;
    std::thread thread;

    ConnectOnAnotherThread(Client& client, std::uint32_t address, std::uint16_t port) {
        thread = std::thread([this, &client, address, port] {
            result = client.connectRemote(address, port);
            returnedAt = Clock::now();
            done = true;
        });
    }
    bool waitDone(Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        while (!done.load()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    ~ConnectOnAnotherThread() {
        svtest::Watchdog watchdog("connect on another thread never returned", kHang);
        thread.join();
    }
};

class UnreachableHost : public ::testing::TestWithParam<Api> {
protected:
    void SetUp() override {
        client = GetParam() == Api::Cpp ? std::unique_ptr<Client>(new CppClient)
                                        : std::unique_ptr<Client>(new CClient);
    }

    void requireSilentHost() {
        const std::string why = whyNoSilentHost();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(silentHostStaysSilent()) << "192.0.2.1 answered or refused inside the namespace";
    }

    // The session works afterwards: a connect to a live server succeeds.
    void expectRecovery() {
        SimServer::Options options;
        options.address = kRemoteServer;
        SimServer server(options);
        ASSERT_TRUE(server.listening());
        svtest::Watchdog watchdog("connect after recovery", kHang);
        EXPECT_EQ(client->connectRemote(server.address(), server.port()), client->success());
        EXPECT_TRUE(client->isConnected());
        client->disconnect();
        EXPECT_FALSE(client->isConnected());
    }

    std::unique_ptr<Client> client;
};

TEST_P(UnreachableHost, ConnectFailsAfterTheAttemptInsteadOfTheSystemsRetries) {
    requireSilentHost();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    svtest::Watchdog watchdog("connect to the silent host", kHang);
    const auto start = Clock::now();
    EXPECT_EQ(client->connectRemote(kSilentHost, kSilentPort), client->failure());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kEnded);
    EXPECT_FALSE(client->isConnected());
    std::printf("connect to the silent host failed after %.3f s\n", seconds(took));
    expectRecovery();
}

// A disconnect ends the connect at either stage of its attempt: the TCP
// connect (the silent host) and the handshake (a server whose listener takes
// the connection and never says a word).
TEST_P(UnreachableHost, DisconnectFromAnotherThreadEndsTheConnectAtOnce) {
    MuteServer mute;
    ASSERT_GT(mute.port, 0);
    const struct Case {
        const char* what;
        bool silentHost;
        std::uint32_t address;
        std::uint16_t port;
    } cases[] = {
        {"tcp connect to the silent host", true, kSilentHost, kSilentPort},
        {"handshake with a mute server", false, kRemoteServer, mute.port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.silentHost) {
            const std::string why = whyNoSilentHost();
            if (!why.empty()) {
                std::printf("%s: skipped, %s\n", c.what, why.c_str());
                continue;
            }
            ASSERT_TRUE(silentHostStaysSilent()) << "192.0.2.1 answered or refused inside the namespace";
        }
        ConnectOnAnotherThread connecting(*client, c.address, c.port);
        std::this_thread::sleep_for(100ms);  // well inside the 0.5 s attempt
        EXPECT_FALSE(connecting.done.load()) << "the attempt ended before the disconnect";
        const auto start = Clock::now();
        {
            svtest::Watchdog watchdog(std::string("disconnect during a ") + c.what, kHang);
            client->disconnect();
        }
        const auto disconnected = Clock::now();
        ASSERT_TRUE(connecting.waitDone(kEnded)) << "the connect goes on after the disconnect";
        EXPECT_LT(disconnected - start, kEnded);
        EXPECT_EQ(connecting.result.load(), client->failure());
        EXPECT_FALSE(client->isConnected());
        std::printf("%s: disconnect returned after %.3f s, the connect %.3f s after it began\n", c.what,
                    seconds(disconnected - start), seconds(connecting.returnedAt - start));
    }
    expectRecovery();
}

// A disconnect that begins while connect is still setting up, before there is
// a command dispatcher to stop, must end that connect too: otherwise it waits
// for mainLock behind a connect whose server never answers the connect
// request, for ever. The set-up takes well under a millisecond; the delays
// place the disconnect before, within and after it.
TEST_P(UnreachableHost, DisconnectDuringTheConnectsSetUpEndsItToo) {
    SimServer::Options options;
    options.address = kRemoteServer;
    SimServer server(options);
    ASSERT_TRUE(server.listening());
    server.setBehaviour(svtest::Behaviour::Silent);
    const std::chrono::microseconds delays[] = {0us, 20us, 50us, 100us, 200us, 400us, 800us, 1600us, 5ms};
    int endedByTheFirst = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto delay : delays) {
            SCOPED_TRACE("delay " + std::to_string(delay.count()) + " us");
            ConnectOnAnotherThread connecting(*client, server.address(), server.port());
            std::this_thread::sleep_for(delay);
            std::atomic<bool> disconnectReturned{false};
            std::thread disconnecting([&] {
                client->disconnect();
                disconnectReturned = true;
            });
            const auto deadline = Clock::now() + kEnded;
            while (!disconnectReturned.load() && Clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            const bool returned = disconnectReturned.load();
            EXPECT_TRUE(returned) << "disconnect waits behind the connect";
            if (!returned) {
                server.closeClient();  // ends the connect, and so the disconnect
            }
            {
                svtest::Watchdog watchdog("disconnect during the connect's set-up", kHang);
                disconnecting.join();
            }
            const bool rescued = !returned;
            if (connecting.waitDone(200ms)) {
                endedByTheFirst += rescued ? 0 : 1;
            } else {
                // The disconnect came before the connect began: the connect
                // now waits for its reply, and a second disconnect ends it.
                client->disconnect();
                EXPECT_TRUE(connecting.waitDone(kEnded));
            }
            EXPECT_EQ(connecting.result.load(), client->failure());
            EXPECT_FALSE(client->isConnected());
        }
    }
    std::printf("%d of %zu connects ended by the first disconnect\n", endedByTheFirst,
                3 * (sizeof delays / sizeof delays[0]));
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, UnreachableHost, ::testing::Values(Api::Cpp, Api::C),
                         [](const ::testing::TestParamInfo<Api>& info) {
                             return info.param == Api::Cpp ? "Cpp" : "C";
                         });

}  // namespace
