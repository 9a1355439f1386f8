/*
 * Plays the eye-tracker server for the tests: accepts one TCP client at a time, records and
 * answers its requests, and sends gaze samples and eye images through shared memory or UDP. The
 * accept thread replaces the previous client by a new one; that client's own thread decodes
 * frames, sets up the data path on Connect, picks the reply and then applies the request's effect.
 * A calibration or validation becomes a list of timed messages that the procedure thread sends,
 * and an optional stream thread produces moving gaze data. lock_ guards the shared script, the
 * request list, the current client and the procedure; it is released before frames go out and
 * before a client's thread is joined, because that thread takes it too. State changes are
 * announced through changed_, on which the tests' bounded waits sleep.
 */
#include "support/SimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>

#include "common/Version.h"
#include "transport/FramedConnection.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"
#include "transport/TcpSocket.h"
#include "transport/TcpStream.h"
#include "transport/UdpConnection.h"

namespace svtest {

namespace {

// Ticks are 100 ns long. This wait bounds how long serveClient can go without looking at stopping_
// again.
constexpr std::int64_t kReceivePollTicks = 1000000;  // 100 ms
// Given to the channel as its capacity; openSharedMemory maps 4 bytes more for the raw view, whose
// first 4 bytes are the slot's length field.
constexpr int kChannelCapacity = 81009;
// How long a write into the client's shared memory waits for the client to
// let go of the slot's lock: the server's threads never wait on it for good.
constexpr std::int64_t kSlotLockTicks = 10000000;  // 1 s
constexpr double kPi = 3.14159265358979323846;

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// One accepted connection with what its requests have set so far. It is held by shared_ptr because
// the serving, procedure and stream threads and the test's own calls may still use it after a
// newer client has taken its place. Its thread has to be joined before the last reference goes,
// since destroying a joinable std::thread ends the program.
struct SimServer::Client {
    std::unique_ptr<common::FramedConnection> connection;
    std::thread thread;
    // Set under lock_ when serveClient ends, so that a wait on changed_ cannot miss the change
    // between its test and its sleep.
    std::atomic<bool> gone{false};
    // In host byte order and filled in before the client is published; UDP data goes to this
    // address.
    std::uint32_t peerAddress = 0;
    // Frames of the serving thread, the procedure thread and the test's own
    // sends never interleave.
    std::mutex sendLock;

    // What the client has asked for, as the streaming thread reads it.
    std::atomic<bool> accepted{false};  // reply 11 sent
    // Raised by a RequestTracking answered 0, lowered by an UnrequestTracking whatever its reply
    // code.
    std::atomic<bool> tracking{false};
    std::atomic<bool> eyeImages{false};
    std::atomic<int> screenWidth{0};  // of the last SetActiveScreen answered 0
    std::atomic<int> screenHeight{0};

