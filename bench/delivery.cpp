// Gaze delivery as the application feels it, on one data path of a connected
// session, each figure beside a bare baseline measured in the same run:
//
//   path=shm  a local server (127.0.0.1): the peer process writes into the
//             session's shared memory and releases its data-ready semaphore;
//             the baseline is a bare writer into a POSIX shared-memory region
//             and semaphore, read by a thread blocked on the semaphore that
//             copies the message and hands it through a mutex and condition
//             variable to a second thread.
//   path=udp  a remote server (127.0.0.2): the peer sends one datagram per
//             sample from 127.0.0.2; the baseline is a bare recvfrom thread
//             with the same single hand-off.
//
// Both receivers keep the session's rules: a stamp must be newer than the
// last (shared memory) and the hand-off queue keeps the newest two items.
// The latency of a sample is the monotonic clock in the gaze-sample listener
// (or the baseline's second thread) minus the stamp the writer put into it.
//
// parts=memory,latency,images,throughput,idle (default all but fixed) selects the measurements:
//   memory      resident memory after 10,000 and 1,000,000 delivered samples
//   latency     median, p99, max; rounds of ours and the baseline alternate
//   images      the same for eye images alone (shm only) at `image_rate` per
//               second: the writer puts its stamp into the image as well, the
//               eye-image listener reads it; the baseline's reader copies each
//               81,009-byte message into a new buffer and hands it on
//   throughput  2 kHz for `seconds` (with eye images at 500 Hz on shm), then
//               the highest paced rate each receiver takes without loss
//   idle        CPU of the connected session doing nothing for `idle` seconds
//   fixed       both receivers at one paced `rate` for `seconds` (for profiling;
//               add `threads` to see the CPU of every thread per round)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include "BenchPeer.h"
#include "BenchSupport.h"
#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace {

using bench::fmt;
using bench::nowNs;
using bench::row;

constexpr double kLossLimit = 0.001;  // 0.1 %

// The receiving side's record of what arrived: one writer thread (the
// session's data thread or the baseline's second thread).
class Collector {
public:
    void reset(std::size_t capacity) {
        latency_.assign(capacity, 0);
        count_.store(0);
        images_.store(0);
    }
    void add(std::int64_t stamp) {
        const std::int64_t now = nowNs();
        const std::size_t i = count_.load(std::memory_order_relaxed);
        if (i < latency_.size()) {
            latency_[i] = now - stamp;
        }
        count_.store(i + 1, std::memory_order_release);
    }
    void addImage() { images_.fetch_add(1, std::memory_order_relaxed); }
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    long images() const { return images_.load(); }
    std::vector<std::int64_t> latencies() const {
        const std::size_t n = std::min(count(), latency_.size());
        return std::vector<std::int64_t>(latency_.begin(), latency_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Waits until `expected` samples arrived, or nothing more arrives for 30 ms.
    void settle(std::size_t expected) const {
        std::size_t last = count();
        std::int64_t quietSince = nowNs();
        const std::int64_t deadline = nowNs() + 3000000000LL;
        while (count() < expected && nowNs() < deadline) {
            bench::sleepMs(1);
            const std::size_t n = count();
            if (n != last) {
                last = n;
                quietSince = nowNs();
            } else if (nowNs() - quietSince > 30000000LL) {
                break;
            }
        }
    }

private:
    std::vector<std::int64_t> latency_;
    std::atomic<std::size_t> count_{0};
    std::atomic<long> images_{0};
};

class GazeListener : public svapi::SVApi::SVGazeSampleCallback {
public:
    explicit GazeListener(Collector& c) : c_(c) {}
    void onGazeSample(const svapi::SVGazeSample& sample) override { c_.add(sample.stamp); }

private:
    Collector& c_;
};

// Counts the images; while `timed`, records their latency instead from the
// stamp the writer put at the start of each image.
class ImageListener : public svapi::SVApi::SVEyeImageCallback {
public:
    explicit ImageListener(Collector& c) : c_(c) {}
    void onEyeImage(const svapi::SVEyeImage& image) override {
        if (timed.load(std::memory_order_relaxed)) {
            std::int64_t stamp;
            std::memcpy(&stamp, image.data, sizeof stamp);
            c_.add(stamp);
        } else {
            c_.addImage();
        }
    }
    std::atomic<bool> timed{false};

private:
    Collector& c_;
};

struct Sent {
    long gaze = 0;
    long images = 0;
    std::int64_t elapsedNs = 0;
};

Sent parseSent(const std::vector<std::string>& w) {
    if (w.size() != 4 || w[0] != "sent") {
        std::fprintf(stderr, "unexpected answer from the peer\n");
        std::exit(2);
    }
    return Sent{std::stol(w[1]), std::stol(w[2]), std::stoll(w[3])};
}

std::string hex(std::uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "%x", v);
    return t;
}

// One of the two receivers of a measurement; `write` has the peer write
// samples at a rate and returns what it sent.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual Sent write(double rate, long count, double imageRate) = 0;
    // Eye images alone, their latency recorded like that of gaze samples.
    virtual Sent writeImages(double rate, long count) = 0;
    Collector collector;
};

