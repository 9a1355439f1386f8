// A stand-in for the eye-tracking server, built from the library's own server
// halves: the accepting framed connection, the request decoder, the
// server-message encoder, the opening side of the shared-memory objects and
// the data-message encoders. It serves one client at a time on a loopback
// address, records every request it decodes, answers each request kind with a
// scripted reply code, sends notifications on demand, streams data through
// the client's shared memory or as UDP datagrams, and misbehaves on demand.
//
// Two behaviours make it act like a server on its own (both off until asked):
// - scripted procedures (setAutoProcedures): a calibration or validation that
//   was answered 0 runs on the server's procedure thread, showing, moving and
//   hiding the target and ending with its end notification;
// - paced streaming (startStreaming): a streaming thread sends gaze samples at
//   a fixed rate, and eye images to a local client that asked for them.
//
// Threads: the accepting thread, one thread per served client (the previous
// one is joined when the next client arrives), the procedure thread and, while
// streaming, the streaming thread. Each is named, ended by a flag plus a wake,
// and joined by stopStreaming or the destructor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/DataMessages.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace common {
class FramedConnection;
class UdpConnection;
class SharedMemoryChannel;
class NamedSemaphore;
}  // namespace common

namespace svtest {

using namespace std::chrono_literals;

// What the server does with each request it decodes.
enum class Behaviour {
    Answer,          // the scripted reply
    Silent,          // never answers (and never closes)
    CloseOnRequest,  // closes the connection instead of answering
};

class SimServer {
public:
    struct Options {
        std::uint32_t address = 0x7F000001;  // a loopback address
        // Port on which to answer discovery requests; 0 answers none.
        std::uint16_t discoveryPort = 0;
        // How long each discovery answer waits, as a slow network would.
        std::chrono::milliseconds discoveryDelay{0};
        // Port of the command listener; 0 lets the system choose.
        std::uint16_t commandPort = 0;
    };

    // Paced streaming to the current client.
    struct Streaming {
        double gazeRate = 250.0;    // gaze samples per second, 0.1 to 10,000
        // Eye images per second, 0 (none) to 1,000, rounded to one image per
        // whole number of gaze samples; to local clients only, from a
        // StreamEyeImages request with value 1 answered 0 until one with value 0.
        double eyeImageRate = 0.0;
        // Only between a RequestTracking answered 0 and the next UnrequestTracking.
        bool whileTracking = false;
    };

    SimServer();
    explicit SimServer(Options options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    std::uint16_t port() const { return commandPort_; }
    std::uint32_t address() const { return options_.address; }
    bool listening() const { return listener_ >= 0; }
    // False when discovery was asked for but its port could not be bound.
    bool discoveryListening() const { return discoveryBound_; }

    // Scripting. Every kind answers 0 by default, except Connect, which
    // answers the full reply 11 (connectReply).
    void setReplyCode(common::RequestKind kind, std::int32_t code);
    void setConnectReply(const common::ServerMessage& reply);
    // A raw frame payload sent as the reply to this kind instead.
    void setRawReply(common::RequestKind kind, std::vector<std::uint8_t> payload);
    void setBehaviour(Behaviour behaviour);
    // Called on the server's thread for each decoded request, after the reply.
    void onRequest(std::function<void(const common::RequestMessage&)> hook);

    // Scripted procedures. With them on, a Calibrate or Validate request
    // answered 0 starts a procedure that runs over about `duration`, one step
    // per equal share of it: the target is shown (17) at the first point,
    // moved (18) to each further point, hidden (19), and the procedure ends
    // with 20 (calibration, procedurePoints(Calibrate)) or with 22 carrying
    // makeValidationPart (validation, procedurePoints(Validate)). The points
    // are in pixels of the client's active screen: the one of its last
    // SetActiveScreen answered 0, else the connect reply's screen.
    // While a procedure runs, Calibrate and Validate are answered 10 (busy);
    // an AbortCalibValidation request ends it at once with 19 (when the target
    // shows) and 21 or 23. A new client, the client's end or the server's end
    // drop it without a word.
    void setAutoProcedures(bool enabled, std::chrono::milliseconds duration = 1s);
    // With it on, a RequestTracking answered 0 is followed by notification 13
    // with the connect reply's device part (the client reports
    // DeviceConfigReceived).
    void setDeviceConfigOnTracking(bool enabled);
    bool procedureRunning() const;
    // Until no procedure runs (true) or the time-out (false).
    bool waitForProcedureEnd(std::chrono::milliseconds timeout = 5s) const;
    int proceduresCompleted() const { return proceduresCompleted_.load(); }
    int proceduresAborted() const { return proceduresAborted_.load(); }

    // Starts the streaming thread; false for a rate out of range or while it
    // streams already. stopStreaming ends and joins it (also the destructor).
    // A gaze sample is makeMovingGazeSample at its scheduled time, an eye image
    // makeEyeImage; stamps are microseconds since this server was built (each
    // at least 1), and the images run half a gaze period behind the samples so
    // that one never overwrites the other in the client's shared memory.
    bool startStreaming(const Streaming& streaming);
    void stopStreaming();
    std::int64_t gazeSamplesStreamed() const { return gazeSamplesStreamed_.load(); }
    std::int64_t eyeImagesStreamed() const { return eyeImagesStreamed_.load(); }

    // Observation.
    std::vector<common::RequestMessage> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    std::optional<common::RequestMessage> lastRequest(common::RequestKind kind) const;
    bool waitForClient(std::chrono::milliseconds timeout = 5s) const;
    bool waitForClientGone(std::chrono::milliseconds timeout = 5s) const;
    int connectionsAccepted() const { return accepted_.load(); }
    int discoveryRequests() const { return discoveryRequests_.load(); }

    // Sending to the current client.
    bool sendNotification(const common::ServerMessage& message);
    bool sendFrame(const std::vector<std::uint8_t>& payload);
    void closeClient();

    // Data: through the client's shared memory (a local client) or as one
    // datagram to the client's port from the server's address (a remote one).
    bool sendGazeSample(const common::GazeSampleRecord& record);
    bool sendEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image);
    bool sendDataMessage(const std::vector<std::uint8_t>& message);
    // Writes a raw length into the shared-memory slot and signals it.
    bool writeSharedMemoryLength(std::int32_t length);
    // A datagram to the client's data port from another loopback address.
    bool sendDatagramFrom(std::uint32_t fromAddress, const std::vector<std::uint8_t>& payload);

private:
    struct Client;
    struct Procedure;

