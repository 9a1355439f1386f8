// Servers whose messages break the command protocol: truncated and malformed
// messages of every code that carries parts, reply codes outside a request's
// table, replies nobody asked for and floods of notifications.
#include <climits>
#include <functional>
#include <vector>

#include "MisbehavingFixture.h"

namespace svtest {
namespace {

using common::ServerMessage;
using common::ServerMessageCode;

// Builds wrong input for the session in two ways: byte payloads derived from valid encoded
// messages, which messagesWithParts feeds to malformedCases, and reply codes listed per request in
// replyCases. A test sets up a server with one of them, lets the fixture's session meet it, and
// checks the call's result, the state of the connection and the recovery afterwards. Calls that
// the server keeps waiting run in a Caller, so the test thread stays free to act and to bound the
// wait. Since the session outlives the servers, the loops that build a server per case end each
// round with expectRecovery.
ServerMessage deviceConfigMessage(ServerMessageCode code) {
    ServerMessage message(code);
    message.deviceConfig = makeConnectReply().deviceConfig;
    // The connect reply carries the screen configuration beside the device configuration. The
    // valid form must have both, or the cases cut from it would already be broken for another
    // reason.
    if (code == ServerMessageCode::ConnectAccepted) {
        message.screenConfig = makeConnectReply().screenConfig;
    }
    return message;
}

// One valid message of each code that carries parts.
std::vector<ServerMessage> messagesWithParts() {
    std::vector<ServerMessage> messages;
    messages.push_back(deviceConfigMessage(ServerMessageCode::ConnectAccepted));
    messages.push_back(deviceConfigMessage(ServerMessageCode::DeviceConfig));
    ServerMessage screen(ServerMessageCode::ServerScreenChanged);
    screen.screenConfig = makeConnectReply().screenConfig;
    messages.push_back(screen);
    ServerMessage shown(ServerMessageCode::TargetShown);
    shown.targetPosition = common::TargetPositionPart{100.0, 200.0};
    messages.push_back(shown);
    ServerMessage moves(ServerMessageCode::TargetMoves);
    moves.targetPosition = common::TargetPositionPart{300.0, 400.0};
    // This message has a position in front of its flags, while TargetHidden below has flags alone.
    // Having both makes malformedCases hit the flag bytes at two different offsets.
    moves.targetFlags = common::TargetFlagsPart{true, false};
    moves.targetDuration = common::TargetDurationPart{1000};
    messages.push_back(moves);
    ServerMessage hidden(ServerMessageCode::TargetHidden);
    hidden.targetFlags = common::TargetFlagsPart{false, true};
    messages.push_back(hidden);
    ServerMessage validation(ServerMessageCode::ValidationResult);
    validation.validation = common::ValidationPart{};
    messages.push_back(validation);
    for (ServerMessageCode code : {ServerMessageCode::GazeEventFirst, ServerMessageCode::GazeEventSecond}) {
        ServerMessage event(code);
        event.gazeEvent = common::GazeEventPart{};
        messages.push_back(event);
    }
    return messages;
}

struct MalformedCase {
    std::string what;
    // Kept beside the payload so that the test can choose its scenario without decoding bytes that
    // are broken on purpose.
    std::int32_t code;
    Bytes payload;
};

// Every message cut after its code, in its middle and one byte short; flag
// bytes of 2; text counts far beyond the message.
std::vector<MalformedCase> malformedCases() {
    std::vector<MalformedCase> cases;
    for (const ServerMessage& message : messagesWithParts()) {
        const Bytes whole = encoded(message);
        const std::int32_t code = static_cast<std::int32_t>(message.code);
        const std::string name = "code " + std::to_string(code);
        // The message must be longer than its four-byte code for each cut to be a real truncation.
        // TargetShown, with 4 bytes of code and 16 of position, is cut to 4, 10 and 19 of 20
        // bytes. In a very short message the middle can fall inside the code itself: TargetHidden,
        // with two flag bytes after the code, is cut to 3.
        for (std::size_t cut : {std::size_t{4}, whole.size() / 2, whole.size() - 1}) {
            cases.push_back({name + " cut to " + std::to_string(cut) + " of " +
                                 std::to_string(whole.size()) + " bytes",
                             code, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))});
        }
        if (message.deviceConfig) {
            // code, value, first text, second text, then the flag.
            const std::size_t flag = 4 + 8 + 8 + message.deviceConfig->firstText.size() + 8 +
                                     message.deviceConfig->secondText.size();
            // Each variant starts again from the whole message, so a payload holds exactly one
            // fault and keeps its full length.
            Bytes bad = whole;
            bad[flag] = 2;
            cases.push_back({name + " with device flag 2", code, bad});
            bad = whole;
            for (int i = 0; i < 8; ++i) {
                // Offset 12 is the first text count: 4 bytes of code and 8 of value come before
                // it. A count this large wraps around when an offset is added to it, so a bounds
                // check written as a sum would let it through.
                bad[12 + static_cast<std::size_t>(i)] = 0xFF;  // first text count 2^64 - 1
            }
            cases.push_back({name + " with a text count of 2^64 - 1", code, bad});
            bad = whole;
            // The count is little-endian, so 00 00 00 40 in its low half reads as 0x40000000, or
            // 1,073,741,824. The high half stays zero from the short original text. Unlike the
            // count above, this one does not wrap and could really be allocated, so it has to be
            // refused by comparing it with the bytes that are left.
            bad[12] = 0;
            bad[13] = 0;
            bad[14] = 0;
            bad[15] = 0x40;  // first text count 1 GB
            cases.push_back({name + " with a text count of 1 GB", code, bad});
        }
        if (message.targetFlags) {
            // The position takes two doubles, 16 bytes. The flags are therefore bytes 20 and 21 in
            // TargetMoves and bytes 4 and 5 in TargetHidden.
            const std::size_t flags = 4 + (message.targetPosition ? 16 : 0);
            Bytes bad = whole;
            bad[flags] = 2;
            cases.push_back({name + " with first target flag 2", code, bad});
            bad = whole;
            bad[flags + 1] = 0xFF;
            cases.push_back({name + " with second target flag 255", code, bad});
        }
    }
    return cases;
}