// The session on the chosen path, its listeners and the simulated server.
class Session : public Receiver {
public:
    Session(bench::Peer& peer, bool local) : peer_(peer), local_(local), gaze_(collector), image_(collector) {
        const std::uint32_t address = local ? bench::kLocalAddress : bench::kRemoteAddress;
        const auto answer = peer_.call("server " + hex(address));
        svapi::SVApi::ServerInfo info{};
        const std::string text = common::addressToString(address);
        std::memcpy(info.address, text.c_str(), text.size());
        info.port = static_cast<std::uint16_t>(std::stoi(answer.at(1)));
        session_ = std::make_unique<svapi::SVApi>("bench");
        session_->registerGazeSampleListener(&gaze_);
        session_->registerEyeImageListener(&image_);
        if (session_->connectRemote(info) != svapi::SVApi::ConnectSuccess) {
            std::fprintf(stderr, "the session did not connect\n");
            std::exit(2);
        }
        const auto s = peer_.call("session");
        sessionId_ = s.at(1);
        udpPort_ = s.at(2);
    }
    ~Session() override {
        session_->registerGazeSampleListener(nullptr);
        session_->registerEyeImageListener(nullptr);
        session_->disconnect();
        session_.reset();
        peer_.call("stopserver");
    }
    Sent write(double rate, long count, double imageRate) override {
        const int timeout = 60000;
        if (local_) {
            return parseSent(peer_.call("shm " + sessionId_ + " " + fmt(rate, 0) + " " + std::to_string(count) +
                                            " " + fmt(imageRate, 0),
                                        timeout));
        }
        return parseSent(peer_.call("udp " + udpPort_ + " " + fmt(rate, 0) + " " + std::to_string(count), timeout));
    }
    Sent writeImages(double rate, long count) override {
        image_.timed = true;
        const Sent sent = parseSent(
            peer_.call("shmimages " + sessionId_ + " " + fmt(rate, 0) + " " + std::to_string(count), 60000));
        collector.settle(static_cast<std::size_t>(sent.gaze));
        image_.timed = false;
        return sent;
    }

private:
    bench::Peer& peer_;
    bool local_;
    GazeListener gaze_;
    ImageListener image_;
    std::unique_ptr<svapi::SVApi> session_;
    std::string sessionId_;
    std::string udpPort_;
};

using Message = std::array<std::uint8_t, 147>;

// The second thread of a baseline: takes each handed-off message and records it.
class SecondThread {
public:
    explicit SecondThread(Collector& c) : handOff_(2), thread_([this, &c] {
        while (auto m = handOff_.take()) {
            c.add(bench::stampOf(m->data()));
        }
    }) {}
    ~SecondThread() {
        handOff_.close();
        thread_.join();
    }
    void put(const Message& m) { handOff_.put(m); }

private:
    bench::HandOff<Message> handOff_;
    std::thread thread_;
};