    void acceptLoop();
    void serveClient(std::shared_ptr<Client> client);
    void handleRequest(const std::shared_ptr<Client>& client, const common::RequestMessage& request);
    void afterReply(const std::shared_ptr<Client>& client, const common::RequestMessage& request,
                    std::int32_t code);
    // The scripted procedure of this kind for this client; under lock_.
    std::unique_ptr<Procedure> makeProcedure(const std::shared_ptr<Client>& client,
                                             common::RequestKind kind) const;
    bool openSharedMemory(Client& client, std::int32_t sessionId);
    std::shared_ptr<Client> currentClient() const;
    bool sendFrameTo(Client& client, const std::vector<std::uint8_t>& payload);
    bool sendDataTo(Client& client, const std::vector<std::uint8_t>& message);
    void procedureLoop();
    void streamLoop(Streaming streaming);
    std::int64_t stampAt(std::chrono::steady_clock::time_point when) const;

    Options options_;
    int listener_ = -1;
    std::uint16_t commandPort_ = 0;
    bool discoveryBound_ = false;
    const std::chrono::steady_clock::time_point epoch_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> discoveryRequests_{0};
    std::atomic<int> proceduresCompleted_{0};
    std::atomic<int> proceduresAborted_{0};
    std::atomic<std::int64_t> gazeSamplesStreamed_{0};
    std::atomic<std::int64_t> eyeImagesStreamed_{0};

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<common::RequestKind, std::int32_t> replyCodes_;
    std::map<common::RequestKind, std::vector<std::uint8_t>> rawReplies_;
    common::ServerMessage connectReply_;
    Behaviour behaviour_ = Behaviour::Answer;
    std::function<void(const common::RequestMessage&)> hook_;
    std::vector<common::RequestMessage> requests_;
    std::shared_ptr<Client> client_;
    // Under lock_: the scripted procedures and the one that runs.
    bool autoProcedures_ = false;
    std::chrono::milliseconds procedureDuration_{1000};
    bool deviceConfigOnTracking_ = false;
    std::unique_ptr<Procedure> procedure_;
    std::condition_variable procedureWake_;

    // Starting and stopping the streaming thread, one at a time.
    std::mutex streamControl_;
    // The streaming thread's stop flag and wake, under streamLock_.
    std::mutex streamLock_;
    std::condition_variable streamWake_;
    bool streamStop_ = false;
    std::thread streamThread_;

    std::unique_ptr<common::UdpConnection> discovery_;
    std::unique_ptr<common::UdpConnection> dataSender_;
    std::thread acceptThread_;
    std::thread procedureThread_;
};

// A device part, a server screen of 2560 x 1440 pixels and 597 x 336 mm.
common::ServerMessage makeConnectReply();
// A gaze sample with every group present, values derived from the stamp.
common::GazeSampleRecord makeGazeSample(std::int64_t stamp);

// What the streaming thread sends, shaped like a viewer who follows a target
// that drifts slowly over a screen of width x height pixels, stamp in
// microseconds: pair1 the gaze point (pixels), pair2 and pair3 the left and
// right eye's gaze points, triple1 and triple2 the left and right eye's
// positions (millimetres from the device), single1 and single2 their pupil
// diameters (millimetres), pair4 the pupil's centre in the eye image (its
// pixels), integer 3 (both eyes found).
common::GazeSampleRecord makeMovingGazeSample(std::int64_t stamp, int width, int height);
// An eye image of 300 x 270 grey pixels, row by row (81,000 bytes): a light
// background, a darker iris, the pupil (value 20) around pair4 of the sample
// at the same stamp, and a glint (value 255).
void makeEyeImage(std::int64_t stamp, svapi::SVEyeImage& image);
inline constexpr int kEyeImageWidth = 300;
inline constexpr int kEyeImageHeight = 270;

// The target's points of a scripted procedure (Calibrate: five, Validate:
// four) on a screen of width x height pixels.
std::vector<std::array<double, 2>> procedurePoints(common::RequestKind kind, int width, int height);
// The values of a scripted validation, per point k (0 to 3) of
// procedurePoints(Validate) with f = 1 + k / 4: r0, r1 the point (pixels);
// r2, r3 the left eye's offset (9 f, -12 f pixels, 15 f apart) and r4, r5 the
// same in degrees (0.3 f, -0.4 f, 0.5 f apart); r6, r7 the right eye's offset
// (-5 f, 12 f pixels, 13 f apart) and r8, r9 in degrees (-0.24 f, 0.32 f,
// 0.4 f apart); r10, r11 zero.
common::ValidationPart makeValidationPart(int width, int height);

}  // namespace svtest