    // Held while Connect fills in the fields below and while data is written, so that the stream
    // thread and a test's own send do not mix their writes.
    std::mutex dataLock;
    // Chooses the data path: true for the shared-memory channel, false for UDP.
    bool local = false;
    // Stays 0 until a Connect request names a port; sending over UDP is refused while it is 0.
    std::uint16_t udpPort = 0;
    std::unique_ptr<common::SharedMemoryChannel> channel;
    std::unique_ptr<common::NamedSemaphore> dataReady;
    // A second mapping of the channel's memory, through which writeSharedMemoryLength changes the
    // length field alone.
    std::unique_ptr<common::SharedMemoryMapping> rawView;
};

// A calibration or validation in progress, guarded by lock_. handleRequest creates it, afterReply
// releases it once the reply is out, and procedureLoop sends its steps and removes it.
struct SimServer::Procedure {
    std::shared_ptr<Client> client;
    common::RequestKind kind = common::RequestKind::Calibrate;
    // In sending order; the last one is the result, and sending it ends the procedure.
    std::vector<common::ServerMessage> steps;
    // Index of the next step, equal to the number of steps already taken.
    std::size_t sent = 0;
    // When steps[sent] is due. It has a meaning only once released is true.
    std::chrono::steady_clock::time_point next;
    std::chrono::steady_clock::duration interval{};
    // Tells an abort whether it has to send TargetHidden before the failure message.
    bool targetShown = false;
    // Looked at before released and next, so an abort does not wait for the next step.
    bool abortRequested = false;
    bool released = false;  // the reply that started it is out
};

// Fills both configuration parts, so a default session gets a complete reply 11. The screen size
// given here is also what procedures and streaming fall back on until the client sets an active
// screen.
common::ServerMessage makeConnectReply() {
    common::ServerMessage reply(common::ServerMessageCode::ConnectAccepted);
    common::DeviceConfigPart device;
    device.value = 0x1122334455667788ull;
    device.firstText = "Simulated eye tracker";
    device.secondText = "SIM-0001";
    device.flag = true;
    device.values16 = {60, 120, 250, 0, 500};
    device.values8 = {1, 2, 0, 4, 5};
    reply.deviceConfig = device;
    common::ScreenConfigPart screen;
    const char id[] = "SIMULATED-SCREEN";
    // Copies the 16 characters without the terminating zero; a longer text must still fit into the
    // screenId array.
    std::memcpy(screen.screenId.data(), id, sizeof id - 1);
    screen.width = 2560;
    screen.height = 1440;
    screen.widthMm = 597.0;
    screen.heightMm = 336.0;
    reply.screenConfig = screen;
    return reply;
}

// Gives each coordinate its own offset from the stamp, so that a swapped or lost field shows up in
// a comparison. Stamp 1234 yields integer 234, pair1 (1234.1, 1234.2) and single2 1241.0. The
// integer repeats every 1000 stamps.
common::GazeSampleRecord makeGazeSample(std::int64_t stamp) {
    const double base = static_cast<double>(stamp);
    common::GazeSampleRecord record;
    record.stamp = stamp;
    record.integer = static_cast<std::int32_t>(stamp % 1000);
    record.pair1 = common::GazePair{base + 0.1, base + 0.2};
    record.pair2 = common::GazePair{base + 1.1, base + 1.2};
    record.pair3 = common::GazePair{base + 2.1, base + 2.2};
    record.triple1 = common::GazeTriple{base + 3.1, base + 3.2, base + 3.3};
    record.single1 = base + 4.0;
    record.pair4 = common::GazePair{base + 5.1, base + 5.2};
    record.triple2 = common::GazeTriple{base + 6.1, base + 6.2, base + 6.3};
    record.single2 = base + 7.0;
    return record;
}

// Computes a smooth gaze path from the stamp alone, so equal stamps and sizes give equal samples.
// At stamp 0 every sine is 0: on 2560 x 1440 the gaze is at (1280, 720), the distance 620 and the
// pupil 3.6. A width or height that is not positive replaces both by 2560 x 1440.
common::GazeSampleRecord makeMovingGazeSample(std::int64_t stamp, int width, int height) {
    if (width <= 0 || height <= 0) {
        width = 2560;
        height = 1440;
    }
    // Stamps count microseconds, so t is in seconds. The horizontal swing takes 5 s and the
    // vertical one 10/3 s, which brings the gaze path back to its start every 10 s.
    const double t = static_cast<double>(stamp) / 1e6;
    const double u = 0.5 + 0.3 * std::sin(2 * kPi * 0.2 * t);  // 0.2 to 0.8 of the width
    const double v = 0.5 + 0.3 * std::sin(2 * kPi * 0.3 * t);
    const double x = width * u;
    const double y = height * v;
    const double distance = 620.0 + 10.0 * std::sin(2 * kPi * 0.05 * t);
    const double pupil = 3.6 + 0.2 * std::sin(2 * kPi * 0.1 * t);
    common::GazeSampleRecord record;
    record.stamp = stamp;
    record.integer = 3;
    record.pair1 = common::GazePair{x, y};
    // pair2 and pair3 lie on opposite sides of pair1, which is exactly their mean.
    record.pair2 = common::GazePair{x - 4.0, y + 3.0};
    record.pair3 = common::GazePair{x + 4.0, y - 3.0};
    record.triple1 = common::GazeTriple{-31.5, 4.0, distance};
    record.single1 = pupil;
    // The position in the eye image follows the same swing: at most 24 pixels (80 * 0.3) sideways
    // and 18 (60 * 0.3) up or down from the middle. makeEyeImage uses it as the pupil's centre.
    record.pair4 = common::GazePair{kEyeImageWidth / 2.0 + 80.0 * (u - 0.5),
                                    kEyeImageHeight / 2.0 + 60.0 * (v - 0.5)};
    record.triple2 = common::GazeTriple{31.5, 4.0, distance};
    record.single2 = pupil - 0.1;
    return record;
}

// Draws the eye that belongs to the gaze sample of the same stamp: a pupil, an iris and a bright
// glint on a shaded background. Passing size 0 to makeMovingGazeSample does no harm to the match,
// because pair4 and single1 do not depend on the screen size.
void makeEyeImage(std::int64_t stamp, svapi::SVEyeImage& image) {
    const common::GazeSampleRecord sample = makeMovingGazeSample(stamp, 0, 0);
    const double cx = (*sample.pair4)[0];
    const double cy = (*sample.pair4)[1];
    // The pupil value swings between 3.4 and 3.8, so the radius stays between 17 and 19 pixels,
    // well within the iris radius of 48.
    const double pupilRadius = sample.single1 * 5.0;  // about 5 pixels per millimetre
    const double irisRadius = 48.0;
    const double glintX = cx + 10.0;
    const double glintY = cy - 8.0;
    for (int row = 0; row < kEyeImageHeight; ++row) {
        for (int column = 0; column < kEyeImageWidth; ++column) {
            const double dx = column - cx;
            const double dy = row - cy;
            const double d2 = dx * dx + dy * dy;
            const double gx = column - glintX;
            const double gy = row - glintY;
            // The background gets one grey level darker every 9 rows: 190 in row 0, 180 in row 90.
            std::uint8_t value = static_cast<std::uint8_t>(190 - row / 9);
            // The glint is tested first because it lies inside the pupil: its centre is about 12.8
            // pixels from the pupil's and its radius is 3. Tested later, it would be painted over
            // with 20.
            if (gx * gx + gy * gy <= 9.0) {
                value = 255;
            } else if (d2 <= pupilRadius * pupilRadius) {
                value = 20;
            } else if (d2 <= irisRadius * irisRadius) {
                value = 110;
            }
            // Pixels are stored row by row without padding, one byte each.
            image.data[row * kEyeImageWidth + column] = value;
        }
    }
}

// Target positions in pixels, in the order they are shown: four for a validation, five for any
// other kind. On 2560 x 1440 a calibration starts at (1280, 720) and goes on to (384, 216).
std::vector<std::array<double, 2>> procedurePoints(common::RequestKind kind, int width, int height) {
    std::vector<std::array<double, 2>> fractions;
    if (kind == common::RequestKind::Validate) {
        fractions = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    } else {
        fractions = {{0.5, 0.5}, {0.15, 0.15}, {0.85, 0.15}, {0.85, 0.85}, {0.15, 0.85}};
    }
    for (auto& point : fractions) {
        point = {point[0] * width, point[1] * height};
    }
    return fractions;
}

// Builds a result whose numbers can be told apart by point: the factor f is 1 for the first point,
// 1.25 for the second and 1.5 for the third, so the third entry's 9 and -12 become 13.5 and -18.
// procedurePoints has to return at least validationPointCount points for Validate, since they are
// indexed here without a check.
common::ValidationPart makeValidationPart(int width, int height) {
    const auto points = procedurePoints(common::RequestKind::Validate, width, height);
    common::ValidationPart part;
    for (std::size_t k = 0; k < common::validationPointCount; ++k) {
        const double f = 1.0 + static_cast<double>(k) / 4.0;
        part.entries[k] = {points[k][0], points[k][1], 9 * f,     -12 * f,  0.3 * f, -0.4 * f,
                           -5 * f,       12 * f,       -0.24 * f, 0.32 * f, 0.0,     0.0};
    }
    return part;
}

SimServer::SimServer() : SimServer(Options{}) {}

// Opens the listener, then the UDP sockets, then starts the threads. When the socket, bind, listen
// or port lookup fails, the constructor returns with listener_ at -1 and no thread started, and
// callers find out through listening().
SimServer::SimServer(Options options)
    : options_(options), epoch_(std::chrono::steady_clock::now()), connectReply_(makeConnectReply()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        return;
    }
    // Lets a fixed command port be bound again while connections of an earlier server are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(options_.address);
    // With port 0 the kernel picks a free one; getsockname below writes it back into local, from
    // where commandPort_ takes it.
    local.sin_port = htons(options_.commandPort);
    socklen_t length = sizeof local;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    commandPort_ = ntohs(local.sin_port);

