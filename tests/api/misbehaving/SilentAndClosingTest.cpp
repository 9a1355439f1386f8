// Servers that complete the handshake and then never answer, and servers
// that close the connection in the middle of a request or a procedure. The
// untimed waits of the session end through disconnect (from another thread)
// or the loss of the connection, each with its documented result.
#include <functional>
#include <vector>

#include "MisbehavingFixture.h"

namespace svtest {
namespace {

using common::RequestKind;

// Puts the session's blocking calls in front of servers that stop answering or close, and checks
// which result each call comes back with. requestCases is shared by the silent and the closing
// tests, since a missing reply must give the same result either way. Where only a disconnect can
// free the call, resultOnAnotherThread runs it while the test thread acts. The number of requests
// the server has seen sets the order: the connect is the first, the tested call the second, an
// abort the third. A procedure lost after its reply 0 ends with Failure, one lost before it with
// NotConnected.
struct RequestCase {
    const char* what;
    RequestKind kind;
    std::function<int(SVApi&)> call;
    int withoutReply;  // the result when the reply never comes
};

std::vector<RequestCase> requestCases(bool local) {
    std::vector<RequestCase> cases = {
        {"requestTracking", RequestKind::RequestTracking,
         [](SVApi& s) { return static_cast<int>(s.requestTracking(1)); }, SVApi::StartNotConnected},
        {"unrequestTracking", RequestKind::UnrequestTracking,
         [](SVApi& s) { s.unrequestTracking(); return 0; }, 0},
        {"calibrate", RequestKind::Calibrate,
         [](SVApi& s) { return static_cast<int>(s.calibrate(2)); }, SVApi::CalibrationNotConnected},
        {"validate", RequestKind::Validate,
         [](SVApi& s) {
             // Only the return code matters in this table, so the record is discarded.
             SVApi::SVValidationResult result{};
             return static_cast<int>(s.validate(result));
         },
         SVApi::ValidationNotConnected},
    };
    // Eye image streaming is tested on the local transport only. Its StreamNoReply marks the
    // missing reply, while an odd reply code still counts as success.
    if (local) {
        cases.push_back({"streamEyeImages", RequestKind::StreamEyeImages,
                         [](SVApi& s) { return static_cast<int>(s.streamEyeImages(true)); },
                         SVApi::StreamNoReply});
    }
    return cases;
}

// Runs call on another thread and returns its result once it came back.
int resultOnAnotherThread(const std::string& what, std::function<int()> call,
                          const std::function<void()>& whileWaiting) {
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        // The result is stored before done, so the value read at the end is the one the call
        // returned.
        result = call();
        done = true;
    });
    // Runs on the test thread and has to make sure by itself that the call has reached the server
    // before it acts on it. The time limit below starts only once this returns.
    whileWaiting();
    const bool returned = eventually([&] { return done.load(); }, kRequestBound);
    EXPECT_TRUE(returned) << what << " still waits";
    // The thread uses locals of this function, so it has to be joined on both paths. Destroying it
    // unjoined would end the whole process.
    if (!returned) {
        // The watchdog names the scenario instead of a hang at the join.
        Watchdog watchdog(what + ": caller never released", seconds(10));
        caller.join();
    } else {
        caller.join();
    }
    return result.load();
}

TEST_P(Misbehaving, ASilentServerDuringConnectIsEndedByDisconnect) {
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    // Set before the connect, so the handshake passes but the connect request gets no answer.
    server.setBehaviour(Behaviour::Silent);
    const int result = resultOnAnotherThread(
        "connect to a silent server",
        [&] { return static_cast<int>(session->connectRemote(serverInfo(server.address(), server.port()))); },
        [&] {
            // The first request is the connect itself; disconnecting earlier would not test a
            // waiting connect. A failed ASSERT leaves just this lambda, and the bounded wait in
            // resultOnAnotherThread then reports the call that still hangs.
            ASSERT_TRUE(server.waitForRequests(1));
            disconnectBounded("silent connect");
        });
    EXPECT_EQ(result, SVApi::ConnectFailure);
    EXPECT_FALSE(session->isConnected());
    expectRecovery("silent connect");
}

TEST_P(Misbehaving, ASilentServerDuringEachRequestIsEndedByDisconnect) {
    for (const RequestCase& c : requestCases(local())) {
        SCOPED_TRACE(c.what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        ASSERT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectSuccess);
        // The server must go silent after the connect, which still needs its reply.
        server.setBehaviour(Behaviour::Silent);
        const int result = resultOnAnotherThread(c.what, [&] { return c.call(*session); }, [&] {
            // Connect and tested request make two. Only now is the call sure to be waiting for a
            // reply.
            ASSERT_TRUE(server.waitForRequests(2));
            disconnectBounded(c.what);
        });
        EXPECT_EQ(result, c.withoutReply);
        expectRecovery(c.what);
    }
}

