// Calibration and validation against the simulated server: how they end, how
// the server refuses them, what runs beside them, and their procedure paths.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ProcedureFixture.h"

namespace svtest {
namespace {

TEST_F(Procedure, CalibrationEndsWithTheServersNotification) {
    const struct {
        Code end;
        SVApi::ReturnCalibrate expected;
    } cases[] = {{Code::CalibrationSucceeded, SVApi::CalibrationSuccess},
                 {Code::CalibrationFailed, SVApi::CalibrationFailure}};
    // Goes 1, 2 with the rounds, so a request left from the round before cannot pass for the new
    // one.
    int value = 0;
    for (const auto& c : cases) {
        notifyOn({{RequestKind::Calibrate, common::ServerMessage(c.end)}});
        ++value;
        EXPECT_EQ(inBackground([&] { return session->calibrate(value); })->get(), c.expected);
        const auto request = server->lastRequest(RequestKind::Calibrate);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->calibrationValue, value);
        // calibrate has no argument for these two; the request still carries 112 and an empty
        // path, as validate's does.
        EXPECT_EQ(request->procedureValue, 112);
        EXPECT_EQ(request->procedurePath, "");
    }
}

TEST_F(Procedure, ValidationValuesComeFromThePointEntries) {
    // r0 .. r11 per point; the rows are r0, r1, hyp(r4, r5), hyp(r2, r3),
    // hyp(r8, r9), hyp(r6, r7).
    const Entries entries = {{
        {1.5, -2.5, 6, 8, 3, 4, 8, 15, 5, 12, 99, 99},  // all there
        {0.25, 0.75, X, X, X, X, 0, 2, -3, 4, X, X},    // r2 .. r5 absent
        {X, 7, -6, 8, 0, -4, X, X, X, X, 1, 1},         // r6 .. r9 absent; r0 absent
        {X, X, X, X, X, X, X, X, X, X, X, X},           // nothing
    }};
    // Point 0 traced: r4, r5 = 3, 4 give 5 in column 2; r2, r3 = 6, 8 give 10; r8, r9 = 5, 12 give
    // 13; r6, r7 = 8, 15 give 17. The 99s of r10 and r11 reach no column. An absent pair gives X,
    // not a length computed from it. Whole-number triples keep the roots exact, so EXPECT_EQ can
    // compare them.
    const double expected[4][6] = {
        {1.5, -2.5, 5, 10, 13, 17},
        {0.25, 0.75, X, X, 5, 2},
        {X, 7, 4, 10, X, X},
        {X, X, X, X, X, X},
    };
    notifyOn({{RequestKind::Validate, validationResult(entries)}});
    // 42 is in no expected row, so a cell that validate leaves unwritten fails the comparison, the
    // absent ones included.
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationSuccess);
    for (int point = 0; point < 4; ++point) {
        for (int column = 0; column < 6; ++column) {
            EXPECT_EQ(result.values[point][column], expected[point][column])
                << "point " << point << ", column " << column;
        }
    }
    const auto request = server->lastRequest(RequestKind::Validate);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->procedureValue, 112);
    EXPECT_EQ(request->procedurePath, "");
}

TEST_F(Procedure, AFailedValidationLeavesTheRecordAsItWas) {
    notifyOn({{RequestKind::Validate, common::ServerMessage(Code::ValidationFailed)}});
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationFailure);
    // An end without values must not touch the record; a refused request, in contrast, sets it to
    // X.
    EXPECT_TRUE(allEqual(result, 42.0));
}

