// A session against display servers that stop answering or never did, and
// several sessions using the display at once: no session call and no server
// notification waits on the display.
#include <X11/keysym.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "ProcedureFixture.h"
#include "support/TestDisplays.h"
#include "support/XScreen.h"

namespace svtest {
namespace {

int screensOf(SVApi& session) {
    SVApi::ScreenConfig list[4];
    return session.getAvailableScreens(list, 4);
}

// DISPLAY naming a socket that accepts and stays silent (a stale forwarded
// display): the screen calls find no screen and, while they wait for the
// display, every other call of the session goes on.
TEST_F(Procedure, ASilentDisplayHoldsUpNoOtherCall) {
    svtest::SilentDisplay silent;
    ASSERT_FALSE(silent.name().empty()) << "no free display number for the silent socket";
    svtest::DisplayVariable display(silent.name());

    auto screens = inBackground([&] { return screensOf(*session); });
    ASSERT_TRUE(eventually([&] { return silent.connectionsAccepted() >= 1; }));
    EXPECT_TRUE(session->isConnected());
    EXPECT_FALSE(screens->doneWithin(0ms)) << "the enumeration did not wait for the display";
    EXPECT_EQ(screens->get(), 0);

    const int accepted = silent.connectionsAccepted();
    auto active = inBackground([&] { return session->setActiveScreen(nullptr, oddGeometry()); });
    ASSERT_TRUE(eventually([&] { return silent.connectionsAccepted() > accepted; }));
    SVApi::ScreenConfig screen{};
    session->getActiveScreen(screen);
    EXPECT_TRUE(session->isConnected());
    EXPECT_FALSE(active->doneWithin(0ms)) << "the screen choice did not wait for the display";
    EXPECT_EQ(active->get(), SVApi::SetScreenNotFound);
}

// The session's own X server (800 x 600, one output named "screen"), which a
// test can stop with SIGSTOP and continue.
class StoppedDisplay : public Procedure {
protected:
    void SetUp() override {
        ASSERT_FALSE(own.name().empty()) << "no Xvfb of our own";
        display = std::make_unique<svtest::DisplayVariable>(own.name());
        x = std::make_unique<XScreen>();
        ASSERT_NE(x->display(), nullptr);
        Procedure::SetUp();
        ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    }
    void TearDown() override {
        own.resume();
        session->disconnect();
        x.reset();
        display.reset();  // no window of the library is left to read it
    }

    svtest::OwnXServer own;
    std::unique_ptr<svtest::DisplayVariable> display;
    std::unique_ptr<XScreen> x;
};

// Seen as the procedure's end arriving only once the X server answered again:
// the target's teardown on notification 19 joined a window thread stuck in
// the server.
TEST_F(StoppedDisplay, TheProcedureEndsOnTimeWhileTheServerIsStopped) {
    notifyOn({{RequestKind::Calibrate, targetShown(400, 300)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return x->calibrationWindowShown(); }));
    ASSERT_TRUE(eventually([&] { return x->pixel(400, 300) == kRed; }));

    own.stop();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->sendNotification(targetMoves(200, 100, 100000)));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
    EXPECT_TRUE(calibration->doneWithin(4s)) << "the procedure's end waited for the display";
    EXPECT_EQ(calibration->get(), SVApi::CalibrationSuccess);
    const double endMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("procedure's end delivered %.0f ms after the hide, the server stopped\n", endMs);
    RecordProperty("procedure_end_ms", std::to_string(endMs));
    EXPECT_TRUE(notificationsHandled()) << "a device event waited for the display";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    // A stopped server counts as no display, and holds up nothing else.
    auto screens = inBackground([&] { return screensOf(*session); });
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(screens->get(), 0);
    // A new target while the server is stopped: no window, nothing waits.
    ASSERT_TRUE(server->sendNotification(targetShown(100, 100)));
    ASSERT_TRUE(server->sendNotification(targetHidden()));
    EXPECT_TRUE(notificationsHandled());