// The second thread of the image baseline: the same, for copied images.
class SecondImageThread {
public:
    using Image = std::shared_ptr<std::uint8_t[]>;
    explicit SecondImageThread(Collector& c) : handOff_(2), thread_([this, &c] {
        while (auto m = handOff_.take()) {
            std::int64_t stamp;
            std::memcpy(&stamp, m->get() + common::dataMessageHeaderSize, sizeof stamp);
            c.add(stamp);
        }
    }) {}
    ~SecondImageThread() {
        handOff_.close();
        thread_.join();
    }
    void put(Image m) { handOff_.put(std::move(m)); }

private:
    bench::HandOff<Image> handOff_;
    std::thread thread_;
};

// Baseline of the local path: a POSIX shared-memory region and semaphore.
class BareShm : public Receiver {
public:
    explicit BareShm(bench::Peer& peer) : peer_(peer), second_(collector), secondImage_(collector) {
        const std::string base = "/svbench-" + std::to_string(getpid());
        shmName_ = base + "-data";
        semName_ = base + "-ready";
        const int fd = shm_open(shmName_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0 || ftruncate(fd, bench::kRegionSize) != 0) {
            std::perror("shm_open");
            std::exit(2);
        }
        view_ = static_cast<std::uint8_t*>(
            mmap(nullptr, bench::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        ready_ = sem_open(semName_.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (view_ == MAP_FAILED || ready_ == SEM_FAILED) {
            std::perror("bare shared memory");
            std::exit(2);
        }
        reader_ = std::thread([this] { read(); });
    }
    ~BareShm() override {
        stop_.store(true);
        sem_post(ready_);
        reader_.join();
        sem_close(ready_);
        sem_unlink(semName_.c_str());
        munmap(view_, bench::kRegionSize);
        shm_unlink(shmName_.c_str());
    }
    Sent write(double rate, long count, double) override {
        return parseSent(peer_.call(
            "bareshm " + shmName_ + " " + semName_ + " " + fmt(rate, 0) + " " + std::to_string(count), 60000));
    }
    Sent writeImages(double rate, long count) override {
        const Sent sent = parseSent(peer_.call("bareshm " + shmName_ + " " + semName_ + " " + fmt(rate, 0) + " " +
                                                   std::to_string(count) + " images",
                                               60000));
        collector.settle(static_cast<std::size_t>(sent.gaze));
        return sent;
    }

private:
    void read() {
        std::int64_t last = 0;
        std::int64_t lastImage = 0;
        for (;;) {
            while (sem_wait(ready_) != 0 && errno == EINTR) {
            }
            if (stop_.load()) {
                return;
            }
            std::int32_t length;
            std::memcpy(&length, view_, 4);
            if (length == static_cast<std::int32_t>(bench::kChannelCapacity)) {
                SecondImageThread::Image image(new std::uint8_t[bench::kChannelCapacity]);
                std::memcpy(image.get(), view_ + 4, bench::kChannelCapacity);
                const std::int64_t stamp = bench::stampOf(image.get());
                if (stamp > lastImage) {
                    lastImage = stamp;
                    secondImage_.put(std::move(image));
                }
                continue;
            }
            if (length != static_cast<std::int32_t>(sizeof(Message))) {
                continue;
            }
            Message m;
            std::memcpy(m.data(), view_ + 4, m.size());
            const std::int64_t stamp = bench::stampOf(m.data());
            if (stamp <= last) {
                continue;
            }
            last = stamp;
            second_.put(m);
        }
    }

    bench::Peer& peer_;
    std::string shmName_;
    std::string semName_;
    std::uint8_t* view_ = nullptr;
    sem_t* ready_ = nullptr;
    std::atomic<bool> stop_{false};
    SecondThread second_;
    SecondImageThread secondImage_;
    std::thread reader_;
};

// Baseline of the remote path: a bare recvfrom thread.
class BareUdp : public Receiver {
public:
    explicit BareUdp(bench::Peer& peer) : peer_(peer), second_(collector) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bench::kLocalAddress);
        socklen_t n = sizeof a;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            std::perror("bare udp");
            std::exit(2);
        }
        port_ = ntohs(a.sin_port);
        reader_ = std::thread([this] { read(); });
    }
    ~BareUdp() override {
        stop_.store(true);
        ::shutdown(socket_, SHUT_RD);  // ends the blocked recvfrom
        reader_.join();
        ::close(socket_);
    }
    Sent write(double rate, long count, double) override {
        return parseSent(
            peer_.call("udp " + std::to_string(port_) + " " + fmt(rate, 0) + " " + std::to_string(count), 60000));
    }
    Sent writeImages(double, long) override { return Sent{}; }  // images go by shared memory only

private:
    void read() {
        std::vector<std::uint8_t> buffer(64000);
        for (;;) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (stop_.load()) {
                return;
            }
            if (got != static_cast<ssize_t>(sizeof(Message)) || ntohl(from.sin_addr.s_addr) != bench::kRemoteAddress) {
                continue;
            }
            Message m;
            std::memcpy(m.data(), buffer.data(), m.size());
            second_.put(m);
        }
    }

    bench::Peer& peer_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    SecondThread second_;
    std::thread reader_;
};

