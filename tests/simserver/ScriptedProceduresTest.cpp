/*
 * Drives the simulated server's scripted calibration and validation, first through a bare client
 * that sees each message in order, then through a full session on both data paths. A bare client
 * sends a request, reads the reply code, then reads the notifications one by one, so a test must
 * consume each message before it can judge the next. Silence is checked by a bounded read that
 * must come back empty. How long a script lasts is set on the server, short where it should finish
 * and several seconds where a test has to act in its middle. The server's completed and aborted
 * counts add up over a whole test.
 */
#include <atomic>
#include <cmath>
#include <thread>

#include "SimServerTestSupport.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using common::RequestKind;
using common::ServerMessageCode;
using svapi::SVApi;

// Lets a notification code be compared with what nextCode() returns, which is a plain number
// because replies such as 0, 7 or 10 arrive through the same call.
constexpr int kCode(ServerMessageCode code) { return static_cast<int>(code); }

// Gives each test its own listening server and one connected bare client. The client is declared
// after the server, so it is destroyed first and never outlives the server it talks to.
class ScriptedProcedures : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<SimServer>();
        ASSERT_TRUE(server->listening());
        // 140 ms is the length of the whole script, not of one step. Five calibration points make
        // 5 + 2 = 7 steps of 20 ms each. Tests that must catch a procedure midway set a longer
        // time themselves.
        server->setAutoProcedures(true, std::chrono::milliseconds(140));
        ASSERT_TRUE(client.connect(*server));
    }

    std::unique_ptr<SimServer> server;
    BareClient client;
};

// The whole script of each kind, as the client receives it: the reply, the
// target shown at the first point, moved to every further one, hidden, and
// the end notification.
TEST_F(ScriptedProcedures, EachKindShowsMovesAndHidesTheTargetThenEnds) {
    struct Case {
        RequestKind kind;
        // Stated here as well as taken from procedurePoints(), so that a changed point list fails
        // the size check instead of silently changing what the loop expects.
        std::size_t points;
        ServerMessageCode end;
    };
    for (const Case& c : {Case{RequestKind::Calibrate, 5, ServerMessageCode::CalibrationSucceeded},
                          Case{RequestKind::Validate, 4, ServerMessageCode::ValidationResult}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // 2560 by 1440 is the screen expected when the client has not set one of its own.
        const auto points = procedurePoints(c.kind, 2560, 1440);
        ASSERT_EQ(points.size(), c.points);
        ASSERT_TRUE(client.sendProcedure(c.kind));
        // The reply comes before the first notification, so it has to be read first or every later
        // read would be off by one.
        EXPECT_EQ(client.nextCode(), 0);

        auto shown = client.next();
        ASSERT_TRUE(shown);
        // Fatal, because the lines below dereference the target position, which is expected with
        // this kind of message.
        ASSERT_EQ(shown->code, ServerMessageCode::TargetShown);
        EXPECT_EQ(shown->targetPosition->x, points[0][0]);
        EXPECT_EQ(shown->targetPosition->y, points[0][1]);
        for (std::size_t i = 1; i < points.size(); ++i) {
            auto move = client.next();
            ASSERT_TRUE(move);
            ASSERT_EQ(move->code, ServerMessageCode::TargetMoves) << i;
            EXPECT_EQ(move->targetPosition->x, points[i][0]);
            EXPECT_EQ(move->targetPosition->y, points[i][1]);
            EXPECT_TRUE(move->targetFlags->firstFlag && move->targetFlags->secondFlag);
            // Half a step of 140 ms / (points + 2), in microseconds.
            EXPECT_EQ(move->targetDuration->duration, 140000 / static_cast<int>(c.points + 2) / 2);
        }
        EXPECT_EQ(client.nextCode(), kCode(ServerMessageCode::TargetHidden));
        auto end = client.next();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, c.end);
        // Only a validation carries a result with its end message, and it must equal the generated
        // part for the same screen size.
        if (c.kind == RequestKind::Validate) {
            ASSERT_TRUE(end->validation);
            EXPECT_EQ(*end->validation, makeValidationPart(2560, 1440));
        }
        // Waiting for the end here also keeps the next kind in the loop from being sent while this
        // procedure still runs, which would be refused as busy.
        EXPECT_TRUE(server->waitForProcedureEnd());
        EXPECT_FALSE(client.next(std::chrono::milliseconds(100))) << "nothing after the end";
    }
    // One calibration and one validation, counted over both rounds of the loop.
    EXPECT_EQ(server->proceduresCompleted(), 2);
    EXPECT_EQ(server->proceduresAborted(), 0);
}