    // Used for sending alone, hence the empty receive callback. Binding it to the server's address
    // makes the data datagrams come from there, from a port the kernel chooses.
    dataSender_ = std::make_unique<common::UdpConnection>([](const common::UdpConnection::ClientData&) {});
    dataSender_->open(false);
    dataSender_->bind(options_.address, 0);

    // A discovery port of 0 leaves discovery out altogether.
    if (options_.discoveryPort != 0) {
        discovery_ = std::make_unique<common::UdpConnection>(
            [this](const common::UdpConnection::ClientData& datagram) {
                // Only a datagram of exactly these six bytes is counted and answered; anything
                // shorter, longer or different is ignored.
                const std::vector<std::uint8_t> request = {'S', 'V', 'f', 'i', 'n', 'd'};
                if (datagram.payload != request) {
                    return;
                }
                ++discoveryRequests_;
                if (options_.discoveryDelay.count() > 0) {
                    std::this_thread::sleep_for(options_.discoveryDelay);
                }
                // The port follows the three letters with its low byte first: 5000 (0x1388) is
                // sent as 0x88, 0x13.
                const std::vector<std::uint8_t> reply = {
                    'S', 'V', 'p', static_cast<std::uint8_t>(commandPort_ & 0xFF),
                    static_cast<std::uint8_t>(commandPort_ >> 8)};
                discovery_->send(datagram.address, datagram.port, reply);
            });
        // A discovery port that cannot be had does not stop the server; the outcome is kept in
        // discoveryBound_ and the command port works regardless.
        discoveryBound_ = discovery_->open(false) && discovery_->bind(options_.address, options_.discoveryPort);
    }
    // The threads start last, because they read the listener and the other members set above
    // without a lock.
    acceptThread_ = std::thread([this] {
        nameThisThread("sim accept");
        acceptLoop();
    });
    procedureThread_ = std::thread([this] {
        nameThisThread("sim procedure");
        procedureLoop();
    });
}

// Takes the server down in the order its threads depend on each other: streaming first, as it
// sends through the client and dataSender_, then the accept and procedure threads, then the
// client, and the UDP sockets last.
SimServer::~SimServer() {
    stopStreaming();
    {
        // Setting the flag under lock_ keeps procedureLoop from testing it, missing the
        // notification and then sleeping on.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    procedureWake_.notify_all();
    changed_.notify_all();
    // Once this thread has ended no new client can appear, so the one taken out of client_ below
    // is the last.
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (procedureThread_.joinable()) {
        procedureThread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    // The client is moved out under lock_ but joined without it: serveClient takes lock_ on its
    // way out, and joining with the lock held would deadlock.
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> guard(lock_);
        client = std::move(client_);
        procedure_.reset();
    }
    if (client) {
        client->connection->stop();
        if (client->thread.joinable()) {
            client->thread.join();
        }
    }
    if (discovery_) {
        discovery_->stop();
    }
    if (dataSender_) {
        dataSender_->stop();
    }
}

// Waits in steps of 50 ms so that stopping_ is noticed soon, and lets each new connection push out
// the one before it.
void SimServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The descriptor comes from accept4, so the TcpSocket is assembled by hand around it, with
        // the peer's address and port turned into host byte order.
        auto impl = std::make_unique<common::TcpSocket::Impl>();
        impl->socket = fd;
        impl->endpoint.address = ntohl(from.sin_addr.s_addr);
        impl->endpoint.port = ntohs(from.sin_port);
        auto stream = std::make_unique<common::TcpStream>(common::TcpSocket(std::move(impl)));
        auto client = std::make_shared<Client>();
        client->peerAddress = ntohl(from.sin_addr.s_addr);
        client->connection = std::make_unique<common::FramedConnection>(std::move(stream));

        // The new client is published first and the old one stopped afterwards, outside lock_,
        // because the old thread needs that lock to finish. From the swap on, procedureLoop sees
        // that a procedure's client is no longer client_.
        std::shared_ptr<Client> previous;
        {
            std::lock_guard<std::mutex> guard(lock_);
            previous = std::move(client_);
            client_ = client;
        }
        // A procedure of the previous client ends with it.
        procedureWake_.notify_all();
        if (previous) {
            previous->connection->stop();
            if (previous->thread.joinable()) {
                previous->thread.join();
            }
        }
        ++accepted_;
        // Started only after the previous client's thread has been joined, so requests_ holds all
        // of the old client's requests before the first of the new one. The lambda's shared_ptr
        // keeps the client alive for as long as it is served.
        client->thread = std::thread([this, client] {
            nameThisThread("sim client");
            serveClient(client);
        });
        changed_.notify_all();
    }
}