TEST_F(Procedure, ValuesBreakingTheAbsentRulesEndTheConnection) {
    Entry fine{};
    // In the valid entries of these tests r2 to r5 are absent together, and so are r6 to r9. Each
    // case here leaves one value in such a group: r3 = 1 in the first, r9 = 1 in the second.
    const struct {
        const char* what;
        Entry entry;
    } cases[] = {
        {"r4 absent, r3 there", {0, 0, X, 1, X, X, 0, 0, 0, 0, 0, 0}},
        {"r6 absent, r9 there", {0, 0, 0, 0, 0, 0, X, X, X, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        reconnectIfLost();
        notifyOn({{RequestKind::Validate, validationResult({{fine, c.entry, fine, fine}})}});
        SVApi::SVValidationResult result = filledResult(42.0);
        EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationFailure)
            << c.what;
        EXPECT_TRUE(allEqual(result, 42.0)) << c.what;
        // The loss has to be seen before the next round: reconnectIfLost looks at the connection
        // with a 0 ms limit and would keep one that is about to end.
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << c.what;
    }
}

TEST_F(Procedure, RefusalsOfCalibrate) {
    // Code 8 is not here and code 9 is not in the validate table: each is a refusal for one of the
    // two requests and an unknown code for the other.
    const struct {
        std::int32_t code;
        SVApi::ReturnCalibrate expected;
    } cases[] = {{1, SVApi::CalibrationFailure},   {3, SVApi::CalibrationNotConnected},
                 {7, SVApi::CalibrationRefusedA},  {9, SVApi::CalibrationRefusedB},
                 {10, SVApi::CalibrationBusy}};
    for (const auto& c : cases) {
        server->setReplyCode(RequestKind::Calibrate, c.code);
        EXPECT_EQ(inBackground([&] { return session->calibrate(1); })->get(), c.expected) << c.code;
    }
    EXPECT_TRUE(session->isConnected());
    // Codes outside the table: the request fails and the connection counts as lost.
    for (std::int32_t code : {8, 2, 11}) {
        reconnectIfLost();
        server->setReplyCode(RequestKind::Calibrate, code);
        EXPECT_EQ(inBackground([&] { return session->calibrate(1); })->get(), SVApi::CalibrationFailure) << code;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << code;
    }
    // With the scripted code back at 0, the result below comes from the missing connection and not
    // from a refusal.
    server->setReplyCode(RequestKind::Calibrate, 0);
    session->disconnect();
    EXPECT_EQ(session->calibrate(1), SVApi::CalibrationNotConnected);
}

TEST_F(Procedure, RefusalsOfValidate) {
    const struct {
        std::int32_t code;
        SVApi::ReturnValidate expected;
    } cases[] = {{1, SVApi::ValidationFailure},   {3, SVApi::ValidationNotConnected},
                 {7, SVApi::ValidationRefusedA},  {8, SVApi::ValidationRefusedB},
                 {10, SVApi::ValidationBusy}};
    for (const auto& c : cases) {
        server->setReplyCode(RequestKind::Validate, c.code);
        SVApi::SVValidationResult result = filledResult(42.0);
        EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), c.expected) << c.code;
        // Here the 42s are gone: a request that the server answers with a code other than 0 leaves
        // X in each cell, also when the code is unknown.
        EXPECT_TRUE(allEqual(result, X)) << c.code;
    }
    EXPECT_TRUE(session->isConnected());
    for (std::int32_t code : {9, 2, 11}) {
        reconnectIfLost();
        server->setReplyCode(RequestKind::Validate, code);
        SVApi::SVValidationResult result = filledResult(42.0);
        EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationFailure)
            << code;
        EXPECT_TRUE(allEqual(result, X)) << code;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << code;
    }
    server->setReplyCode(RequestKind::Validate, 0);
    session->disconnect();
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(session->validate(result), SVApi::ValidationNotConnected);
    EXPECT_TRUE(allEqual(result, X));
}

TEST_F(Procedure, NoReplyIsNotConnected) {
    // The server drops the connection instead of replying. That counts as not connected; a
    // connection lost after the reply, while the end is awaited, counts as a failure.
    server->setBehaviour(svtest::Behaviour::CloseOnRequest);
    EXPECT_EQ(inBackground([&] { return session->calibrate(1); })->get(), SVApi::CalibrationNotConnected);
    ASSERT_TRUE(eventually([&] { return !session->isConnected(); }));
    // Connecting is a request too, so the server must answer again before connect.
    server->setBehaviour(svtest::Behaviour::Answer);
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    server->setBehaviour(svtest::Behaviour::CloseOnRequest);
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationNotConnected);
    EXPECT_TRUE(allEqual(result, X));
}

TEST_F(Procedure, ASecondProcedureWhileOneWaitsIsBusy) {
    // No script is set, so the server accepts the calibration and sends no end: the call stays
    // waiting until the test sends one.
    auto first = inBackground([&] { return session->calibrate(1); });
    // The first call must own the procedure before the others start, or one of them could take its
    // place.
    ASSERT_TRUE(eventually([&] { return requested(RequestKind::Calibrate); }));
    EXPECT_EQ(inBackground([&] { return session->calibrate(2); })->get(), SVApi::CalibrationBusy);
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(inBackground([&] { return session->validate(result); })->get(), SVApi::ValidationBusy);
    // This busy comes from the session, before a request goes out, so the record keeps its 42s;
    // the server's own busy code 10 leaves X.
    EXPECT_TRUE(allEqual(result, 42.0));
    EXPECT_EQ(kindsAfterMarker(), (std::vector<RequestKind>{RequestKind::Connect, RequestKind::Calibrate}));
    EXPECT_FALSE(first->doneWithin(0ms));
    ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
    EXPECT_EQ(first->get(), SVApi::CalibrationSuccess);
}