    own.resume();
    EXPECT_TRUE(eventually([&] { return !x->calibrationWindowShown(); }));
    EXPECT_EQ(screensOf(*session), 1);
    ASSERT_TRUE(server->sendNotification(targetShown(600, 450)));
    EXPECT_TRUE(eventually([&] { return x->pixel(600, 450) == kRed; })) << "no target after the server came back";
}

// The server stops at each stage of a target's animation, and the procedure
// then ends by the server's notification or by disconnect(). Seen as
// calibrate never returning, and disconnect() waiting, while X stayed
// stopped 0.3-0.6 s into a procedure whose target moved: the window thread
// in the paint held the draw lock, the animator waited for it holding its
// own, and the notification thread waited for the animator's.
enum class StopWhile { Resting, Gliding, Shrinking };
enum class EndBy { ProcedureEnd, Disconnect };

struct StopCase {
    StopWhile phase;
    EndBy end;
};

class StoppedMidProcedure : public StoppedDisplay, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedMidProcedure, NothingOfTheSessionWaitsForTheServer) {
    const StopCase& c = GetParam();
    notifyOn({{RequestKind::Calibrate, targetShown(400, 300)}});
    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return x->pixel(400, 300) == kRed; }));
    switch (c.phase) {
        case StopWhile::Resting:
            break;
        case StopWhile::Gliding:  // a glide of 1 s, stopped a third of the way
            ASSERT_TRUE(server->sendNotification(targetMoves(200, 100, 1000000)));
            std::this_thread::sleep_for(300ms);
            break;
        case StopWhile::Shrinking:  // a glide of 10 ms, then the shrink of 0.3 s
            ASSERT_TRUE(server->sendNotification(targetMoves(200, 100, 10000)));
            std::this_thread::sleep_for(120ms);
            break;
    }
    own.stop();
    // The target goes on gliding while the server is stopped, for long
    // enough that its paints fill the socket the server no longer reads.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(server->sendNotification(targetMoves(200.0 + 16 * i, 100.0 + 12 * i, 150000)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(notificationsHandled()) << "a device event waited for the display";
    const auto start = std::chrono::steady_clock::now();
    if (c.end == EndBy::ProcedureEnd) {
        ASSERT_TRUE(server->sendNotification(targetHidden()));
        ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
        EXPECT_TRUE(calibration->doneWithin(4s)) << "the procedure's end waited for the display";
        EXPECT_EQ(calibration->get(), SVApi::CalibrationSuccess);
        EXPECT_TRUE(notificationsHandled()) << "a device event waited for the display";
    } else {
        session->disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "disconnect() waited for the display";
        EXPECT_TRUE(calibration->doneWithin(4s)) << "calibrate outlived the disconnect";
        EXPECT_NE(calibration->get(), SVApi::CalibrationSuccess);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

INSTANTIATE_TEST_SUITE_P(Stages, StoppedMidProcedure,
                         ::testing::Values(StopCase{StopWhile::Resting, EndBy::ProcedureEnd},
                                           StopCase{StopWhile::Gliding, EndBy::ProcedureEnd},
                                           StopCase{StopWhile::Shrinking, EndBy::ProcedureEnd},
                                           StopCase{StopWhile::Resting, EndBy::Disconnect},
                                           StopCase{StopWhile::Gliding, EndBy::Disconnect},
                                           StopCase{StopWhile::Shrinking, EndBy::Disconnect}));

// Two sessions of one process calibrating at once, on the suite's display,
// while threads of both enumerate the screens.
class TwoSessions : public Procedure {
protected:
    void SetUp() override {
        ASSERT_NE(x.display(), nullptr) << "the suite runs under xvfb-run";
        Procedure::SetUp();
        ASSERT_EQ(other.connect(), SVApi::ConnectSuccess);
        for (Harness* h : {static_cast<Harness*>(this), &other}) {
            ASSERT_EQ(h->session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
            svtest::SimServer* s = h->server.get();
            const double y = h == this ? 300 : 700;
            h->server->onRequest([s, y](const common::RequestMessage& request) {
                if (request.kind == RequestKind::Calibrate) {
                    s->sendNotification(targetShown(500, y));
                } else if (request.kind == RequestKind::AbortCalibValidation) {
                    s->sendNotification(common::ServerMessage(Code::CalibrationFailed));
                }
            });
        }
    }
    void TearDown() override {
        other.session->disconnect();
        session->disconnect();
        EXPECT_TRUE(eventually([&] { return !x.calibrationWindowShown(); }));
    }

    // Presses Escape until the server of h is asked to abort (the keyboard
    // passes on within a round of the window threads).
    bool escapeAborts(Harness& h) {
        for (int i = 0; i < 10; ++i) {
            x.pressKey(XK_Escape);
            if (eventually([&] { return h.server->lastRequest(RequestKind::AbortCalibValidation).has_value(); },
                           300ms)) {
                return true;
            }
        }
        return false;
    }

    Harness other{kRemote};
    XScreen x;
};

TEST_F(TwoSessions, EscapeAbortsTheLastShownProcedureThenTheOther) {
    auto first = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return x.pixel(500, 300) == kRed; }));
    auto second = other.inBackground([&] { return other.session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return x.pixel(500, 700) == kRed; }));

    // Threads of both sessions enumerate while both targets glide.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (SVApi* s : {session.get(), other.session.get(), session.get(), other.session.get()}) {
        threads.emplace_back([&wrong, s] {
            for (int i = 0; i < 15; ++i) {
                wrong.fetch_add(screensOf(*s) == 1 ? 0 : 1);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        server->sendNotification(targetMoves(500 + 10 * (i % 5), 300, 20000));
        other.server->sendNotification(targetMoves(500 + 10 * (i % 5), 700, 20000));
        std::this_thread::sleep_for(10ms);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);

    // The target shown last holds the keyboard: Escape aborts its procedure.
    EXPECT_TRUE(escapeAborts(other));
    EXPECT_EQ(second->get(), SVApi::CalibrationFailure);
    EXPECT_FALSE(requested(RequestKind::AbortCalibValidation)) << "Escape aborted the other session too";
    EXPECT_FALSE(first->doneWithin(0ms));
    // That procedure over, the keyboard goes back to the other one.
    EXPECT_TRUE(escapeAborts(*this));
    EXPECT_EQ(first->get(), SVApi::CalibrationFailure);
}

}  // namespace
}  // namespace svtest