// Receives, decodes and handles one frame after the other, so a client's requests are answered in
// the order they came. A frame that does not decode is dropped: it is neither recorded nor
// answered.
void SimServer::serveClient(std::shared_ptr<Client> client) {
    while (!stopping_ && client->connection->isAlive()) {
        const std::optional<std::vector<std::uint8_t>> frame =
            client->connection->receive(kReceivePollTicks);
        // Nothing came within 100 ms; go round to check stopping_ and the connection again.
        if (!frame) {
            continue;
        }
        const std::optional<common::RequestMessage> request =
            common::decodeRequest(*frame, common::protocolVersion());
        if (!request) {
            continue;
        }
        handleRequest(client, *request);
    }
    {
        // waitForClientGone and procedureLoop test this flag with lock_ held; setting it under the
        // same lock means the notifications below reach them.
        std::lock_guard<std::mutex> guard(lock_);
        client->gone = true;
    }
    changed_.notify_all();
    procedureWake_.notify_all();
}

// Handles a request in a fixed order: prepare the data path, record the request and choose the
// reply under lock_, send without the lock, apply the effect, call the hook. A Silent or closing
// server still records the request and calls the hook, but afterReply is not run.
void SimServer::handleRequest(const std::shared_ptr<Client>& clientPointer,
                              const common::RequestMessage& request) {
    Client& client = *clientPointer;
    if (request.kind == common::RequestKind::Connect) {
        // The data path is ready before reply 11 goes out, so data can follow the reply at once.
        // Shared memory needs both its connection type and a session id; otherwise a UDP port is
        // taken if there is one. dataLock is released before lock_ is taken, so the two are not
        // nested here.
        std::lock_guard<std::mutex> guard(client.dataLock);
        if (request.connectionType &&
            *request.connectionType == static_cast<std::int32_t>(common::ConnectionType::SharedMemory) &&
            request.sessionId) {
            client.local = true;
            openSharedMemory(client, *request.sessionId);
        } else if (request.udpPort) {
            client.local = false;
            client.udpPort = *request.udpPort;
        }
    }
    // Copies of the script, taken under lock_ and used after it is released. That lets the hook
    // call methods such as setReplyCode or requests(), which take lock_ themselves.
    Behaviour behaviour;
    std::optional<std::vector<std::uint8_t>> reply;
    std::optional<std::int32_t> replyCode;  // absent for a raw reply
    std::function<void(const common::RequestMessage&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        behaviour = behaviour_;
        hook = hook_;
        // A raw reply goes before any scripted code. It leaves replyCode empty, so afterReply is
        // skipped and no procedure starts.
        const auto raw = rawReplies_.find(request.kind);
        if (raw != rawReplies_.end()) {
            reply = raw->second;
        } else {
            // Without a script Connect is answered 11 and every other request 0.
            std::int32_t code = request.kind == common::RequestKind::Connect ? 11 : 0;
            const auto scripted = replyCodes_.find(request.kind);
            if (scripted != replyCodes_.end()) {
                code = scripted->second;
            }
            const bool procedureKind = request.kind == common::RequestKind::Calibrate ||
                                       request.kind == common::RequestKind::Validate;
            // A procedure is made only if the client will really be told 0: with a scripted
            // refusal, or a server that stays silent or closes, there is none.
            if (procedureKind && code == 0 && autoProcedures_ && behaviour_ == Behaviour::Answer) {
                if (procedure_ || stopping_) {
                    code = 10;  // busy
                } else {
                    // Made before the reply goes out, so that it runs as soon
                    // as the client knows; it starts once the reply is sent.
                    procedure_ = makeProcedure(clientPointer, request.kind);
                }
            }
            // Code 11 carries the whole connect reply, whatever request it answers; other codes
            // are sent as a bare message.
            const common::ServerMessage message =
                code == 11 ? connectReply_
                           : common::ServerMessage(static_cast<common::ServerMessageCode>(code));
            reply = common::encodeServerMessage(message, common::protocolVersion());
            replyCode = code;
        }
    }
    // Wakes waitForRequests before the reply is sent, so a test may see a request recorded while
    // its reply is still on its way.
    changed_.notify_all();
    switch (behaviour) {
        case Behaviour::Silent:
            break;
        case Behaviour::CloseOnRequest:
            client.connection->stop();
            break;
        case Behaviour::Answer:
            sendFrameTo(client, *reply);
            if (replyCode) {
                afterReply(clientPointer, request, *replyCode);
            }
            break;
    }
    // Runs on the client's serving thread, so the next request is not read until the hook returns.
    if (hook) {
        hook(request);
    }
}