TEST_F(Procedure, TheEndOfTheConnectionEndsAWaitingProcedureAndReleasesPollers) {
    const struct {
        const char* what;
        bool validation;
        bool serverCloses;
    } cases[] = {{"calibration, disconnect", false, false},
                 {"calibration, connection lost", false, true},
                 {"validation, disconnect", true, false}};
    for (const auto& c : cases) {
        reconnectIfLost();
        // The poll waits beside the procedure with a long limit. NextDataClosed below shows that
        // the end of the connection released it; a poll that finds nothing gives NextDataNone.
        auto poller = inBackground([&] {
            svapi::SVGazeSample sample{};
            return session->getNextGazeSample(sample, 20000);
        });
        SVApi::SVValidationResult result = filledResult(42.0);
        auto procedure = inBackground([&] { return runProcedure(*session, c.validation, result, 1); });
        ASSERT_TRUE(eventually([&] {
            return requested(c.validation ? RequestKind::Validate : RequestKind::Calibrate);
        })) << c.what;
        EXPECT_FALSE(procedure->doneWithin(50ms)) << c.what;
        if (c.serverCloses) {
            server->closeClient();
        } else {
            session->disconnect();
        }
        EXPECT_EQ(procedure->get(), c.validation ? static_cast<int>(SVApi::ValidationFailure)
                                                 : static_cast<int>(SVApi::CalibrationFailure))
            << c.what;
        EXPECT_EQ(poller->get(), SVApi::NextDataClosed) << c.what;
        EXPECT_TRUE(allEqual(result, 42.0)) << c.what;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << c.what;
    }
}

TEST_F(Procedure, TrackingAndScreenRequestsWaitForTheProcedure) {
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return requested(RequestKind::Calibrate); }));
    // Both calls block until the calibration is over, so they need threads of their own.
    auto tracking = inBackground([&] { return session->requestTracking(3); });
    auto screen = inBackground([&] { return session->setActiveScreen("screen", oddGeometry()); });
    EXPECT_FALSE(tracking->doneWithin(300ms));
    EXPECT_FALSE(screen->doneWithin(0ms));
    // The server has seen neither request: the session itself holds them back, not a slow reply.
    EXPECT_EQ(kinds(), (std::vector<RequestKind>{RequestKind::Connect, RequestKind::Calibrate}));

    ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
    EXPECT_EQ(calibration->get(), SVApi::CalibrationSuccess);
    EXPECT_EQ(tracking->get(), SVApi::StartSuccess);
    EXPECT_EQ(screen->get(), SVApi::SetScreenSuccess);
    EXPECT_TRUE(requested(RequestKind::RequestTracking));
    EXPECT_TRUE(requested(RequestKind::SetActiveScreen));
}

TEST_F(Procedure, AbortIsSentOnlyWhileAProcedureRuns) {
    session->abortCalibValidation();
    EXPECT_EQ(kindsAfterMarker(), std::vector<RequestKind>{RequestKind::Connect});

    // The server answers the abort with the calibration's failed end; that notification, not the
    // abort's return, is what ends calibrate.
    notifyOn({{RequestKind::AbortCalibValidation, common::ServerMessage(Code::CalibrationFailed)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return requested(RequestKind::Calibrate); }));
    session->abortCalibValidation();
    EXPECT_EQ(calibration->get(), SVApi::CalibrationFailure);
    EXPECT_TRUE(requested(RequestKind::AbortCalibValidation));

    // Taken before the late abort: a request sent by it would make the list below longer than
    // this.
    const std::size_t sent = server->requests().size();
    session->abortCalibValidation();  // the procedure has ended
    const auto after = kindsAfterMarker();
    EXPECT_EQ(after.size(), sent);
}