struct Round {
    std::vector<std::int64_t> latencies;
    long sent = 0;
    std::size_t delivered = 0;
    long imagesSent = 0;
    long imagesDelivered = 0;
    std::int64_t cpuNs = 0;
    std::int64_t elapsedNs = 0;
};

// With threads=1 on the command line, every round also reports the CPU of
// each thread of this process that used more than a millisecond, and the
// datagrams the machine dropped meanwhile for a full receive buffer.
bool gThreadReport = false;

// The machine's count of datagrams dropped for a full receive buffer.
long udpReceiveBufferErrors() {
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[512];
    long value = -1;
    bool header = false;
    int column = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Udp:", 4) != 0) {
            continue;
        }
        std::istringstream words(line + 4);
        std::vector<std::string> w;
        for (std::string x; words >> x;) {
            w.push_back(x);
        }
        if (!header) {
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (w[i] == "RcvbufErrors") {
                    column = static_cast<int>(i);
                }
            }
            header = true;
        } else if (column >= 0 && static_cast<std::size_t>(column) < w.size()) {
            value = std::stol(w[static_cast<std::size_t>(column)]);
        }
    }
    std::fclose(f);
    return value;
}

Round runRound(Receiver& r, double rate, long count, double imageRate, bool keepLatencies = true,
               bool imagesAlone = false) {
    r.collector.reset(keepLatencies ? static_cast<std::size_t>(count) : 0);
    std::map<int, std::int64_t> before;
    const long bufferErrors = gThreadReport ? udpReceiveBufferErrors() : 0;
    if (gThreadReport) {
        for (int id : bench::threadIds()) {
            before[id] = bench::threadCpuNs(id);
        }
    }
    const std::int64_t cpu0 = bench::processCpuNs();
    const Sent sent = imagesAlone ? r.writeImages(rate, count) : r.write(rate, count, imageRate);
    r.collector.settle(static_cast<std::size_t>(sent.gaze));
    if (gThreadReport) {
        std::fprintf(stderr, "round %.0f/s, %ld dropped for a full UDP receive buffer, %zu delivered:", rate,
                     udpReceiveBufferErrors() - bufferErrors, r.collector.count());
        for (const auto& [id, ns] : before) {
            const std::int64_t used = bench::threadCpuNs(id) - ns;
            if (used > 1000000) {
                std::fprintf(stderr, " %d:%.1fms", id, static_cast<double>(used) / 1e6);
            }
        }
        std::fprintf(stderr, "\n");
    }
    Round round;
    round.cpuNs = bench::processCpuNs() - cpu0;
    round.sent = sent.gaze;
    round.delivered = r.collector.count();
    round.imagesSent = sent.images;
    round.imagesDelivered = r.collector.images();
    round.elapsedNs = sent.elapsedNs;
    if (keepLatencies) {
        round.latencies = r.collector.latencies();
    }
    return round;
}

double lossOf(const Round& r) {
    return r.sent > 0 ? 1.0 - static_cast<double>(r.delivered) / static_cast<double>(r.sent) : 0;
}

std::string percent(double fraction, int decimals = 2) { return fmt(fraction * 100.0, decimals) + "%"; }

std::unique_ptr<Receiver> makeBaseline(bench::Peer& peer, bool local) {
    if (local) {
        return std::make_unique<BareShm>(peer);
    }
    return std::make_unique<BareUdp>(peer);
}