// Applies what a request changes once its reply has been sent, so that streaming or a procedure
// does not overtake the reply that allows it.
void SimServer::afterReply(const std::shared_ptr<Client>& client, const common::RequestMessage& request,
                           std::int32_t code) {
    using common::RequestKind;
    switch (request.kind) {
        case RequestKind::Connect:
            // Also turns false again when a later Connect is refused, which stops the stream to
            // this client.
            client->accepted = code == 11;
            break;
        case RequestKind::RequestTracking: {
            if (code != 0) {
                break;
            }
            client->tracking = true;
            // Built under lock_ from the current connect reply, but sent after the lock is
            // released, so that a slow connection does not hold up the other threads.
            std::optional<common::ServerMessage> notice;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (deviceConfigOnTracking_ && connectReply_.deviceConfig) {
                    notice.emplace(common::ServerMessageCode::DeviceConfig);
                    notice->deviceConfig = connectReply_.deviceConfig;
                }
            }
            if (notice) {
                sendFrameTo(*client, common::encodeServerMessage(*notice, common::protocolVersion()));
            }
            break;
        }
        case RequestKind::UnrequestTracking:
            client->tracking = false;
            break;
        case RequestKind::StreamEyeImages:
            // Any value but 0 turns eye images on; a request without the value leaves the setting
            // as it was.
            if (code == 0 && request.streamValue) {
                client->eyeImages = *request.streamValue != 0;
            }
            break;
        case RequestKind::SetActiveScreen:
            // A size outside 1 to 65536 in either direction is ignored and the previous one stays
            // in force.
            if (code == 0 && request.pixelWidth && request.pixelHeight && *request.pixelWidth > 0 &&
                *request.pixelHeight > 0 && *request.pixelWidth <= 65536 && *request.pixelHeight <= 65536) {
                client->screenWidth = *request.pixelWidth;
                client->screenHeight = *request.pixelHeight;
            }
            break;
        case RequestKind::Calibrate:
        case RequestKind::Validate: {
            // The procedure made with the reply starts now that the reply is out.
            std::lock_guard<std::mutex> guard(lock_);
            // A request answered 10 (busy) gets here as well. The test of released keeps it from
            // pushing back the schedule of the procedure already running.
            if (procedure_ && procedure_->client == client && !procedure_->released) {
                procedure_->released = true;
                // The first step is due one interval after the reply, not together with it.
                procedure_->next = std::chrono::steady_clock::now() + procedure_->interval;
                procedureWake_.notify_all();
            }
            break;
        }
        case RequestKind::AbortCalibValidation: {
            std::lock_guard<std::mutex> guard(lock_);
            // The abort takes effect whatever code it was answered with. The closing messages come
            // from procedureLoop, and with no procedure running nothing happens.
            if (procedure_ && procedure_->client == client) {
                procedure_->abortRequested = true;
                procedureWake_.notify_all();
            }
            break;
        }
        default:
            break;
    }
}

// Lays out all messages of a procedure in advance: the first target, a move to each further point,
// the hiding and the result. It reads connectReply_ and procedureDuration_, so the caller must
// hold lock_. The new procedure does not run until afterReply sets released.
std::unique_ptr<SimServer::Procedure> SimServer::makeProcedure(const std::shared_ptr<Client>& client,
                                                               common::RequestKind kind) const {
    // The size comes from the client's last accepted SetActiveScreen, else from the connect reply,
    // else it is 2560 x 1440.
    int width = client->screenWidth;
    int height = client->screenHeight;
    if (width <= 0 || height <= 0) {
        width = connectReply_.screenConfig ? connectReply_.screenConfig->width : 2560;
        height = connectReply_.screenConfig ? connectReply_.screenConfig->height : 1440;
    }
    const auto points = procedurePoints(kind, width, height);
    auto procedure = std::make_unique<Procedure>();
    procedure->client = client;
    procedure->kind = kind;
    // n points make n + 2 steps: one showing, n - 1 moves, the hiding and the result. A
    // calibration of 700 ms therefore has 7 steps 100 ms apart, with the result at 700 ms.
    // Dividing nanoseconds keeps short durations from becoming 0: 1 ms / 7 is 142857 ns.
    procedure->interval = std::chrono::duration_cast<std::chrono::nanoseconds>(procedureDuration_) /
                          static_cast<int>(points.size() + 2);
    // Half the interval, so the target has arrived and rests before the next step: 50000 for an
    // interval of 100 ms.
    const std::int64_t moveMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(procedure->interval).count() / 2;
    common::ServerMessage show(common::ServerMessageCode::TargetShown);
    show.targetPosition = common::TargetPositionPart{};
    show.targetPosition->x = points[0][0];
    show.targetPosition->y = points[0][1];
    procedure->steps.push_back(show);
    for (std::size_t i = 1; i < points.size(); ++i) {
        common::ServerMessage move(common::ServerMessageCode::TargetMoves);
        move.targetPosition = common::TargetPositionPart{};
        move.targetPosition->x = points[i][0];
        move.targetPosition->y = points[i][1];
        move.targetFlags = common::TargetFlagsPart{};
        move.targetFlags->firstFlag = true;
        move.targetFlags->secondFlag = true;
        move.targetDuration = common::TargetDurationPart{};
        move.targetDuration->duration = moveMicroseconds;
        procedure->steps.push_back(move);
    }
    common::ServerMessage hide(common::ServerMessageCode::TargetHidden);
    hide.targetFlags = common::TargetFlagsPart{};
    hide.targetFlags->firstFlag = true;
    hide.targetFlags->secondFlag = true;
    procedure->steps.push_back(hide);
    // The result has to stay the last step, as procedureLoop ends the procedure after it.
    if (kind == common::RequestKind::Calibrate) {
        procedure->steps.emplace_back(common::ServerMessageCode::CalibrationSucceeded);
    } else {
        common::ServerMessage result(common::ServerMessageCode::ValidationResult);
        result.validation = makeValidationPart(width, height);
        procedure->steps.push_back(result);
    }
    return procedure;
}