// Waits, without the main thread blocking, for a call that the server holds.
class Caller {
public:
    // The result is stored before done_ is set, so whoever sees done_ true also reads the final
    // result. The call usually captures locals by reference, so these must be declared before the
    // Caller in order to outlive its thread.
    explicit Caller(std::function<int()> call) : thread_([this, call] { result_ = call(); done_ = true; }) {}
    ~Caller() {
        // After an await that ran out of time the thread is still running, and this join has no
        // limit. Something else, such as the loss of the connection, has to end the call.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The call's result once it returned within the limit; -1 otherwise.
    int await(milliseconds limit) {
        if (!eventually([&] { return done_.load(); }, limit)) {
            return -1;
        }
        // Call await no more than once after it has succeeded: the thread is joined here, and
        // joining it a second time throws std::system_error.
        thread_.join();
        return result_.load();
    }

private:
    std::atomic<int> result_{-1};
    std::atomic<bool> done_{false};
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread writes result_ and done_ as soon as it starts.
    std::thread thread_;
};

TEST_P(Misbehaving, MalformedMessagesOfEveryCodeWithParts) {
    for (const MalformedCase& c : malformedCases()) {
        SCOPED_TRACE(c.what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        ASSERT_TRUE(server.listening());
        // The code decides where the broken payload can do harm: as the reply to the connect,
        // during a running validation, or on an idle connected session.
        if (c.code == static_cast<std::int32_t>(ServerMessageCode::ConnectAccepted)) {
            // The payload takes the place of the connect reply, so the connect itself has to fail
            // and no session comes about that could be lost later.
            server.setRawReply(common::RequestKind::Connect, c.payload);
            EXPECT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectFailure);
            EXPECT_FALSE(session->isConnected());
        } else if (c.code == static_cast<std::int32_t>(ServerMessageCode::ValidationResult)) {
            // The validation part matters while a validation runs.
            // Sent by the server right after its reply 0, so the validation
            // waits for its end when the message comes.
            server.onRequest([&](const common::RequestMessage& request) {
                if (request.kind == common::RequestKind::Validate) {
                    server.sendFrame(c.payload);
                }
            });
            ASSERT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectSuccess);
            SVApi::SVValidationResult result{};
            // validate blocks until its end message or the loss of the connection, so it runs in a
            // Caller. Reply 0 has already accepted the procedure, which is why the loss shows as
            // ValidationFailure; without any reply it would be ValidationNotConnected.
            Caller validation([&] { return session->validate(result); });
            EXPECT_EQ(validation.await(kRequestBound), SVApi::ValidationFailure);
            expectConnectionLost(c.what);
        } else {
            ASSERT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectSuccess);
            // No call is waiting here, so the loss of the connection is the only sign that the
            // session refused the message.
            ASSERT_TRUE(server.sendFrame(c.payload));
            expectConnectionLost(c.what);
        }
        expectRecovery(c.what);
    }
}