void measureMemory(Session& session, const std::string& item, std::size_t target) {
    // 10,000 samples at 4 kHz, a pause, then samples at 80 kHz (about the
    // most either path delivers per second here) until `target` have been
    // delivered; resident memory at both points.
    std::size_t delivered = 0;
    for (int i = 0; i < 20 && delivered < 10000; ++i) {
        delivered += runRound(session, 4000, 2000, 0, false).delivered;
    }
    bench::sleepMs(100);
    const std::size_t first = delivered;
    const long rssFirst = bench::residentKiB();
    const std::int64_t deadline = nowNs() + 90000000000LL;
    while (delivered < target && nowNs() < deadline) {
        delivered += runRound(session, 80000, 200000, 0, false).delivered;
    }
    bench::sleepMs(100);
    const long rssLast = bench::residentKiB();
    row(item, "resident KiB after " + std::to_string(first) + " samples", std::to_string(rssFirst));
    row(item, "resident KiB after " + std::to_string(delivered) + " samples", std::to_string(rssLast), "",
        "", "flat", rssLast - rssFirst <= 256 ? "met" : "SHORT");
}

void measureLatency(bench::Peer& peer, Session& session, bool local, const std::string& item, double rate,
                    long perRound, int rounds) {
    auto baseline = makeBaseline(peer, local);
    // A short warm-up of both, not counted.
    runRound(session, rate, 200, 0);
    runRound(*baseline, rate, 200, 0);
    std::vector<std::int64_t> ours;
    std::vector<std::int64_t> base;
    std::int64_t oursCpu = 0, baseCpu = 0;
    std::size_t oursN = 0, baseN = 0;
    for (int i = 0; i < rounds; ++i) {
        Round a = runRound(session, rate, perRound, 0);
        Round b = runRound(*baseline, rate, perRound, 0);
        ours.insert(ours.end(), a.latencies.begin(), a.latencies.end());
        base.insert(base.end(), b.latencies.begin(), b.latencies.end());
        oursCpu += a.cpuNs;
        baseCpu += b.cpuNs;
        oursN += a.delivered;
        baseN += b.delivered;
    }
    bench::latencyRows(item, bench::statsOf(ours), bench::statsOf(base), 1.3, 2.0);
    const double oc = oursN ? static_cast<double>(oursCpu) / 1000.0 / static_cast<double>(oursN) : 0;
    const double bc = baseN ? static_cast<double>(baseCpu) / 1000.0 / static_cast<double>(baseN) : 0;
    row(item, "receiving CPU us per sample at " + fmt(rate / 1000, 0) + " kHz", fmt(oc, 1), fmt(bc, 1),
        bc > 0 ? fmt(oc / bc, 2) : "");
}

void measureImageLatency(bench::Peer& peer, Session& session, const std::string& item, double rate,
                         long perRound, int rounds) {
    auto baseline = makeBaseline(peer, true);
    runRound(session, rate, 50, 0, true, true);
    runRound(*baseline, rate, 50, 0, true, true);
    std::vector<std::int64_t> ours;
    std::vector<std::int64_t> base;
    std::int64_t oursCpu = 0, baseCpu = 0, oursElapsed = 0, baseElapsed = 0;
    for (int i = 0; i < rounds; ++i) {
        Round a = runRound(session, rate, perRound, 0, true, true);
        Round b = runRound(*baseline, rate, perRound, 0, true, true);
        ours.insert(ours.end(), a.latencies.begin(), a.latencies.end());
        base.insert(base.end(), b.latencies.begin(), b.latencies.end());
        oursCpu += a.cpuNs;
        baseCpu += b.cpuNs;
        oursElapsed += a.elapsedNs;
        baseElapsed += b.elapsedNs;
    }
    // Each image is read once, straight into the record the listener gets:
    // the target is the bare receiver's median within 1.15 times.
    bench::latencyRows(item, bench::statsOf(ours), bench::statsOf(base), 1.15, 2.0);
    const auto share = [](std::int64_t cpu, std::int64_t elapsed) {
        return static_cast<double>(cpu) / static_cast<double>(std::max<std::int64_t>(1, elapsed));
    };
    row(item, "CPU receiving eye images at " + fmt(rate, 0) + " Hz", percent(share(oursCpu, oursElapsed), 2),
        percent(share(baseCpu, baseElapsed), 2),
        baseCpu > 0 ? fmt(share(oursCpu, oursElapsed) / share(baseCpu, baseElapsed), 2) : "");
}