// Looks at the procedure afresh on each pass and does one thing: wait, drop it, abort it or send
// its next step. lock_ is held throughout except during the waits and while frames are sent.
void SimServer::procedureLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (!procedure_) {
            procedureWake_.wait(guard, [&] { return stopping_ || procedure_; });
            continue;
        }
        // This reference dies with procedure_.reset(); what is needed after that is copied out
        // first.
        Procedure& procedure = *procedure_;
        // A procedure whose client was replaced or has gone ends without a message and counts
        // neither as completed nor as aborted.
        if (procedure.client != client_ || procedure.client->gone) {
            procedure_.reset();
            changed_.notify_all();
            continue;
        }
        std::vector<common::ServerMessage> messages;
        // Its reply is not out yet. Any wake-up leads back to the top of the loop, where all
        // conditions are tested again, so the wait needs no predicate.
        if (!procedure.released && !procedure.abortRequested) {
            procedureWake_.wait(guard);
            continue;
        }
        if (procedure.abortRequested) {
            if (procedure.targetShown) {
                // Sent only when a target is on show. The flags part keeps its default values
                // here, unlike the regular hiding, which sets both flags.
                common::ServerMessage hide(common::ServerMessageCode::TargetHidden);
                hide.targetFlags = common::TargetFlagsPart{};
                messages.push_back(hide);
            }
            messages.emplace_back(procedure.kind == common::RequestKind::Calibrate
                                      ? common::ServerMessageCode::CalibrationFailed
                                      : common::ServerMessageCode::ValidationFailed);
            ++proceduresAborted_;
        } else if (std::chrono::steady_clock::now() < procedure.next) {
            // Woken early by an abort, a new client, a client gone or the end.
            procedureWake_.wait_until(guard, procedure.next);
            continue;
        } else {
            messages.push_back(procedure.steps[procedure.sent++]);
            const auto code = messages.back().code;
            if (code == common::ServerMessageCode::TargetShown) {
                procedure.targetShown = true;
            } else if (code == common::ServerMessageCode::TargetHidden) {
                procedure.targetShown = false;
            }
            // Counted from the due time rather than from now, so delays do not add up: with 100 ms
            // steps, one due at 300 ms but sent at 330 ms is still followed by one at 400 ms.
            procedure.next += procedure.interval;
            if (procedure.sent == procedure.steps.size()) {
                ++proceduresCompleted_;
            }
        }
        // Keeps the client alive while the lock is released, as the procedure that referred to it
        // may be gone by then.
        const std::shared_ptr<Client> client = procedure.client;
        const bool last = procedure.abortRequested || procedure.sent == procedure.steps.size();
        // The procedure is removed before its last message is sent. A client that asks for the
        // next one as soon as it has the result is thus not answered 10.
        if (last) {
            procedure_.reset();
        }
        // The frames go out in order, and the next step waits for them.
        guard.unlock();
        for (const auto& message : messages) {
            sendFrameTo(*client, common::encodeServerMessage(message, common::protocolVersion()));
        }
        guard.lock();
        if (last) {
            changed_.notify_all();
        }
    }
}

// Applies to procedures made from now on; one already running keeps its interval and goes on even
// when disabled here. The duration is raised to at least 1 ms, which keeps every interval above 0.
void SimServer::setAutoProcedures(bool enabled, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> guard(lock_);
    autoProcedures_ = enabled;
    procedureDuration_ = duration < 1ms ? 1ms : duration;
}

void SimServer::setDeviceConfigOnTracking(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    deviceConfigOnTracking_ = enabled;
}

bool SimServer::procedureRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return procedure_ != nullptr;
}

// Returns true at once when no procedure exists, which is also the case before one has been asked
// for.
bool SimServer::waitForProcedureEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return procedure_ == nullptr; });
}

// Microseconds since the server was made, plus 1 so that the earliest stamp is 1 and not 0: 2.5 ms
// after the start gives 2501.
std::int64_t SimServer::stampAt(std::chrono::steady_clock::time_point when) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(when - epoch_).count() + 1;
}

// Starts the stream thread; returns false for rates out of range, a server that is not listening
// or a stream already running. The ranges are written as negated conditions so that a NaN, for
// which every comparison is false, is refused too. An image rate of 0 means no eye images.
bool SimServer::startStreaming(const Streaming& streaming) {
    if (!(streaming.gazeRate >= 0.1 && streaming.gazeRate <= 10000.0) ||
        !(streaming.eyeImageRate >= 0.0 && streaming.eyeImageRate <= 1000.0) || !listening()) {
        return false;
    }
    std::lock_guard<std::mutex> control(streamControl_);
    // The thread stays joinable until stopStreaming has joined it, so this is the test for a
    // running stream.
    if (streamThread_.joinable()) {
        return false;
    }
    {
        // Clears the flag a previous stopStreaming left behind; otherwise the new thread would end
        // at its first sleep.
        std::lock_guard<std::mutex> guard(streamLock_);
        streamStop_ = false;
    }
    streamThread_ = std::thread([this, streaming] {
        nameThisThread("sim stream");
        streamLoop(streaming);
    });
    return true;
}