TEST_P(Misbehaving, AProcedureThatNeverEndsIsEndedByDisconnect) {
    for (const bool validation : {false, true}) {
        const char* what = validation ? "validation never ends" : "calibration never ends";
        SCOPED_TRACE(what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        ASSERT_EQ(connectTo(server.address(), server.port(), what), SVApi::ConnectSuccess);
        // The procedure is accepted (reply 0) and its end never comes; an
        // abort is not answered either.
        const int result = resultOnAnotherThread(
            what,
            [&] {
                SVApi::SVValidationResult values{};
                return runProcedure(*session, validation, values, 4);
            },
            [&] {
                ASSERT_TRUE(server.waitForRequests(2));
                // From here on the server answers nothing, so the CalibrationBusy below can only
                // be decided by the session itself, also while the running procedure is a
                // validation.
                server.setBehaviour(Behaviour::Silent);
                // While the caller waits for the end, other calls get through.
                EXPECT_EQ(session->calibrate(1), SVApi::CalibrationBusy);
                const auto took = timed("abort to a silent server", kRequestBound, [&] {
                    // The abort waits for a reply that never comes, so it needs a thread of its
                    // own. The disconnect has to free two waiting calls, the abort and the
                    // procedure, and the join completes only if the abort was freed.
                    std::thread aborter([&] { session->abortCalibValidation(); });
                    EXPECT_TRUE(server.waitForRequests(3));
                    disconnectBounded(what);
                    aborter.join();
                });
                EXPECT_LT(took, kRequestBound);
            });
        EXPECT_EQ(result, validation ? static_cast<int>(SVApi::ValidationFailure)
                                     : static_cast<int>(SVApi::CalibrationFailure));
        expectRecovery(what);
    }
}

// A server that completes the handshake and the connect and then reads
// nothing, answers nothing and never closes: disconnect and the destructor
// give up on it after their grace periods.
TEST_P(Misbehaving, ADeafServerDoesNotHoldDisconnectOrDestruction) {
    for (const bool destroy : {false, true}) {
        const char* what = destroy ? "deaf server, destroyed" : "deaf server, disconnected";
        SCOPED_TRACE(what);
        std::atomic<bool> release{false};
        RawServer server(address(), [&](RawPeer& peer) {
            if (!peer.acceptSession()) {
                return;
            }
            // Returning would close the connection and turn the deaf server into a closing one.
            // The 30 second limit lets the handler end even if the test stops before setting
            // release.
            eventually([&] { return release.load(); }, seconds(30));
        });
        ASSERT_EQ(connectTo(server, what), SVApi::ConnectSuccess);
        if (destroy) {
            const auto took = timed(what, kDisconnectBound, [&] { session.reset(); });
            EXPECT_LT(took, kDisconnectBound);
            // The fixture's session is gone after the reset, and expectRecovery needs one to work
            // with.
            newSession("after a deaf server");
        } else {
            disconnectBounded(what);
        }
        // Lets the handler return, so that the server does not sit out its 30 seconds when it is
        // destroyed.
        release = true;
        expectRecovery(what);
    }
}

TEST_P(Misbehaving, ClosingInTheMiddleOfEachRequest) {
    for (const RequestCase& c : requestCases(local())) {
        SCOPED_TRACE(c.what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        ASSERT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectSuccess);
        // Set after the connect, so that the tested request is the one the server closes on.
        server.setBehaviour(Behaviour::CloseOnRequest);
        int result = -1;
        // The closed connection frees the call, so it can run on the test thread without anyone
        // disconnecting.
        const auto took = timed(c.what, kRequestBound, [&] { result = c.call(*session); });
        EXPECT_LT(took, kRequestBound);
        EXPECT_EQ(result, c.withoutReply);
        expectConnectionLost(c.what);
        expectRecovery(c.what);
    }
}

TEST_P(Misbehaving, ClosingWithHalfAReplySent) {
    RawServer server(address(), [&](RawPeer& peer) {
        if (!peer.acceptSession() || !peer.readRequest()) {
            return;
        }
        const Bytes reply = frame(encoded(common::ServerMessage(static_cast<common::ServerMessageCode>(0))));
        // A frame holds at least the four-byte code, so three bytes can never be a complete reply.
        // The handler then returns, which closes the connection with the rest unsent.
        peer.send(Bytes(reply.begin(), reply.begin() + 3));
    });
    ASSERT_EQ(connectTo(server, "half a reply"), SVApi::ConnectSuccess);
    int result = -1;
    const auto took = timed("half a reply", kRequestBound, [&] { result = session->requestTracking(1); });
    EXPECT_LT(took, kRequestBound);
    EXPECT_EQ(result, SVApi::StartNotConnected);
    expectConnectionLost("half a reply");
    expectRecovery("half a reply");
}

TEST_P(Misbehaving, ClosingInTheMiddleOfAProcedure) {
    for (const bool validation : {false, true}) {
        const char* what = validation ? "closed during a validation" : "closed during a calibration";
        SCOPED_TRACE(what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        // Right after its reply 0 the server shows a target and goes.
        server.onRequest([&](const common::RequestMessage& request) {
            if (request.kind == common::RequestKind::Calibrate ||
                request.kind == common::RequestKind::Validate) {
                common::ServerMessage shown(common::ServerMessageCode::TargetShown);
                shown.targetPosition = common::TargetPositionPart{10.0, 10.0};
                server.sendNotification(shown);
                // Closing from within the request handler puts the loss right behind reply 0 and
                // the target, while the procedure waits for its end.
                server.closeClient();
            }
        });
        ASSERT_EQ(connectTo(server.address(), server.port(), what), SVApi::ConnectSuccess);
        const int result = resultOnAnotherThread(
            what,
            [&] {
                SVApi::SVValidationResult values{};
                return runProcedure(*session, validation, values, 4);
            },
            [] {});
        // Nothing had to be done while waiting, hence the empty function above: the loss alone
        // must free the caller. Since reply 0 came first, the result is Failure and not
        // NotConnected.
        EXPECT_EQ(result, validation ? static_cast<int>(SVApi::ValidationFailure)
                                     : static_cast<int>(SVApi::CalibrationFailure));
        expectConnectionLost(what);
        expectRecovery(what);
    }
}

}  // namespace
}  // namespace svtest