void measureThroughput(bench::Peer& peer, Session& session, bool local, const std::string& item,
                       const std::string& costItem, double seconds, double step) {
    const double imageRate = local ? 500 : 0;
    const long count = static_cast<long>(2000 * seconds);
    const Round paced = runRound(session, 2000, count, imageRate, false);
    const double loss = lossOf(paced);
    row(item, "2 kHz for " + fmt(seconds, 0) + " s: gaze delivered",
        std::to_string(paced.delivered) + "/" + std::to_string(paced.sent) + " (lost " + percent(loss) + ")", "", "",
        "lost <= 0.1%", loss <= kLossLimit ? "met" : "SHORT");
    if (local) {
        const double imageLoss =
            paced.imagesSent ? 1.0 - static_cast<double>(paced.imagesDelivered) / static_cast<double>(paced.imagesSent)
                             : 0;
        row(item, "500 Hz eye images alongside: delivered",
            std::to_string(paced.imagesDelivered) + "/" + std::to_string(paced.imagesSent) + " (lost " +
                percent(imageLoss) + ")");
    }
    const double cpuShare = static_cast<double>(paced.cpuNs) / static_cast<double>(paced.elapsedNs);
    row(costItem, std::string("CPU streaming 2 kHz") + (local ? " + images 500 Hz" : ""), percent(cpuShare, 1) + " of a core");

    // Like for like beside the bare receiver: gaze alone (eye images share the
    // single slot with the gaze samples), in one-second rounds of ours and
    // the baseline taking turns, so that both see the same machine.
    auto baseline = makeBaseline(peer, local);
    long aSent = 0, aDelivered = 0, bSent = 0, bDelivered = 0;
    std::int64_t bCpu = 0, bElapsed = 0;
    for (int i = 0; i < static_cast<int>(seconds / 2 + 0.5); ++i) {
        const Round a = runRound(session, 2000, 2000, 0, false);
        const Round b = runRound(*baseline, 2000, 2000, 0, false);
        aSent += a.sent;
        aDelivered += static_cast<long>(a.delivered);
        bSent += b.sent;
        bDelivered += static_cast<long>(b.delivered);
        bCpu += b.cpuNs;
        bElapsed += b.elapsedNs;
    }
    const auto lost = [](long sent, long delivered) {
        return sent > 0 ? 1.0 - static_cast<double>(delivered) / static_cast<double>(sent) : 0.0;
    };
    row(item, "  gaze alone, 1 s rounds taking turns: lost",
        std::to_string(aDelivered) + "/" + std::to_string(aSent) + " (" + percent(lost(aSent, aDelivered)) + ")",
        std::to_string(bDelivered) + "/" + std::to_string(bSent) + " (" + percent(lost(bSent, bDelivered)) + ")");
    row(costItem, "  bare receiver, CPU at 2 kHz (gaze only)", "",
        percent(static_cast<double>(bCpu) / static_cast<double>(std::max<std::int64_t>(1, bElapsed)), 1) +
            " of a core");

    // Both at rising paced rates (doubling from 4 kHz, `step` seconds each):
    // the highest rate each takes with at most 0.1 % lost, and the loss at
    // every step.
    double bestOurs = 0, bestBase = 0, peakOurs = 0, peakBase = 0;
    bool oursLost = false, baseLost = false;
    const auto rateOf = [](const Round& r, double count) {
        return r.elapsedNs > 0 ? count * 1e9 / static_cast<double>(r.elapsedNs) : 0;
    };
    for (double rate = 4000; rate <= 256000 && !(oursLost && baseLost && rate > 64000); rate *= 2) {
        const long n = static_cast<long>(rate * step);
        const Round a = runRound(session, rate, n, 0, false);
        const Round b = runRound(*baseline, rate, n, 0, false);
        const double sentRate = rateOf(a, static_cast<double>(a.sent));
        const double sentRateB = rateOf(b, static_cast<double>(b.sent));
        peakOurs = std::max(peakOurs, rateOf(a, static_cast<double>(a.delivered)));
        peakBase = std::max(peakBase, rateOf(b, static_cast<double>(b.delivered)));
        if (!oursLost && lossOf(a) <= kLossLimit) {
            bestOurs = sentRate;
        } else {
            oursLost = true;
        }
        if (!baseLost && lossOf(b) <= kLossLimit) {
            bestBase = sentRateB;
        } else {
            baseLost = true;
        }
        row(item, "  paced " + fmt(rate / 1000, 0) + " k/s (sent " + fmt(sentRate / 1000, 0) + "/" +
                      fmt(sentRateB / 1000, 0) + " k/s): lost",
            percent(lossOf(a)), percent(lossOf(b)));
    }
    row(item, "highest paced rate with <= 0.1% lost, k/s", fmt(bestOurs / 1000, 1), fmt(bestBase / 1000, 1),
        bestBase > 0 ? fmt(bestOurs / bestBase, 2) : "");
    row(item, "most delivered per second at any step, k/s", fmt(peakOurs / 1000, 1), fmt(peakBase / 1000, 1),
        peakBase > 0 ? fmt(peakOurs / peakBase, 2) : "");
}

