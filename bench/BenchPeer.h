// The server's side of the end-to-end benchmarks, run in the peer process
// (see BenchSupport.h). It holds the simulated server for the session's
// command channel, and the writers of the data stream:
//   - into the session's own shared memory as the server writes it: the
//     semaphores through the library's server halves (NamedSemaphore::open),
//     the message, encoded once and its stamp rewritten before each write,
//     through a view of the mapping (SharedMemoryMapping::open) under the
//     lock, as the bare writer writes its region;
//   - into a bare POSIX shared-memory region and semaphore (the baseline);
//   - as UDP datagrams from 127.0.0.2 (the remote server's address) to a port
//     on 127.0.0.1, for the session and for the bare receiver alike;
// and a bare TCP server that answers each request frame with a reply frame
// after one thread hand-off, as the simulated server does.
//
// Every stamp is nowNs() taken immediately before the message is written.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "BenchSupport.h"
#include "common/Version.h"
#include "platform/Sockets.h"
#include "protocol/DataMessages.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"
#include "support/SimServer.h"
#include "transport/FramedConnection.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"

namespace bench {

inline constexpr std::uint32_t kLocalAddress = 0x7F000001;   // 127.0.0.1: shared memory
inline constexpr std::uint32_t kRemoteAddress = 0x7F000002;  // 127.0.0.2: UDP
inline constexpr int kChannelCapacity = 81009;
inline constexpr int kRegionSize = kChannelCapacity + 4;

// A gaze-sample message with every group present; the stamp at bytes 1..8.
inline std::vector<std::uint8_t> gazeMessage() {
    return common::encodeGazeSample(svtest::makeGazeSample(1));
}

inline void putStamp(std::vector<std::uint8_t>& message, std::int64_t stamp) {
    std::memcpy(message.data() + 1, &stamp, sizeof stamp);
}

// An eye-image message whose stamp is also written at the start of the image
// itself (bytes 9..16 of the message), where a listener can read it.
inline std::vector<std::uint8_t> imageMessage() {
    auto image = std::make_unique<svapi::SVEyeImage>();
    std::memset(image->data, 0x5A, sizeof image->data);
    return common::encodeEyeImage(1, *image);
}

inline void putImageStamp(std::vector<std::uint8_t>& message, std::int64_t stamp) {
    std::memcpy(message.data() + 1, &stamp, sizeof stamp);
    std::memcpy(message.data() + common::dataMessageHeaderSize, &stamp, sizeof stamp);
}

inline std::int64_t stampOf(const std::uint8_t* message) {
    std::int64_t stamp;
    std::memcpy(&stamp, message + 1, sizeof stamp);
    return stamp;
}

// The reply frame of a request answered with code 0, and the frame of a
// requestTracking request: the bytes both sides of the bare ping-pong send.
inline std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame = common::encodeFramePrefix(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}
inline std::vector<std::uint8_t> replyFrame() {
    return framed(common::encodeServerMessage(
        common::ServerMessage(static_cast<common::ServerMessageCode>(0)), common::protocolVersion()));
}
inline std::vector<std::uint8_t> requestFrame() {
    return framed(common::encodeRequest(common::makeRequest(common::RequestKind::RequestTracking, 0)));
}

// Takes complete frames off the front of a byte buffer (1-byte prefix below
// 255, else 0xFF and a 32-bit little-endian length).
inline std::optional<std::vector<std::uint8_t>> takeFrame(std::vector<std::uint8_t>& buffer) {
    if (buffer.empty()) {
        return std::nullopt;
    }
    std::size_t header = 1;
    std::size_t length = buffer[0];
    if (length == 0xFF) {
        if (buffer.size() < 5) {
            return std::nullopt;
        }
        std::uint32_t n;
        std::memcpy(&n, buffer.data() + 1, 4);
        header = 5;
        length = n;
    }
    if (buffer.size() < header + length) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> frame(buffer.begin() + static_cast<std::ptrdiff_t>(header),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(header + length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(header + length));
    return frame;
}

// A blocking hand-off between two threads: mutex, condition variable, queue.
// With a capacity, a full queue drops its oldest item first (the session's
// rule for its data queue, which keeps the newest two).
template <typename T>
class HandOff {
public:
    explicit HandOff(std::size_t capacity = 0) : capacity_(capacity) {}

    void put(T value) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (capacity_ != 0 && items_.size() >= capacity_) {
                items_.pop_front();
            }
            items_.push_back(std::move(value));
        }
        signal_.notify_one();
    }
    // Empty once closed and drained.
    std::optional<T> take() {
        std::unique_lock<std::mutex> guard(lock_);
        signal_.wait(guard, [this] { return !items_.empty() || closed_; });
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        signal_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Writes gazeCount gaze messages at gazeRate per second (0: as fast as the
// writer goes) and, between them, eye images at imageRate per second. Returns
// the counts written and the time taken.
//
// A writer that was held up (the machine is shared) does not catch up in a
// burst, which would overwrite the single shared-memory slot faster than any
// reader could empty it: each write keeps at least half its nominal distance
// from the one before, and the schedule slips instead.
struct WriteResult {
    long gaze = 0;
    long images = 0;
    std::int64_t elapsedNs = 0;
};

template <typename WriteGaze, typename WriteImage>
WriteResult paced(double gazeRate, long gazeCount, double imageRate, WriteGaze&& writeGaze,
                  WriteImage&& writeImage) {
    WriteResult r;
    const double gazePeriod = gazeRate > 0 ? 1e9 / gazeRate : 0;
    const double imagePeriod = imageRate > 0 && gazeRate > 0 ? 1e9 / imageRate : 0;
    const std::int64_t start = nowNs() + 1000000;
    std::int64_t shift = 0;
    std::int64_t lastNominal = 0;
    std::int64_t lastWrite = 0;
    bool first = true;
    while (r.gaze < gazeCount) {
        const std::int64_t gazeAt = static_cast<std::int64_t>(gazePeriod * static_cast<double>(r.gaze));
        // Images fall half a gaze period after a gaze sample, between two writes.
        const std::int64_t imageAt =
            imagePeriod > 0 ? static_cast<std::int64_t>(gazePeriod / 2 + imagePeriod * static_cast<double>(r.images))
                            : INT64_MAX;
        const bool image = imageAt < gazeAt;
        const std::int64_t nominal = image ? imageAt : gazeAt;
        if (gazePeriod > 0) {
            std::int64_t target = start + nominal + shift;
            if (!first) {
                const std::int64_t earliest = lastWrite + (nominal - lastNominal) / 2;
                if (target < earliest) {
                    shift += earliest - target;
                    target = earliest;
                }
            }
            waitUntilNs(target);
        }
        if (image) {
            writeImage();
            ++r.images;
        } else {
            writeGaze();
            ++r.gaze;
        }
        lastWrite = nowNs();
        lastNominal = nominal;
        first = false;
    }
    r.elapsedNs = nowNs() - start;
    return r;
}

inline std::string sentLine(const WriteResult& r) {
    return "sent " + std::to_string(r.gaze) + " " + std::to_string(r.images) + " " +
           std::to_string(r.elapsedNs);
}

// The bare TCP server: a reader thread takes each frame off the socket and
// hands it to a responder thread, which answers with the reply frame in one
// send (the simulated server's reader and serving threads, without decoding).
class BareTcpServer {
public:
    BareTcpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLocalAddress);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            std::perror("bare tcp server");
            std::exit(2);
        }
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { serve(); });
    }
    ~BareTcpServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
        handOff_.close();
        accepter_.join();
        if (responder_.joinable()) {
            responder_.join();
        }
        ::close(listener_);
        if (client_ >= 0) {
            ::close(client_);
        }
    }
    std::uint16_t port() const { return port_; }
    long sends() const { return sends_.load(); }
    long frames() const { return frames_.load(); }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) {
            return;
        }
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        responder_ = std::thread([this] {
            const std::vector<std::uint8_t> reply = replyFrame();
            while (handOff_.take()) {
                ++sends_;
                ::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
        std::vector<std::uint8_t> buffer;
        std::uint8_t chunk[1024];
        for (;;) {
            const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (auto frame = takeFrame(buffer)) {
                ++frames_;
                handOff_.put(std::move(*frame));
            }
        }
        handOff_.close();
    }

    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepter_;
    std::thread responder_;
    HandOff<std::vector<std::uint8_t>> handOff_;
    std::atomic<long> sends_{0};
    std::atomic<long> frames_{0};
};

// The peer's state and its commands.
class PeerSide {
public:
    std::string handle(const std::vector<std::string>& w) {
        const std::string& c = w[0];
        if (c == "server" && w.size() == 2) {
            svtest::SimServer::Options options;
            options.address = static_cast<std::uint32_t>(std::stoul(w[1], nullptr, 16));
            server_ = std::make_unique<svtest::SimServer>(options);
            server_->onRequest([this](const common::RequestMessage& request) {
                // On the server's thread, right after its reply went out.
                if (request.kind == common::RequestKind::RequestTracking) {
                    const long sends = static_cast<long>(platform::sendCallsOnThisThread());
                    if (trackingRequests_++ == 0) {
                        firstSends_ = sends;
                    }
                    lastSends_ = sends;
                }
            });
            return server_->listening() ? "port " + std::to_string(server_->port()) : "error listen";
        }
        if (c == "session") {
            if (!server_ || !server_->waitForRequests(1)) {
                return "error no connect request";
            }
            const auto connect = server_->lastRequest(common::RequestKind::Connect);
            if (!connect) {
                return "error no connect request";
            }
            return "session " + std::to_string(connect->sessionId.value_or(0)) + " " +
                   std::to_string(connect->udpPort.value_or(0));
        }
        if (c == "serversends") {
            // Sends of the serving thread per reply, between the first and the last.
            const long n = trackingRequests_.load();
            const double perReply =
                n > 1 ? static_cast<double>(lastSends_ - firstSends_) / static_cast<double>(n - 1) : 0;
            return "sends " + fmt(perReply, 3) + " " + std::to_string(n);
        }
        if (c == "shm" && w.size() == 5) {
            // shm <sessionId> <gazeRate> <gazeCount> <imageRate>
            return writeSessionShm(std::stoi(w[1]), std::stod(w[2]), std::stol(w[3]), std::stod(w[4]));
        }
        if (c == "shmimages" && w.size() == 4) {
            // shmimages <sessionId> <imageRate> <imageCount>: eye images alone
            return writeSessionImages(std::stoi(w[1]), std::stod(w[2]), std::stol(w[3]));
        }
        if (c == "bareshm" && (w.size() == 5 || w.size() == 6)) {
            // bareshm <shmName> <semName> <rate> <count> [images]
            return writeBareShm(w[1], w[2], std::stod(w[3]), std::stol(w[4]), w.size() == 6);
        }
        if (c == "udp" && w.size() == 4) {
            // udp <port> <gazeRate> <gazeCount>
            return writeUdp(static_cast<std::uint16_t>(std::stoi(w[1])), std::stod(w[2]), std::stol(w[3]));
        }
        if (c == "tcpserver") {
            tcp_ = std::make_unique<BareTcpServer>();
            return "port " + std::to_string(tcp_->port());
        }
        if (c == "tcpsends") {
            return "sends " + std::to_string(tcp_ ? tcp_->sends() : 0) + " " +
                   std::to_string(tcp_ ? tcp_->frames() : 0);
        }
        if (c == "stopserver") {
            server_.reset();
            tcp_.reset();
            return "ok";
        }
        return "error unknown command " + c;
    }

private:
    // The session's objects as the server uses them: the lock and the
    // data-ready semaphore through the library's opening side, the message
    // written through a view of the mapping under the lock.
    struct SessionWriter {
        explicit SessionWriter(std::int32_t sessionId) {
            const std::string id = std::to_string(sessionId);
            const std::string channel = common::sharedObjectName(common::kSharedObjectDataChannel) + id;
            ok = mapping.open(channel, kRegionSize) && lock.open(channel + common::sharedLockSuffix()) &&
                 dataReady.open(common::sharedObjectName(common::kSharedObjectDataReady) + id);
        }
        void write(const std::vector<std::uint8_t>& message) {
            const std::int32_t length = static_cast<std::int32_t>(message.size());
            lock.wait();
            std::memcpy(mapping.view() + 4, message.data(), message.size());
            std::memcpy(mapping.view(), &length, 4);
            lock.release();
            dataReady.release();
        }
        common::SharedMemoryMapping mapping;
        common::NamedSemaphore lock;
        common::NamedSemaphore dataReady;
        bool ok = false;
    };

    std::string writeSessionShm(std::int32_t sessionId, double gazeRate, long count, double imageRate) {
        SessionWriter writer(sessionId);
        if (!writer.ok) {
            return "error shared memory of session " + std::to_string(sessionId);
        }
        std::vector<std::uint8_t> gaze = gazeMessage();
        auto image = std::make_unique<svapi::SVEyeImage>();
        std::memset(image->data, 0x5A, sizeof image->data);
        std::vector<std::uint8_t> imageMessage = common::encodeEyeImage(1, *image);
        const WriteResult r = paced(
            gazeRate, count, imageRate,
            [&] {
                putStamp(gaze, nowNs());
                writer.write(gaze);
            },
            [&] {
                putStamp(imageMessage, nowNs());
                writer.write(imageMessage);
            });
        return sentLine(r);
    }

    // Eye images alone, counted as the "gaze" writes of the schedule.
    std::string writeSessionImages(std::int32_t sessionId, double rate, long count) {
        SessionWriter writer(sessionId);
        if (!writer.ok) {
            return "error shared memory of session " + std::to_string(sessionId);
        }
        std::vector<std::uint8_t> image = imageMessage();
        const WriteResult r = paced(
            rate, count, 0,
            [&] {
                putImageStamp(image, nowNs());
                writer.write(image);
            },
            [] {});
        return sentLine(r);
    }

    std::string writeBareShm(const std::string& shmName, const std::string& semName, double gazeRate,
                             long count, bool images) {
        const int fd = shm_open(shmName.c_str(), O_RDWR, 0);
        sem_t* ready = sem_open(semName.c_str(), 0);
        if (fd < 0 || ready == SEM_FAILED) {
            return "error bare shared memory";
        }
        void* view = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view == MAP_FAILED) {
            sem_close(ready);
            return "error bare mapping";
        }
        auto* region = static_cast<std::uint8_t*>(view);
        std::vector<std::uint8_t> gaze = images ? imageMessage() : gazeMessage();
        const std::int32_t length = static_cast<std::int32_t>(gaze.size());
        const WriteResult r = paced(
            gazeRate, count, 0,
            [&] {
                if (images) {
                    putImageStamp(gaze, nowNs());
                } else {
                    putStamp(gaze, nowNs());
                }
                std::memcpy(region + 4, gaze.data(), gaze.size());
                std::memcpy(region, &length, 4);
                sem_post(ready);
            },
            [] {});
        munmap(view, kRegionSize);
        sem_close(ready);
        return sentLine(r);
    }

    std::string writeUdp(std::uint16_t port, double gazeRate, long count) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(kRemoteAddress);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return "error udp socket";
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLocalAddress);
        to.sin_port = htons(port);
        std::vector<std::uint8_t> gaze = gazeMessage();
        long failed = 0;
        const WriteResult r = paced(
            gazeRate, count, 0,
            [&] {
                putStamp(gaze, nowNs());
                if (::sendto(s, gaze.data(), gaze.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                    ++failed;
                }
            },
            [] {});
        ::close(s);
        if (failed > 0) {
            std::fprintf(stderr, "peer: %ld datagrams not sent\n", failed);
        }
        WriteResult sent = r;
        sent.gaze -= failed;
        return sentLine(sent);
    }

    std::unique_ptr<svtest::SimServer> server_;
    std::unique_ptr<BareTcpServer> tcp_;
    std::atomic<long> trackingRequests_{0};
    long firstSends_ = 0;
    long lastSends_ = 0;
};

}  // namespace bench
