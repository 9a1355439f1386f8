/*
 * Checks the simulated server's streams of gaze samples and eye images as a session receives them,
 * on the local and the remote data path. Most tests start the stream on the server first and
 * connect afterwards, then compare what the session hands out with the server's own counts. Those
 * counts are raised on the server's side, so a rising count is polled for, while an unchanged one
 * is checked after a pause long enough for many periods.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "SimServerTestSupport.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

class Streaming : public SessionTest {
protected:
    Streaming() : SessionTest("streaming") {}
    // Some tests have disconnected already, so this may be a second disconnect of the same
    // session.
    void TearDown() override {
        if (session) {
            session->disconnect();
        }
    }

    // Has the same name as the helper it calls. The qualification is needed, because inside the
    // class the plain name finds only this method.
    bool nextSample(svapi::SVGazeSample& sample) { return svtest::nextSample(*session, sample); }

    bool local() const { return GetParam() == kLocal; }
};

// Counts the samples delivered by callback and those whose stamp did not advance. The fields are
// atomic because the test reads them while samples may still be arriving.
class Counter : public SVApi::SVGazeSampleCallback {
public:
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        // An equal stamp counts as out of order too, so a sample delivered twice is noticed. The
        // start value of 0 means that the first stamp must be positive.
        if (sample.stamp <= last.load()) {
            ++outOfOrder;
        }
        last = sample.stamp;
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<std::int64_t> last{0};
};

// Samples carry their scheduled time: at 250 per second the stamps of any two
// lie a whole number of 4,000-microsecond periods apart, and each sample is
// the generated one for its stamp, on the connect reply's screen.
TEST_P(Streaming, SamplesArriveWithTheirScheduledStampsAndValues) {
    SimServer::Streaming streaming;
    streaming.gazeRate = 250;
    ASSERT_TRUE(server->startStreaming(streaming));
    connectOrFail();
    Counter counter;
    // The listener runs beside the polling below, and both ways are expected to deliver samples.
    // The counter lives on this test's stack, so it is unregistered before the function ends.
    session->registerGazeSampleListener(&counter);

    svapi::SVGazeSample first{};
    ASSERT_TRUE(nextSample(first));
    std::int64_t previous = first.stamp;
    for (int i = 0; i < 20; ++i) {
        svapi::SVGazeSample sample{};
        ASSERT_TRUE(nextSample(sample)) << i;
        ASSERT_GT(sample.stamp, previous);
        // Only the remainder is checked, so a skipped sample is allowed: a gap of 8000 is two
        // periods and passes, while 4100 would fail.
        EXPECT_EQ((sample.stamp - first.stamp) % 4000, 0) << sample.stamp << " after " << first.stamp;
        previous = sample.stamp;

        // The values depend on the stamp and the screen alone, so the test can rebuild the sample
        // from the stamp it received and compare the fields exactly.
        const common::GazeSampleRecord expected = makeMovingGazeSample(sample.stamp, 2560, 1440);
        EXPECT_EQ(sample.integer, 3);
        EXPECT_EQ(sample.pair1[0], (*expected.pair1)[0]);
        EXPECT_EQ(sample.pair1[1], (*expected.pair1)[1]);
        EXPECT_EQ(sample.triple1[2], (*expected.triple1)[2]);
        EXPECT_EQ(sample.single1, expected.single1);
        EXPECT_EQ(sample.pair4[0], (*expected.pair4)[0]);
        EXPECT_EQ(sample.single2, expected.single2);
        // The movement stays within the middle of the screen, from 0.2 * 2560 = 512 to 0.8 * 2560
        // = 2048. The small margin allows for rounding.
        EXPECT_GE(sample.pair1[0], 0.2 * 2560 - 1e-6);
        EXPECT_LE(sample.pair1[0], 0.8 * 2560 + 1e-6);
    }
    EXPECT_TRUE(eventually([&] { return counter.count.load() >= 20; }));
    // Unregistered before the final check, so that the order count is read after the listener's
    // work is over.
    session->registerGazeSampleListener(nullptr);
    EXPECT_EQ(counter.outOfOrder.load(), 0);
    // The server counts a sample once its send has returned, which may be
    // after the client has taken it.
    EXPECT_TRUE(eventually([&] { return server->gazeSamplesStreamed() > 20; }))
        << server->gazeSamplesStreamed();
}

TEST_P(Streaming, WhileTrackingTheStreamFollowsTheTrackingRequests) {
    SimServer::Streaming streaming;
    streaming.gazeRate = 500;
    streaming.whileTracking = true;
    ASSERT_TRUE(server->startStreaming(streaming));
    connectOrFail();
    // At 500 per second, 100 ms would bring about 50 samples if the stream did not wait for
    // tracking.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->gazeSamplesStreamed(), 0) << "nothing before a tracking request";

    ASSERT_EQ(session->requestTracking(1), SVApi::StartSuccess);
    svapi::SVGazeSample sample{};
    EXPECT_TRUE(nextSample(sample));
    session->unrequestTracking();
    // The session's call may return before the server has handled the request, so wait until the
    // server has recorded it.
    ASSERT_TRUE(eventually([&] { return server->lastRequest(common::RequestKind::UnrequestTracking).has_value(); }));
    // Lets a sample already on its way be counted before the number is noted; otherwise the
    // comparison below could fail by one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t sent = server->gazeSamplesStreamed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->gazeSamplesStreamed(), sent) << "nothing after the tracking ends";

    // A refused request starts nothing either.
    server->setReplyCode(common::RequestKind::RequestTracking, 4);
    // The server's reply code 4 reaches the caller as StartRefusedA.
    EXPECT_EQ(session->requestTracking(1), SVApi::StartRefusedA);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->gazeSamplesStreamed(), sent);
}

// Eye images go to a local client that asked for them, half a gaze period
// after a sample, so both kinds keep arriving through the one slot.
TEST_P(Streaming, EyeImagesOnlyToALocalClientThatAskedForThem) {
    SimServer::Streaming streaming;
    // A gaze period is 4 ms and an image period 20 ms, so about one image falls on every five
    // samples.
    streaming.gazeRate = 250;
    streaming.eyeImageRate = 50;
    ASSERT_TRUE(server->startStreaming(streaming));
    connectOrFail();
    svapi::SVGazeSample sample{};
    ASSERT_TRUE(nextSample(sample));
    // Samples already flow here, yet no image may have been sent, since the client has not asked
    // for any.
    EXPECT_EQ(server->eyeImagesStreamed(), 0);

    if (!local()) {
        // On the remote path the session refuses the request, and the server's count must stay at
        // zero.
        EXPECT_EQ(session->streamEyeImages(true), SVApi::StreamUnavailable);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(server->eyeImagesStreamed(), 0);
        return;
    }
    ASSERT_EQ(session->streamEyeImages(true), SVApi::StreamSuccess);
    auto image = std::make_unique<svapi::SVEyeImage>();
    bool got = false;
    // Up to 50 waits of 100 ms, so about five seconds before the test gives up.
    for (int i = 0; i < 50 && !got; ++i) {
        got = session->getNextEyeImage(*image, 100) == SVApi::NextDataNew;
    }
    ASSERT_TRUE(got);
    int pupil = 0;
    int glint = 0;
    for (const std::uint8_t value : image->data) {
        // The comparison adds 1 for each pixel of that value, so these are pixel counts. Lower
        // bounds are checked rather than exact areas.
        pupil += value == 20;
        glint += value == 255;
    }
    EXPECT_EQ(image->data[0], 190);
    EXPECT_GT(pupil, 100);
    EXPECT_GT(glint, 5);
    // Samples still come while images do.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(nextSample(sample)) << i;
    }
    EXPECT_TRUE(eventually([&] { return server->eyeImagesStreamed() >= 3; }));

    ASSERT_EQ(session->streamEyeImages(false), SVApi::StreamSuccess);
    // A short pause for an image already under way. The 150 ms after it would hold about seven
    // more images at 50 per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t sent = server->eyeImagesStreamed();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(server->eyeImagesStreamed(), sent);
}

TEST_P(Streaming, StartsOnlyWithRatesInRangeAndOnceAtATime) {
    // NaN compares false with every number, so a check that only rejects values below or above the
    // limits would let it through. It is tried for both rates.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [gaze, images] : {std::pair<double, double>{0, 0}, {-1, 0}, {nan, 0}, {20000, 0},
                                      {250, -1}, {250, 2000}, {250, nan}}) {
        SimServer::Streaming streaming;
        streaming.gazeRate = gaze;
        streaming.eyeImageRate = images;
        EXPECT_FALSE(server->startStreaming(streaming)) << gaze << " " << images;
    }
    SimServer::Streaming streaming;
    // The default rates must be accepted. The refused starts above must also have left nothing
    // running, or this start would fail as a second one.
    EXPECT_TRUE(server->startStreaming(streaming));
    EXPECT_FALSE(server->startStreaming(streaming)) << "streams already";
    server->stopStreaming();
    // A second stop has to be harmless and must not keep the stream from starting again.
    server->stopStreaming();
    EXPECT_TRUE(server->startStreaming(streaming)) << "again after a stop";
    connectOrFail();
    svapi::SVGazeSample sample{};
    EXPECT_TRUE(nextSample(sample));
    // The server is destroyed while it streams to a connected client.
    session->disconnect();
    server.reset();
}

// A second session gets only samples newer than the first one's: the stamps
// run on from the server's start.
TEST_P(Streaming, StampsRunOnAcrossConnections) {
    SimServer::Streaming streaming;
    ASSERT_TRUE(server->startStreaming(streaming));
    connectOrFail();
    svapi::SVGazeSample first{};
    ASSERT_TRUE(nextSample(first));
    session->disconnect();
    // The server must have noticed that the first connection is gone before the same session
    // connects again.
    ASSERT_TRUE(server->waitForClientGone());
    connectOrFail();
    svapi::SVGazeSample second{};
    ASSERT_TRUE(nextSample(second));
    // Holds because the stamps do not start over with a new connection; the stream itself was
    // started only once.
    EXPECT_GT(second.stamp, first.stamp);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Streaming, ::testing::Values(kLocal, kRemote), pathName);

}  // namespace
}  // namespace svtest