TEST_F(ScriptedProcedures, PointsAreOnTheClientsActiveScreen) {
    // The screen has to be set before the procedure is requested, since this test expects the
    // points to follow it.
    ASSERT_TRUE(client.send(common::makeSetActiveScreenRequest("LOCAL", 1920, 1080, 527, 296, 0, 0)));
    EXPECT_EQ(client.nextCode(), 0);
    ASSERT_TRUE(client.sendProcedure(RequestKind::Validate));
    EXPECT_EQ(client.nextCode(), 0);
    auto shown = client.next();
    ASSERT_TRUE(shown && shown->targetPosition);
    // The first validation point lies a quarter of the way in from the left and the top: 1920 / 4
    // = 480 and 1080 / 4 = 270.
    EXPECT_EQ(shown->targetPosition->x, 480);
    EXPECT_EQ(shown->targetPosition->y, 270);
    std::optional<common::ServerMessage> message;
    // The condition does the reading, so the body stays empty. After the first target, three
    // moves, the hiding and the result are due, five messages in all, so ten reads are enough. A
    // time-out leaves the message empty and the check below fails.
    for (int i = 0; i < 10 && (message = client.next()) && message->code != ServerMessageCode::ValidationResult; ++i) {
    }
    ASSERT_TRUE(message && message->validation);
    EXPECT_EQ(*message->validation, makeValidationPart(1920, 1080));
}

// An abort ends a running procedure at once with its failure, hiding the
// target first when it shows.
TEST_F(ScriptedProcedures, AbortEndsTheProcedureWithItsFailure) {
    // Replaces the fixture's 140 ms so that the abort lands while the script runs. A validation
    // step is then 3000 / 6 = 500 ms, which leaves time to abort before the target shows.
    server->setAutoProcedures(true, std::chrono::seconds(3));
    struct Case {
        RequestKind kind;
        // Whether to wait for the target before aborting. This decides if a TargetHidden is due
        // ahead of the failure.
        bool afterShown;
        std::vector<int> expected;  // after the abort's reply
    };
    for (const Case& c :
         {Case{RequestKind::Calibrate, true, {kCode(ServerMessageCode::TargetHidden), kCode(ServerMessageCode::CalibrationFailed)}},
          Case{RequestKind::Validate, true, {kCode(ServerMessageCode::TargetHidden), kCode(ServerMessageCode::ValidationFailed)}},
          Case{RequestKind::Validate, false, {kCode(ServerMessageCode::ValidationFailed)}}}) {
        SCOPED_TRACE(std::string(c.kind == RequestKind::Calibrate ? "calibration" : "validation") +
                     (c.afterShown ? ", target shown" : ", before the target"));
        ASSERT_TRUE(client.sendProcedure(c.kind));
        EXPECT_EQ(client.nextCode(), 0);
        if (c.afterShown) {
            EXPECT_EQ(client.nextCode(), kCode(ServerMessageCode::TargetShown));
        }
        // Guards the case itself: if the procedure had already ended, the abort would be answered
        // all the same but no failure would follow.
        EXPECT_TRUE(server->procedureRunning());
        ASSERT_TRUE(client.send(common::makeRequest(RequestKind::AbortCalibValidation, std::nullopt)));
        EXPECT_EQ(client.nextCode(), 0);
        // The order counts: the abort's own reply has been read above, then comes the hiding if
        // any, and the failure last.
        for (const int code : c.expected) {
            EXPECT_EQ(client.nextCode(), code);
        }
        EXPECT_TRUE(server->waitForProcedureEnd());
        EXPECT_FALSE(client.next(std::chrono::milliseconds(100)));
    }
    // One abort for each of the three cases. An aborted procedure is not counted as completed as
    // well.
    EXPECT_EQ(server->proceduresAborted(), 3);
    EXPECT_EQ(server->proceduresCompleted(), 0);

    // Without a procedure an abort is answered and changes nothing.
    ASSERT_TRUE(client.send(common::makeRequest(RequestKind::AbortCalibValidation, std::nullopt)));
    EXPECT_EQ(client.nextCode(), 0);
    EXPECT_FALSE(client.next(std::chrono::milliseconds(100)));
}