// The notification thread is held in a slow device-event listener while the
// server sends more notifications than the session queues; the end of the
// procedure arrives then. It must not be the notification lost: the
// procedure's caller would wait for it until the next disconnect.
TEST_F(Procedure, TheEndOfAProcedureIsKeptWhenTheNotificationQueueIsFull) {
    constexpr int kNotices = kNoticesFillingTheQueue;
    HeldListener listener;
    session->registerDeviceEventListener(&listener);
    notifyOn({{RequestKind::Calibrate, common::ServerMessage(Code::CalibrationSucceeded)},
              {RequestKind::Validate, validationResult(Entries{})}});
    for (const bool validation : {false, true}) {
        // The counter runs on through both rounds, so each measures from where it starts: 0, then
        // 16, as one of the 17 notices is lost per round.
        const int callsBefore = listener.calls.load();
        listener.released = false;
        for (int i = 0; i < kNotices; ++i) {
            ASSERT_TRUE(sendNotification(Code::DeviceEvent));
        }
        ASSERT_TRUE(eventually([&] { return listener.calls.load() == callsBefore + 1; }));
        SVApi::SVValidationResult values = filledResult(42.0);
        auto procedure = inBackground([&] { return runProcedure(*session, validation, values, 1); });
        ASSERT_TRUE(eventually([&] {
            return requested(validation ? RequestKind::Validate : RequestKind::Calibrate);
        }));
        // The abort's reply comes after the end on the connection: once the
        // abort returns, the session has taken (or dropped) the end.
        session->abortCalibValidation();
        // The end waits in the queue while the listener holds the notification thread, so the
        // listener has to let go before get can return.
        listener.released = true;
        EXPECT_EQ(procedure->get(), validation ? static_cast<int>(SVApi::ValidationSuccess)
                                               : static_cast<int>(SVApi::CalibrationSuccess))
            << (validation ? "validation" : "calibration");
        // The newest queued notice made room for the end.
        ASSERT_TRUE(eventually([&] { return listener.calls.load() == callsBefore + kNotices - 1; }));
        reconnectIfLost();
    }
    // listener is a local and the session outlives it, so the session must let go of it first.
    session->registerDeviceEventListener(nullptr);
}

// Adds a directory of its own with real/procedure.cal and a symlink link to real, so the file can
// be named by more than one path. canonicalFile is the one spelling expected in the server's
// requests.
class ProcedurePaths : public Procedure {
protected:
    void SetUp() override {
        Procedure::SetUp();
        // mkdtemp writes the name it chose over the six X's, so this has to be a writable array.
        char pattern[] = "/tmp/svapi-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directory(dir + "/real");
        std::ofstream(dir + "/real/procedure.cal") << "points\n";
        std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
        // The directory is resolved as well, since /tmp can itself be a symlink and canonicalFile
        // must have none in it. With a null buffer realpath allocates the result, hence the free
        // below.
        char* resolved = realpath(dir.c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        canonicalFile = std::string(resolved) + "/real/procedure.cal";
        free(resolved);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    std::string canonicalFile;
};

TEST_F(ProcedurePaths, APathThatDoesNotExistFailsAndSendsNothing) {
    const std::string missing = dir + "/real/missing.cal";
    // The path is checked before a request goes out, so these calls fail without waiting for the
    // server, and validateCustom leaves the record alone.
    EXPECT_EQ(session->calibrateCustom(1, 2, missing.c_str()), SVApi::CalibrationFailure);
    SVApi::SVValidationResult result = filledResult(42.0);
    EXPECT_EQ(session->validateCustom(2, missing.c_str(), result), SVApi::ValidationFailure);
    EXPECT_TRUE(allEqual(result, 42.0));
    EXPECT_EQ(kindsAfterMarker(), std::vector<RequestKind>{RequestKind::Connect});
}

TEST_F(ProcedurePaths, AnExistingPathIsSentInCanonicalForm) {
    notifyOn({{RequestKind::Calibrate, common::ServerMessage(Code::CalibrationSucceeded)},
              {RequestKind::Validate, common::ServerMessage(Code::ValidationFailed)}});
    // Resolved step by step: link leads to real, .. goes up to dir, link leads to real again,
    // which gives real/procedure.cal.
    const std::string roundabout = dir + "/link/./../link/procedure.cal";
    EXPECT_EQ(inBackground([&] { return session->calibrateCustom(5, 9, roundabout.c_str()); })->get(),
              SVApi::CalibrationSuccess);
    auto request = server->lastRequest(RequestKind::Calibrate);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->calibrationValue, 5);
    EXPECT_EQ(request->procedureValue, 9);
    EXPECT_EQ(request->procedurePath, canonicalFile);

    SVApi::SVValidationResult result{};
    // The failure is the scripted end and comes after the request went out; the request is what
    // matters here.
    EXPECT_EQ(inBackground([&] { return session->validateCustom(11, roundabout.c_str(), result); })->get(),
              SVApi::ValidationFailure);
    request = server->lastRequest(RequestKind::Validate);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->procedureValue, 11);
    EXPECT_EQ(request->procedurePath, canonicalFile);
}

}  // namespace
}  // namespace svtest
