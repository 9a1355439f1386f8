// Request round trip as the application feels it: requestTracking against the
// simulated server (in the peer process), beside a bare loopback TCP
// ping-pong of the same frame bytes built the same way: on the receiving
// side a reader thread hands each frame to a second thread, which hands the
// reply to the requesting thread (the session's framed-connection reader,
// message pump and requester); on the server's side a reader thread hands
// the request to a responder thread (the simulated server's reader and
// serving threads). Rounds of ours and the baseline alternate.
//
// Every frame must leave in one send on both sides: a frame written in two
// sends without TCP_NODELAY waits for the peer's delayed acknowledgement
// (tens of milliseconds a round trip). The program counts the send calls of
// the requesting thread and of the server's serving thread per frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "BenchPeer.h"
#include "BenchSupport.h"
#include "platform/Sockets.h"
#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace {

using bench::fmt;
using bench::nowNs;
using bench::row;

// The bare client: the requesting thread sends the request frame in one send
// and waits; a reader thread takes frames off the socket and hands them to a
// pump thread, which hands each reply to the requester.
class BareClient {
public:
    explicit BareClient(std::uint16_t port) : request_(bench::requestFrame()) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bench::kLocalAddress);
        a.sin_port = htons(port);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("bare client connect");
            std::exit(2);
        }
        const int one = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reader_ = std::thread([this] { read(); });
        pump_ = std::thread([this] {
            while (auto frame = frames_.take()) {
                replies_.put(std::move(*frame));
            }
            replies_.close();
        });
    }
    ~BareClient() {
        ::shutdown(socket_, SHUT_RDWR);
        reader_.join();
        pump_.join();
        ::close(socket_);
    }
    // One round trip, in nanoseconds; the send calls it took are counted.
    std::int64_t roundTrip() {
        const std::int64_t start = nowNs();
        ++sends_;
        if (::send(socket_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
            std::fprintf(stderr, "bare send failed\n");
            std::exit(2);
        }
        if (!replies_.take()) {
            std::fprintf(stderr, "bare connection ended\n");
            std::exit(2);
        }
        return nowNs() - start;
    }
    long sends() const { return sends_; }

private:
    void read() {
        std::vector<std::uint8_t> buffer;
        std::uint8_t chunk[1024];
        for (;;) {
            const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (auto frame = bench::takeFrame(buffer)) {
                frames_.put(std::move(*frame));
            }
        }
        frames_.close();
    }

    std::vector<std::uint8_t> request_;
    int socket_ = -1;
    bench::HandOff<std::vector<std::uint8_t>> frames_;
    bench::HandOff<std::vector<std::uint8_t>> replies_;
    std::thread reader_;
    std::thread pump_;
    long sends_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
        bench::PeerSide side;
        return bench::runPeer([&side](const std::vector<std::string>& w) { return side.handle(w); });
    }
    const bench::Options options(argc, argv);
    const long perRound = static_cast<long>(options.number("requests", 1000));
    const int rounds = static_cast<int>(options.number("rounds", 4));
    const std::string item = "3 request round trip";

    bench::Peer peer;
    const auto server = peer.call("server " + std::string("7f000001"));
    svapi::SVApi::ServerInfo info{};
    const std::string text = common::addressToString(bench::kLocalAddress);
    std::memcpy(info.address, text.c_str(), text.size());
    info.port = static_cast<std::uint16_t>(std::stoi(server.at(1)));
    svapi::SVApi session("bench");
    if (session.connectRemote(info) != svapi::SVApi::ConnectSuccess) {
        std::fprintf(stderr, "the session did not connect\n");
        return 2;
    }
    const auto tcp = peer.call("tcpserver");
    BareClient bare(static_cast<std::uint16_t>(std::stoi(tcp.at(1))));

    std::vector<std::int64_t> ours;
    std::vector<std::int64_t> base;
    long oursRequests = 0;
    long failures = 0;
    const std::uint64_t sendsBefore = platform::sendCallsOnThisThread();
    const auto oursRound = [&](long n, bool keep) {
        for (long i = 0; i < n; ++i) {
            const std::int64_t start = nowNs();
            if (session.requestTracking(0) != svapi::SVApi::StartSuccess) {
                ++failures;
            }
            const std::int64_t took = nowNs() - start;
            ++oursRequests;
            if (keep) {
                ours.push_back(took);
            }
        }
    };
    const auto baseRound = [&](long n, bool keep) {
        for (long i = 0; i < n; ++i) {
            const std::int64_t took = bare.roundTrip();
            if (keep) {
                base.push_back(took);
            }
        }
    };
    oursRound(100, false);  // warm-up, not counted
    baseRound(100, false);
    for (int r = 0; r < rounds; ++r) {
        oursRound(perRound, true);
        baseRound(perRound, true);
    }
    const double clientSends =
        static_cast<double>(platform::sendCallsOnThisThread() - sendsBefore) / static_cast<double>(oursRequests);
    const auto serverSends = peer.call("serversends");  // sends <per reply> <requests>
    const auto bareServer = peer.call("tcpsends");      // sends <replies> <frames>

    bench::latencyRows(item, bench::statsOf(ours), bench::statsOf(base), 1.3, 2.0);
    const bool oneSend = clientSends == 1.0 && serverSends.at(1) == "1.000";
    row(item, "send calls per frame: client / server", fmt(clientSends, 3) + " / " + serverSends.at(1),
        "1 / " + fmt(std::stod(bareServer.at(1)) / std::max(1.0, std::stod(bareServer.at(2))), 3), "", "1 / 1",
        oneSend ? "met" : "SHORT");
    if (failures > 0) {
        row(item, "requests not answered with success", std::to_string(failures));
    }
    // Disconnecting: how long it takes, over a few connect and disconnect cycles.
    session.disconnect();
    std::vector<std::int64_t> walls;
    for (int i = 0; i < 20; ++i) {
        if (session.connectRemote(info) != svapi::SVApi::ConnectSuccess) {
            continue;
        }
        const std::int64_t t0 = nowNs();
        session.disconnect();
        walls.push_back(nowNs() - t0);
    }
    const bench::Stats d = bench::statsOf(walls);
    row("5 cost", "disconnect (n " + std::to_string(d.count) + "): median / max ms",
        fmt(d.medianUs / 1000.0, 2) + " / " + fmt(d.maxUs / 1000.0, 2));
    return 0;
}