TEST_F(ScriptedProcedures, ARunningProcedureMakesTheServerBusy) {
    server->setAutoProcedures(true, std::chrono::seconds(3));
    ASSERT_TRUE(client.sendProcedure(RequestKind::Calibrate));
    EXPECT_EQ(client.nextCode(), 0);
    // Both kinds are tried, because a running calibration refuses a validation as well as a second
    // calibration. The refusal is code 10.
    for (const RequestKind kind : {RequestKind::Calibrate, RequestKind::Validate}) {
        ASSERT_TRUE(client.sendProcedure(kind));
        EXPECT_EQ(client.nextCode(), 10);
    }
    ASSERT_TRUE(client.send(common::makeRequest(RequestKind::AbortCalibValidation, std::nullopt)));
    EXPECT_EQ(client.nextCode(), 0);
    // No TargetHidden is expected here, so the steps above must finish before the first target
    // shows. With seven steps in three seconds that leaves about 428 ms.
    EXPECT_EQ(client.nextCode(), kCode(ServerMessageCode::CalibrationFailed));
    // The failure message alone does not prove that the server is free again, so wait for the end
    // before asking for the next procedure.
    ASSERT_TRUE(server->waitForProcedureEnd());
    ASSERT_TRUE(client.sendProcedure(RequestKind::Validate));
    EXPECT_EQ(client.nextCode(), 0) << "free again";
}

TEST_F(ScriptedProcedures, ScriptedRefusalsStartNoProcedure) {
    // A reply code other than 0 goes out in place of the acceptance, and the script must then not
    // start although automatic procedures are on.
    server->setReplyCode(RequestKind::Calibrate, 7);
    ASSERT_TRUE(client.sendProcedure(RequestKind::Calibrate));
    EXPECT_EQ(client.nextCode(), 7);
    EXPECT_FALSE(server->procedureRunning());
    // 300 ms is more than twice the script's 140 ms, so a procedure started by mistake would show
    // itself within the wait.
    EXPECT_FALSE(client.next(std::chrono::milliseconds(300)));

    // Off again: the request is answered and nothing follows.
    server->setReplyCode(RequestKind::Calibrate, 0);
    server->setAutoProcedures(false);
    ASSERT_TRUE(client.sendProcedure(RequestKind::Calibrate));
    EXPECT_EQ(client.nextCode(), 0);
    EXPECT_FALSE(client.next(std::chrono::milliseconds(300)));
}

TEST_F(ScriptedProcedures, AProcedureEndsWithItsClient) {
    server->setAutoProcedures(true, std::chrono::seconds(3));
    ASSERT_TRUE(client.sendProcedure(RequestKind::Calibrate));
    EXPECT_EQ(client.nextCode(), 0);
    client.close();
    // With three seconds of script left to run, this shows that closing the connection ends the
    // procedure without any abort request.
    EXPECT_TRUE(server->waitForProcedureEnd());

    // A new client replacing one with a procedure: the procedure is dropped,
    // and the new client hears nothing of it.
    BareClient second;
    ASSERT_TRUE(second.connect(*server));
    ASSERT_TRUE(second.sendProcedure(RequestKind::Validate));
    EXPECT_EQ(second.nextCode(), 0);
    BareClient third;
    // The second client is still open at this point; the third one's connection takes its place.
    ASSERT_TRUE(third.connect(*server));
    EXPECT_TRUE(server->waitForProcedureEnd());
    EXPECT_FALSE(third.next(std::chrono::milliseconds(300)));
    // Neither the calibration of the closed client nor the validation of the replaced one may
    // count as completed.
    EXPECT_EQ(server->proceduresCompleted(), 0);
}

TEST_F(ScriptedProcedures, TrackingIsFollowedByTheDeviceConfiguration) {
    ASSERT_TRUE(client.send(common::makeRequest(RequestKind::RequestTracking, 0)));
    EXPECT_EQ(client.nextCode(), 0);
    EXPECT_FALSE(client.next(std::chrono::milliseconds(100))) << "off by default";

    server->setDeviceConfigOnTracking(true);
    ASSERT_TRUE(client.send(common::makeRequest(RequestKind::RequestTracking, 0)));
    EXPECT_EQ(client.nextCode(), 0);
    auto notice = client.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, ServerMessageCode::DeviceConfig);
    ASSERT_TRUE(notice->deviceConfig);
    // The notice must repeat the device configuration that the connect reply already carried.
    EXPECT_TRUE(*notice->deviceConfig == *makeConnectReply().deviceConfig);

    server->setReplyCode(RequestKind::RequestTracking, 4);
    ASSERT_TRUE(client.send(common::makeRequest(RequestKind::RequestTracking, 0)));
    EXPECT_EQ(client.nextCode(), 4);
    EXPECT_FALSE(client.next(std::chrono::milliseconds(100))) << "a refusal is not followed";
}