void measureIdle(const std::string& item, double seconds) {
    const std::int64_t cpu0 = bench::processCpuNs();
    const std::int64_t t0 = nowNs();
    bench::sleepMs(static_cast<int>(seconds * 1000));
    const double share = static_cast<double>(bench::processCpuNs() - cpu0) / static_cast<double>(nowNs() - t0);
    row(item, "CPU idle connected, " + fmt(seconds, 0) + " s", percent(share, 3) + " of a core", "", "", "< 2%",
        share < 0.02 ? "met" : "SHORT");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
        bench::PeerSide side;
        return bench::runPeer([&side](const std::vector<std::string>& w) { return side.handle(w); });
    }
    const bench::Options options(argc, argv);
    gThreadReport = options.has("threads");
    const bool local = options.text("path", "shm") != "udp";
    const std::string parts = options.text("parts", "memory,latency,images,throughput,idle");
    const auto wants = [&parts](const char* p) { return parts.find(p) != std::string::npos; };
    const std::string item = local ? "1 local gaze (shm)" : "2 remote gaze (udp)";
    const std::string throughputItem = local ? "4 throughput local" : "4 throughput remote";
    const std::string costItem = local ? "5 cost local" : "5 cost remote";

    bench::Peer peer;
    if (wants("memory")) {
        Session session(peer, local);
        measureMemory(session, costItem, static_cast<std::size_t>(options.number("memory_samples", 1000000)));
    }
    Session session(peer, local);
    if (wants("latency")) {
        measureLatency(peer, session, local, item, options.number("rate", 2000),
                       static_cast<long>(options.number("samples", 250)), static_cast<int>(options.number("rounds", 24)));
    }
    if (local && wants("images")) {
        measureImageLatency(peer, session, "1 local eye images (shm)", options.number("image_rate", 250),
                            static_cast<long>(options.number("image_samples", 100)),
                            static_cast<int>(options.number("rounds", 24)));
    }
    if (wants("throughput")) {
        measureThroughput(peer, session, local, throughputItem, costItem, options.number("seconds", 10),
                          options.number("step", 0.5));
    }
    if (wants("fixed")) {
        // One paced rate for both receivers, `repeat` turns each: for profiling.
        const double rate = options.number("rate", 64000);
        const long n = static_cast<long>(rate * options.number("seconds", 1));
        auto baseline = makeBaseline(peer, local);
        double oursLost = 0, baseLost = 0;
        const int turns = static_cast<int>(options.number("repeat", 1));
        for (int i = 0; i < turns; ++i) {
            oursLost += lossOf(runRound(session, rate, n, 0, false));
            baseLost += lossOf(runRound(*baseline, rate, n, 0, false));
        }
        row(item, "fixed " + fmt(rate / 1000, 0) + " k/s, " + std::to_string(turns) + " turns: mean lost",
            percent(oursLost / turns), percent(baseLost / turns));
    }
    if (wants("idle")) {
        measureIdle(costItem, options.number("idle", 10));
    }
    return 0;
}