TEST_P(Misbehaving, ValidationValuesBreakingTheAbsentRulesEndTheValidation) {
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    ServerMessage values(ServerMessageCode::ValidationResult);
    values.validation = common::ValidationPart{};
    // With every value present, the one set absent below is the only thing wrong. The message has
    // its full length and decodes field by field, so just the check on the combination of values
    // can refuse it.
    for (auto& entry : values.validation->entries) {
        entry.fill(1.0);
    }
    values.validation->entries[2][4] = svapi::SVInvalidValue;  // r4 absent, r5 present
    server.onRequest([&](const common::RequestMessage& request) {
        if (request.kind == common::RequestKind::Validate) {
            server.sendNotification(values);
        }
    });
    ASSERT_EQ(connectTo(server.address(), server.port(), "absent rules"), SVApi::ConnectSuccess);
    SVApi::SVValidationResult result{};
    Caller validation([&] { return session->validate(result); });
    EXPECT_EQ(validation.await(kRequestBound), SVApi::ValidationFailure);
    expectConnectionLost("absent rules");
    expectRecovery("absent rules");
}

// A reply code outside the table of its request.
struct ReplyCase {
    const char* what;
    common::RequestKind kind;
    std::vector<std::int32_t> codes;
    // Results are passed as int so that one table can hold calls whose methods return different
    // enum types.
    std::function<int(SVApi&)> call;
    int expected;
    bool lost;  // the reply breaks the protocol
};

std::vector<ReplyCase> replyCases(bool local) {
    // A refused calibrate or validate reply gives the Failure result, whereas a reply that never
    // comes gives NotConnected. requestTracking returns StartNotConnected in both situations. -1
    // and INT_MIN cover codes below the valid range.
    std::vector<ReplyCase> cases = {
        {"requestTracking", common::RequestKind::RequestTracking, {2, 7, 8, 9, 10, 11, -1, INT_MIN},
         [](SVApi& s) { return static_cast<int>(s.requestTracking(3)); }, SVApi::StartNotConnected, true},
        {"calibrate", common::RequestKind::Calibrate, {2, 4, 5, 6, 8, 11, -1, INT_MIN},
         [](SVApi& s) { return static_cast<int>(s.calibrate(5)); }, SVApi::CalibrationFailure, true},
        {"validate", common::RequestKind::Validate, {2, 4, 5, 6, 9, 11, -1, INT_MIN},
         [](SVApi& s) {
             SVApi::SVValidationResult result{};
             const int code = static_cast<int>(s.validate(result));
             // The lambda folds two checks into one number: a single value other than
             // SVInvalidValue turns the result into -2, which then fails the comparison with the
             // expected code in the test.
             for (const auto& row : result.values) {
                 for (double value : row) {
                     if (value != svapi::SVInvalidValue) {
                         return -2;  // the result must be the invalid form
                     }
                 }
             }
             return code;
         },
         SVApi::ValidationFailure, true},
        // Replies whose code the session does not look at: no violation.
        {"unrequestTracking", common::RequestKind::UnrequestTracking, {5, 11, -1},
         [](SVApi& s) { s.unrequestTracking(); return 0; }, 0, false},
    };
    if (local) {
        // For this request the arrival of a reply is what counts: even the codes listed here give
        // StreamSuccess, and the session stays connected.
        cases.push_back({"streamEyeImages", common::RequestKind::StreamEyeImages, {2, 11, -1, INT_MIN},
                         [](SVApi& s) { return static_cast<int>(s.streamEyeImages(true)); },
                         SVApi::StreamSuccess, false});
    }
    return cases;
}