// The same scripts through a session, on both data paths.
class SessionProcedures : public SessionTest {
protected:
    SessionProcedures() : SessionTest("procedures") {}
    void SetUp() override {
        SessionTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the code below would go on with a server or session that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        // Both settings are made before connecting, so they hold from the session's first request
        // on.
        server->setAutoProcedures(true, std::chrono::milliseconds(200));
        server->setDeviceConfigOnTracking(true);
        connectOrFail();
    }
    void TearDown() override {
        // The session can be missing when the set-up failed early, and tear-down runs even then.
        if (session) {
            session->disconnect();
        }
    }
};

TEST_P(SessionProcedures, CalibrationAndValidationSucceedWithTheScriptedValues) {
    // Returns only when the procedure has ended, so the validation below finds the server free.
    EXPECT_EQ(session->calibrate(0), SVApi::CalibrationSuccess);
    SVApi::SVValidationResult result{};
    EXPECT_EQ(session->validate(result), SVApi::ValidationSuccess);
    const auto part = makeValidationPart(2560, 1440);
    for (int k = 0; k < 4; ++k) {
        const auto& r = part.entries[k];
        EXPECT_EQ(result.values[k][0], r[0]);
        EXPECT_EQ(result.values[k][1], r[1]);
        // The result swaps the pairs of the part: column 2 is the length of (r[4], r[5]) and
        // column 3 that of (r[2], r[3]), and columns 4 and 5 are crossed in the same way. Keep
        // this order when changing either side.
        EXPECT_DOUBLE_EQ(result.values[k][2], std::hypot(r[4], r[5]));
        EXPECT_DOUBLE_EQ(result.values[k][3], std::hypot(r[2], r[3]));
        EXPECT_DOUBLE_EQ(result.values[k][4], std::hypot(r[8], r[9]));
        EXPECT_DOUBLE_EQ(result.values[k][5], std::hypot(r[6], r[7]));
    }
    // Fixed numbers beside the computed ones, so an error shared by the generator and the loop
    // above still shows. The second is 15.0 * 1.75 = 26.25.
    EXPECT_DOUBLE_EQ(result.values[0][2], 0.5);
    EXPECT_DOUBLE_EQ(result.values[3][3], 15.0 * 1.75);
    EXPECT_EQ(server->proceduresCompleted(), 2);
}

TEST_P(SessionProcedures, AbortFromAnotherThreadFailsTheCalibration) {
    server->setAutoProcedures(true, std::chrono::seconds(5));
    // -1 means the call has not returned yet. It is atomic because the calling thread writes it
    // while this one polls.
    std::atomic<int> result{-1};
    std::thread caller([&] { result = session->calibrate(0); });
    // The session sends the abort only once it waits for the procedure's end,
    // a moment after the server has answered; until then it sends nothing.
    for (int i = 0; i < 250 && result.load() == -1; ++i) {
        if (server->procedureRunning()) {
            session->abortCalibValidation();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    caller.join();
    EXPECT_EQ(result.load(), SVApi::CalibrationFailure);
    EXPECT_EQ(server->proceduresAborted(), 1);
    // The session and the server go on.
    server->setAutoProcedures(true, std::chrono::milliseconds(100));
    SVApi::SVValidationResult values{};
    EXPECT_EQ(session->validate(values), SVApi::ValidationSuccess);
}

TEST_P(SessionProcedures, TrackingReportsTheDeviceConfiguration) {
    ASSERT_EQ(session->requestTracking(0), SVApi::StartSuccess);
    SVApi::DeviceEvent event{};
    // Polls with a short wait of 10 ms per call, since the notice follows the tracking reply and
    // may not have arrived when requestTracking() returns.
    ASSERT_TRUE(eventually([&] { return session->getNextDeviceEvent(event, 10) == SVApi::NextDataNew; }));
    EXPECT_EQ(event, SVApi::DeviceConfigReceived);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SessionProcedures, ::testing::Values(kLocal, kRemote), pathName);

}  // namespace
}  // namespace svtest
