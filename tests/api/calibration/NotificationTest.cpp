// Notifications that reach a calibration's caller or the gaze-event listener.
#include <atomic>
#include <mutex>

#include "ProcedureFixture.h"

namespace svtest {
namespace {

// An end that finds no caller waiting is dropped: it must not answer the next calibrate or
// validate.
TEST_F(Procedure, AnEndWithoutARunningProcedureIsNotKept) {
    ASSERT_TRUE(sendNotification(Code::CalibrationSucceeded));
    const Entries entries = {{Entry{}, Entry{}, Entry{}, Entry{}}};
    ASSERT_TRUE(server->sendNotification(validationResult(entries)));
    // Both ends have to be through the session before calibrate starts, or they could arrive
    // during it and count as its own.
    ASSERT_TRUE(notificationsHandled());

    auto calibration = inBackground([&] { return session->calibrate(1); });
    ASSERT_TRUE(eventually([&] { return requested(RequestKind::Calibrate); }));
    EXPECT_FALSE(calibration->doneWithin(300ms)) << "the earlier end counted for this calibration";
    ASSERT_TRUE(sendNotification(Code::CalibrationFailed));
    EXPECT_EQ(calibration->get(), SVApi::CalibrationFailure);

    // The earlier result held only zeros, so a kept one would turn the 42s into 0.
    SVApi::SVValidationResult result = filledResult(42.0);
    auto validation = inBackground([&] { return session->validate(result); });
    ASSERT_TRUE(eventually([&] { return requested(RequestKind::Validate); }));
    EXPECT_FALSE(validation->doneWithin(300ms)) << "the earlier result counted for this validation";
    ASSERT_TRUE(sendNotification(Code::ValidationFailed));
    EXPECT_EQ(validation->get(), SVApi::ValidationFailure);
    EXPECT_TRUE(allEqual(result, 42.0)) << "no values of the earlier result";
}

TEST_F(Procedure, GazeEventsReachTheListener) {
    // Keeps what arrives. The callbacks can run while the test reads, so lock guards both vectors,
    // and count takes it for each poll.
    struct Listener : SVApi::SVGazeEventCallback {
        std::mutex lock;
        std::vector<SVApi::GazeEventA> a;
        std::vector<SVApi::GazeEventB> b;
        void onGazeEventA(const SVApi::GazeEventA& event) override {
            std::lock_guard<std::mutex> guard(lock);
            a.push_back(event);
        }
        void onGazeEventB(const SVApi::GazeEventB& event) override {
            std::lock_guard<std::mutex> guard(lock);
            b.push_back(event);
        }
        std::size_t count() {
            std::lock_guard<std::mutex> guard(lock);
            return a.size() + b.size();
        }
    } listener;
    session->registerGazeEventListener(&listener);

    auto gazeEvent = [](Code code, double real1, double real2, std::int32_t integer1, std::int32_t integer2,
                        std::int64_t stamp1, std::int64_t stamp2) {
        common::ServerMessage message(code);
        message.gazeEvent = common::GazeEventPart{real1, real2, integer1, integer2, stamp1, stamp2};
        return message;
    };
    // The values differ from each other, so two swapped fields would show; 1000000000001 needs
    // more than 32 bits. The A event takes integer1 and stamp1; the -9 and -42 are not compared.
    ASSERT_TRUE(server->sendNotification(
        gazeEvent(Code::GazeEventFirst, 1.25, -3.5, 7, -9, 1000000000001, -42)));
    ASSERT_TRUE(server->sendNotification(gazeEvent(Code::GazeEventSecond, 2.5, 4.75, 11, 12, 13, 14)));
    ASSERT_TRUE(eventually([&] { return listener.count() == 2; }));
    {
        // The block gives the lock back before count takes it again below; one thread cannot lock
        // a std::mutex twice.
        std::lock_guard<std::mutex> guard(listener.lock);
        ASSERT_EQ(listener.a.size(), 1u);
        const SVApi::GazeEventA& a = listener.a[0];
        EXPECT_EQ(a.stamp, 1000000000001);
        EXPECT_EQ(a.integer, 7);
        EXPECT_EQ(a.real1, 1.25);
        EXPECT_EQ(a.real2, -3.5);
        ASSERT_EQ(listener.b.size(), 1u);
        const SVApi::GazeEventB& b = listener.b[0];
        EXPECT_EQ(b.stamp2, 14);
        EXPECT_EQ(b.stamp1, 13);
        EXPECT_EQ(b.integer2, 12);
        EXPECT_EQ(b.integer1, 11);
        EXPECT_EQ(b.real1, 2.5);
        EXPECT_EQ(b.real2, 4.75);
    }

    // The session outlives this local listener, so the registration has to end before the test
    // returns. The next event must reach nobody and leave the connection up.
    session->registerGazeEventListener(nullptr);
    ASSERT_TRUE(server->sendNotification(gazeEvent(Code::GazeEventFirst, 0, 0, 0, 0, 0, 0)));
    // Without this wait the count could be read before the event was handled, and 2 would prove
    // nothing.
    ASSERT_TRUE(notificationsHandled());
    EXPECT_EQ(listener.count(), 2u);
    EXPECT_TRUE(session->isConnected());
}

}  // namespace
}  // namespace svtest