TEST_P(Misbehaving, ReplyCodesOutsideARequestsTable) {
    for (const ReplyCase& c : replyCases(local())) {
        for (std::int32_t code : c.codes) {
            const std::string what = std::string(c.what) + " answered " + std::to_string(code);
            SCOPED_TRACE(what);
            SimServer::Options options;
            options.address = address();
            // Every code gets its own server and connection, because a violation ends the
            // connection and would hide the effect of the next code.
            SimServer server(options);
            // Only the reply to this kind of request changes, so the connect below still succeeds.
            server.setReplyCode(c.kind, code);
            ASSERT_EQ(connectTo(server.address(), server.port(), what), SVApi::ConnectSuccess);
            int result = -1;
            const auto took = timed(what, kRequestBound, [&] { result = c.call(*session); });
            EXPECT_LT(took, kRequestBound);
            EXPECT_EQ(result, c.expected);
            if (c.lost) {
                expectConnectionLost(what);
            } else {
                EXPECT_TRUE(session->isConnected());
                EXPECT_EQ(lostCounter.lost.load(), 0);
            }
            expectRecovery(what);
        }
    }
}

TEST_P(Misbehaving, ConnectReplyCodesOutsideTheTable) {
    // 0 is in the list although it accepts a tracking request or a procedure: a code is judged by
    // the table of the request it answers, and the connect has its own.
    for (std::int32_t code : {0, 4, 7, 10, -1, INT_MIN}) {
        const std::string what = "connect answered " + std::to_string(code);
        SCOPED_TRACE(what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        server.setReplyCode(common::RequestKind::Connect, code);
        EXPECT_EQ(connectTo(server.address(), server.port(), what), SVApi::ConnectFailure);
        EXPECT_FALSE(session->isConnected());
        expectRecovery(what);
    }
}

TEST_P(Misbehaving, AbortAnsweredWithAnyCodeIsIgnored) {
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    server.setReplyCode(common::RequestKind::AbortCalibValidation, 11);
    ASSERT_EQ(connectTo(server.address(), server.port(), "abort"), SVApi::ConnectSuccess);
    Caller calibration([&] { return static_cast<int>(session->calibrate(1)); });
    // The two requests are the connect and the calibration. Without this wait the abort could come
    // before there is a calibration to abort.
    ASSERT_TRUE(server.waitForRequests(2));
    // The server having the calibration request does not mean that the session has handled the
    // reply to it yet. The abort is therefore repeated until one arrives at the server.
    ASSERT_TRUE(eventually([&] {
        session->abortCalibValidation();
        return server.lastRequest(common::RequestKind::AbortCalibValidation).has_value();
    }));
    EXPECT_TRUE(session->isConnected());
    // The calibration ends through this notification and not through the abort's odd reply, so the
    // session must still be connected and waiting when it comes.
    ASSERT_TRUE(server.sendNotification(ServerMessage(ServerMessageCode::CalibrationFailed)));
    EXPECT_EQ(calibration.await(kRequestBound), SVApi::CalibrationFailure);
    EXPECT_TRUE(session->isConnected());
    expectRecovery("abort");
}

TEST_P(Misbehaving, RepliesNobodyAskedForAreNotTakenForTheNextRequest) {
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    ASSERT_EQ(connectTo(server.address(), server.port(), "unsolicited"), SVApi::ConnectSuccess);
    // One connection serves all the rounds, since an unrequested reply must not cost it.
    for (std::int32_t stale : {5, 4, 1, 11}) {
        SCOPED_TRACE(stale);
        ServerMessage reply(static_cast<ServerMessageCode>(stale));
        // Code 11 is the connect reply and carries parts. Sent bare it would be malformed and end
        // the connection, which is a different case from a stale reply.
        if (stale == 11) {
            reply = makeConnectReply();
        }
        ASSERT_TRUE(server.sendNotification(reply));
        // Frames are handled in order: once the notice is seen, the stale
        // reply sits in the reply slot.
        ASSERT_TRUE(server.sendNotification(ServerMessage(ServerMessageCode::DeviceEvent)));
        // Preset to another event, so that DeviceNotice can only have been written by the call.
        SVApi::DeviceEvent event = SVApi::ScreenChanged;
        ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
        EXPECT_EQ(event, SVApi::DeviceNotice);
        // The server answers this request properly. StartSuccess shows that the slot was emptied
        // first; a leftover 11, for example, would have counted as a protocol violation.
        EXPECT_EQ(session->requestTracking(1), SVApi::StartSuccess);
        EXPECT_TRUE(session->isConnected());
        EXPECT_EQ(lostCounter.lost.load(), 0);
    }
    expectRecovery("unsolicited");
}

TEST_P(Misbehaving, AFloodOfNotificationsStaysBounded) {
    constexpr int kRounds = 200;
    constexpr int kPerRound = 100;
    std::atomic<bool> flooded{false};
    RawServer server(address(), [&](RawPeer& peer) {
        if (!peer.acceptSession()) {
            return;
        }
        ServerMessage eventA(ServerMessageCode::GazeEventFirst);
        eventA.gazeEvent = common::GazeEventPart{};
        ServerMessage eventB(ServerMessageCode::GazeEventSecond);
        eventB.gazeEvent = common::GazeEventPart{};
        Bytes batch;
        for (int i = 0; i < kPerRound; ++i) {
            // A batch of 100 holds 34 device events and 33 of each gaze event, so 200 rounds send
            // 20,000 messages, 6,800 of them device events.
            const Bytes one = frame(encoded(i % 3 == 0   ? ServerMessage(ServerMessageCode::DeviceEvent)
                                            : i % 3 == 1 ? eventA
                                                         : eventB));
            batch.insert(batch.end(), one.begin(), one.end());
        }
        for (int round = 0; round < kRounds; ++round) {
            if (!peer.send(batch)) {
                return;
            }
        }
        // Set before the request is read, so a client that has its tracking reply can rely on the
        // whole flood having been sent.
        flooded = true;
        // Then the tracking request that waited behind the flood.
        const auto request = peer.readRequest(seconds(20));
        if (request && request->kind == common::RequestKind::RequestTracking) {
            peer.sendMessage(ServerMessage(static_cast<ServerMessageCode>(0)));
        }
        // The connection closes when this handler returns, so it stays here while the client
        // checks that it is still connected.
        peer.holdUntilClientCloses(seconds(20));
    });
    struct Slow : SVApi::SVDeviceEventCallback, SVApi::SVGazeEventCallback {
        std::atomic<int> events{0};
        std::atomic<int> gazeEvents{0};
        void onDeviceEvent(SVApi::DeviceEvent) override {
            ++events;
            // Makes delivery slower than arrival: 6,800 device events at 200 microseconds each
            // would take at least 1.36 seconds. Unlimited queueing would then show up in the
            // memory check.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        void onGazeEventA(const SVApi::GazeEventA&) override { ++gazeEvents; }
        void onGazeEventB(const SVApi::GazeEventB&) override { ++gazeEvents; }
    } listener;
    session->registerDeviceEventListener(&listener);
    session->registerGazeEventListener(&listener);
    const long before = statusKb("VmRSS");
    // The peak is reset before the connect, so that VmHWM reflects the flood and not an earlier
    // test.
    resetPeakRss();
    ASSERT_EQ(connectTo(server, "flood"), SVApi::ConnectSuccess);
    int result = -1;
    const auto took = timed("tracking during a flood", seconds(20),
                            [&] { result = session->requestTracking(1); });
    EXPECT_EQ(result, SVApi::StartSuccess);
    EXPECT_LT(took, seconds(20));
    EXPECT_TRUE(flooded.load());
    EXPECT_TRUE(session->isConnected()) << "a flood breaks no rule";
    // The reply has its own slot: it can overtake the queued notifications,
    // whose delivery then follows on the notification thread.
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (listener.events.load() + listener.gazeEvents.load() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(listener.events.load() + listener.gazeEvents.load(), 0);
    // Only an upper limit of 20,000: notifications may be dropped or still be queued, but none may
    // be delivered twice.
    EXPECT_LE(listener.events.load() + listener.gazeEvents.load(), kRounds * kPerRound);
    const long peak = statusKb("VmHWM");
    // The memory check is skipped when either figure could not be read. The limit of 32 * 1024 kB
    // is 32 MB.
    if (before > 0 && peak > 0) {
        EXPECT_LT(peak - before, 32 * 1024) << "kB above the resident size before the flood";
    }
    disconnectBounded("flood");
    // The listener is a local object, so the session must let go of it before the test returns.
    session->registerDeviceEventListener(nullptr);
    session->registerGazeEventListener(nullptr);
    expectRecovery("flood");
}

}  // namespace
}  // namespace svtest