// Can be called without a stream and more than once. streamControl_ is held through the join,
// which works because the stream thread does not take it; streamLock_ is released first, because
// that thread needs it to wake up.
void SimServer::stopStreaming() {
    std::lock_guard<std::mutex> control(streamControl_);
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        streamStop_ = true;
    }
    streamWake_.notify_all();
    if (streamThread_.joinable()) {
        streamThread_.join();
    }
}

// Sends a gaze sample at each multiple of the period from a fixed start, so that small delays do
// not add up, and an eye image between two samples where one is due.
void SimServer::streamLoop(Streaming streaming) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::nanoseconds period(std::llround(1e9 / streaming.gazeRate));
    // An eye image after every imageEvery-th gaze sample, half a period later.
    std::int64_t imageEvery = 0;
    if (streaming.eyeImageRate > 0.0) {
        // Rounded to whole samples: 60 gaze samples and 25 images a second give 2.4, hence every
        // 2nd sample and in effect 30 images. An image rate above the gaze rate is held to one
        // image per sample.
        imageEvery = std::max<std::int64_t>(1, std::llround(streaming.gazeRate / streaming.eyeImageRate));
    }
    auto image = std::make_unique<svapi::SVEyeImage>();
    const Clock::time_point start = Clock::now();
    std::int64_t tick = 0;

    // Sleeps until `when`; false once stopped.
    auto sleepUntil = [&](Clock::time_point when) {
        std::unique_lock<std::mutex> guard(streamLock_);
        // The predicate form ignores false wake-ups, and a time already past returns at once.
        return !streamWake_.wait_until(guard, when, [&] { return streamStop_; });
    };
    // The client that should get data now, or nothing.
    auto receiver = [&]() -> std::shared_ptr<Client> {
        // Asked anew for each sample and image, so a client that connects, leaves or stops
        // tracking is taken into account at the next one.
        std::shared_ptr<Client> client = currentClient();
        if (!client || client->gone || !client->accepted ||
            (streaming.whileTracking && !client->tracking)) {
            return nullptr;
        }
        return client;
    };
    // Uses the client's own screen size, or that of the connect reply. If that has no screen
    // either, the size is 0 and makeMovingGazeSample puts in its default.
    auto screenOf = [&](const Client& client, int& width, int& height) {
        width = client.screenWidth;
        height = client.screenHeight;
        if (width <= 0 || height <= 0) {
            std::lock_guard<std::mutex> guard(lock_);
            width = connectReply_.screenConfig ? connectReply_.screenConfig->width : 0;
            height = connectReply_.screenConfig ? connectReply_.screenConfig->height : 0;
        }
    };

    while (true) {
        const Clock::time_point due = start + tick * period;
        if (!sleepUntil(due)) {
            break;
        }
        if (const auto client = receiver()) {
            int width = 0;
            int height = 0;
            screenOf(*client, width, height);
            // Stamped with the due time, not the sending time, so the stamps stay evenly spaced:
            // 10000 apart at 100 Hz, even when the thread wakes a little late.
            const common::GazeSampleRecord sample = makeMovingGazeSample(stampAt(due), width, height);
            if (sendDataTo(*client, common::encodeGazeSample(sample))) {
                ++gazeSamplesStreamed_;
            }
        }
        if (imageEvery > 0 && tick % imageEvery == 0) {
            const Clock::time_point imageDue = due + period / 2;
            if (!sleepUntil(imageDue)) {
                break;
            }
            // The client is looked up again, as it may have changed in the half period since the
            // gaze sample. Eye images go to shared-memory clients alone.
            const auto client = receiver();
            if (client && client->local && client->eyeImages) {
                const std::int64_t stamp = stampAt(imageDue);
                makeEyeImage(stamp, *image);
                if (sendDataTo(*client, common::encodeEyeImage(stamp, *image))) {
                    ++eyeImagesStreamed_;
                }
            }
        }
        // Ticks missed while this thread was held up are skipped, not caught up.
        const std::int64_t behind = (Clock::now() - start) / period;
        tick = std::max(tick + 1, behind + 1);
    }
}

// Opens the session's channel and semaphore under the shared names followed by the decimal session
// id. The caller holds dataLock. Both opens are tried even if the first fails, and the raw view
// does not count towards the result.
bool SimServer::openSharedMemory(Client& client, std::int32_t sessionId) {
    const std::string id = std::to_string(sessionId);
    client.channel = std::make_unique<common::SharedMemoryChannel>();
    client.dataReady = std::make_unique<common::NamedSemaphore>();
    const bool channelOpen = client.channel->open(
        common::sharedObjectName(common::kSharedObjectDataChannel) + id, kChannelCapacity);
    const bool semaphoreOpen =
        client.dataReady->open(common::sharedObjectName(common::kSharedObjectDataReady) + id);
    client.rawView = std::make_unique<common::SharedMemoryMapping>();
    // Maps the same name as the channel; writeSharedMemoryLength checks for a missing view before
    // it writes.
    client.rawView->open(common::sharedObjectName(common::kSharedObjectDataChannel) + id,
                         kChannelCapacity + 4);
    return channelOpen && semaphoreOpen;
}

// Hands out a reference of the caller's own, so the client stays valid after lock_ is released
// even if another one replaces it.
std::shared_ptr<SimServer::Client> SimServer::currentClient() const {
    std::lock_guard<std::mutex> guard(lock_);
    return client_;
}

// Holds for all later requests of this kind until it is set again. A raw reply for the same kind
// takes precedence.
void SimServer::setReplyCode(common::RequestKind kind, std::int32_t code) {
    std::lock_guard<std::mutex> guard(lock_);
    replyCodes_[kind] = code;
}

// Changes more than the next reply 11: the device notice sent on tracking and the fallback screen
// size of procedures and streaming are read from it too.
void SimServer::setConnectReply(const common::ServerMessage& reply) {
    std::lock_guard<std::mutex> guard(lock_);
    connectReply_ = reply;
}

// The payload is sent as it stands in place of an encoded reply, and the request then has no
// effect on the server: a Connect answered this way does not mark the client as accepted, so
// nothing is streamed to it.
void SimServer::setRawReply(common::RequestKind kind, std::vector<std::uint8_t> payload) {
    std::lock_guard<std::mutex> guard(lock_);
    rawReplies_[kind] = std::move(payload);
}

void SimServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> guard(lock_);
    behaviour_ = behaviour;
}

// An empty function ends the calls. A request being handled already has its copy of the old hook
// and may still call it after this returns, so what the old hook refers to must live long enough.
void SimServer::onRequest(std::function<void(const common::RequestMessage&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

std::vector<common::RequestMessage> SimServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

// Counts every request since the server was made, those of earlier clients included. To wait for a
// further one, take requests().size() beforehand and pass that plus 1.
bool SimServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

// Searches from the newest request backwards, over all clients so far.
std::optional<common::RequestMessage> SimServer::lastRequest(common::RequestKind kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->kind == kind) {
            return *it;
        }
    }
    return std::nullopt;
}

bool SimServer::waitForClient(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        return client_ && !client_->gone &&
               client_->connection->state() == common::FramedConnection::State::Established;
    });
}

// Also true when no client has ever connected.
bool SimServer::waitForClientGone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return !client_ || client_->gone.load(); });
}

bool SimServer::sendNotification(const common::ServerMessage& message) {
    return sendFrame(common::encodeServerMessage(message, common::protocolVersion()));
}

bool SimServer::sendFrame(const std::vector<std::uint8_t>& payload) {
    const auto client = currentClient();
    return client && sendFrameTo(*client, payload);
}

// Every caller here has released lock_ before this call, since a send may take time and would
// otherwise stall the whole server.
bool SimServer::sendFrameTo(Client& client, const std::vector<std::uint8_t>& payload) {
    std::lock_guard<std::mutex> guard(client.sendLock);
    return client.connection->send(payload);
}

// Stops the connection only. The client stays in client_, its thread marks it as gone, and the
// join is left to the next accept or the destructor.
void SimServer::closeClient() {
    if (const auto client = currentClient()) {
        client->connection->stop();
    }
}

bool SimServer::sendDataMessage(const std::vector<std::uint8_t>& message) {
    const auto client = currentClient();
    return client && sendDataTo(*client, message);
}

// Sends one data message on the path the client's Connect chose; false when there is no path or
// the write fails. dataLock is held all the while, for shared memory up to the 1 s that the write
// may wait for the slot.
bool SimServer::sendDataTo(Client& client, const std::vector<std::uint8_t>& message) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    if (client.local) {
        if (!client.channel || !client.channel->write(message, kSlotLockTicks)) {
            return false;
        }
        // Signalled after the write, so that a client woken by it finds the message in the slot.
        client.dataReady->release();
        return true;
    }
    return client.udpPort != 0 && dataSender_->send(client.peerAddress, client.udpPort, message);
}

bool SimServer::sendGazeSample(const common::GazeSampleRecord& record) {
    return sendDataMessage(common::encodeGazeSample(record));
}

bool SimServer::sendEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image) {
    return sendDataMessage(common::encodeEyeImage(stamp, image));
}

// Puts any length, even an impossible one, into the slot and signals the client as if a message
// had come. The bytes behind the length field stay as the last write left them.
bool SimServer::writeSharedMemoryLength(std::int32_t length) {
    const auto client = currentClient();
    if (!client) {
        return false;
    }
    std::lock_guard<std::mutex> guard(client->dataLock);
    if (!client->local || !client->channel) {
        return false;
    }
    // The slot's length field, at offset 0, written through a second view of
    // the same mapping.
    if (!client->rawView || client->rawView->view() == nullptr) {
        return false;
    }
    std::memcpy(client->rawView->view(), &length, sizeof length);
    return client->dataReady->release();
}

// Sends the client a datagram from an address other than the server's, through a UDP socket made
// for this one call. Returns false for a client without a UDP port, such as one on shared memory.
bool SimServer::sendDatagramFrom(std::uint32_t fromAddress, const std::vector<std::uint8_t>& payload) {
    const auto client = currentClient();
    if (!client || client->udpPort == 0) {
        return false;
    }
    common::UdpConnection other([](const common::UdpConnection::ClientData&) {});
    other.open(false);
    other.bind(fromAddress, 0);
    const bool sent = other.send(client->peerAddress, client->udpPort, payload);
    other.stop();
    return sent;
}

}  // namespace svtest
