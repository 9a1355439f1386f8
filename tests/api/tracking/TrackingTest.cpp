// Starting and stopping tracking and switching the eye-image stream against
// the simulated server, and eye images through the local shared memory.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "support/SessionHarness.h"

namespace svtest {
namespace {

using svtest::Behaviour;

// The harness's default server is on the local data path, which the eye-image tests below need.
// Tests rely on starting without a connection and call connect() themselves.
class Tracking : public ::testing::Test, protected Harness {};

TEST_F(Tracking, ReplyCodesOfRequestTracking) {
    EXPECT_EQ(session->requestTracking(1), SVApi::StartNotConnected) << "before any connect";
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // Pairs each reply code with the result the caller gets. Code 3 reports StartNotConnected
    // although the connection stays up, as the last check shows.
    const struct {
        std::int32_t code;
        SVApi::ReturnStart expected;
    } cases[] = {
        {0, SVApi::StartSuccess},    {1, SVApi::StartFailure},  {3, SVApi::StartNotConnected},
        {4, SVApi::StartRefusedA},   {5, SVApi::StartRefusedB}, {6, SVApi::StartRefusedC},
    };
    // Incremented before each request, so the six cases send 41 to 46 and a request left over from
    // the previous case cannot pass for the current one.
    int value = 40;
    for (const auto& c : cases) {
        server->setReplyCode(RequestKind::RequestTracking, c.code);
        EXPECT_EQ(session->requestTracking(++value), c.expected) << "reply " << c.code;
        const auto request = server->lastRequest(RequestKind::RequestTracking);
        ASSERT_TRUE(request && request->trackingValue);
        EXPECT_EQ(*request->trackingValue, value);
    }
    EXPECT_TRUE(session->isConnected()) << "every listed code leaves the connection as it is";
}

TEST_F(Tracking, AReplyOutsideTheTableEndsTheConnection) {
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // One past 6, the highest code in the table above.
    server->setReplyCode(RequestKind::RequestTracking, 7);
    EXPECT_EQ(session->requestTracking(1), SVApi::StartNotConnected);
    // Polled, because the connection may end slightly after the call has returned.
    EXPECT_TRUE(eventually([&] { return !session->isConnected(); }));
    // The odd reply code is still set, but it applies to tracking requests only and does not
    // disturb the connect.
    EXPECT_EQ(connect(), SVApi::ConnectSuccess) << "a later connect works";
}

TEST_F(Tracking, NoReplyIsNotConnected) {
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    server->setBehaviour(Behaviour::CloseOnRequest);
    // A lost reply gives the same result as a session that never connected, so callers cannot tell
    // the two apart by it.
    EXPECT_EQ(session->requestTracking(1), SVApi::StartNotConnected);
}

TEST_F(Tracking, UnrequestTrackingSendsItsRequestAndIgnoresTheReply) {
    session->unrequestTracking();  // not connected: nothing to send, nothing happens
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    server->setReplyCode(RequestKind::UnrequestTracking, 1);
    session->unrequestTracking();
    // The call returns no result to go by, so the test waits until both the connect and this
    // request have arrived before it compares the list.
    ASSERT_TRUE(server->waitForRequests(2));
    EXPECT_EQ(kinds(), (std::vector<RequestKind>{RequestKind::Connect, RequestKind::UnrequestTracking}));
    EXPECT_TRUE(session->isConnected());
}

TEST_F(Tracking, EyeImageStreamOnALocalConnectionTakesAnyReply) {
    EXPECT_EQ(session->streamEyeImages(true), SVApi::StreamNotConnected);
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // The codes include 1 and 3, which requestTracking reports as errors; here any reply counts as
    // success. Enable alternates so that the expected value changes from 1 to 0 and back, and an
    // older request would not match.
    const struct {
        std::int32_t code;
        bool enable;
    } cases[] = {{0, true}, {1, false}, {3, true}, {10, false}};
    for (const auto& c : cases) {
        server->setReplyCode(RequestKind::StreamEyeImages, c.code);
        EXPECT_EQ(session->streamEyeImages(c.enable), SVApi::StreamSuccess) << "reply " << c.code;
        const auto request = server->lastRequest(RequestKind::StreamEyeImages);
        ASSERT_TRUE(request && request->streamValue);
        EXPECT_EQ(*request->streamValue, c.enable ? 1 : 0);
    }
    EXPECT_TRUE(session->isConnected());
    // Only a missing reply makes the call fail. This comes last because the cases above need
    // answers.
    server->setBehaviour(Behaviour::CloseOnRequest);
    EXPECT_EQ(session->streamEyeImages(true), SVApi::StreamNoReply);
}

class RemoteTracking : public ::testing::Test, protected Harness {
protected:
    // Selects the server address whose data travels over UDP, where there is no shared memory to
    // carry eye images.
    RemoteTracking() : Harness(kRemote) {}
};

TEST_F(RemoteTracking, EyeImagesAreUnavailableAndNothingIsSent) {
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // Switching off is refused just like switching on, and the request list below shows that the
    // session decides this without asking the server.
    EXPECT_EQ(session->streamEyeImages(true), SVApi::StreamUnavailable);
    EXPECT_EQ(session->streamEyeImages(false), SVApi::StreamUnavailable);
    EXPECT_EQ(kindsAfterMarker(), std::vector<RequestKind>{RequestKind::Connect});
}

TEST_F(Tracking, EyeImagesArePolledAndDeliveredToTheListener) {
    struct Listener : SVApi::SVEyeImageCallback {
        std::mutex lock;
        std::vector<std::uint8_t> last;
        std::atomic<int> calls{0};
        void onEyeImage(const svapi::SVEyeImage& image) override {
            std::lock_guard<std::mutex> guard(lock);
            last.assign(image.data, image.data + sizeof image.data);
            ++calls;
        }
    } listener;
    session->registerEyeImageListener(&listener);
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    ASSERT_EQ(session->streamEyeImages(true), SVApi::StreamSuccess);

    // Before the first image a poll hands out an image of zeros.
    auto polled = std::make_unique<svapi::SVEyeImage>();
    std::memset(polled->data, 0x77, sizeof polled->data);
    EXPECT_EQ(session->getNextEyeImage(*polled, 0), SVApi::NextDataNone);
    EXPECT_EQ(std::count(polled->data, polled->data + sizeof polled->data, 0),
              static_cast<std::ptrdiff_t>(sizeof polled->data));

    auto sent = std::make_unique<svapi::SVEyeImage>();
    for (std::size_t i = 0; i < sizeof sent->data; ++i) {
        sent->data[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
    }
    ASSERT_TRUE(server->sendEyeImage(1234, *sent));

    ASSERT_EQ(session->getNextEyeImage(*polled, 5000), SVApi::NextDataNew);
    EXPECT_EQ(std::memcmp(polled->data, sent->data, sizeof sent->data), 0);
    ASSERT_TRUE(eventually([&] { return listener.calls.load() == 1; }));
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        ASSERT_EQ(listener.last.size(), sizeof sent->data);
        EXPECT_EQ(std::memcmp(listener.last.data(), sent->data, sizeof sent->data), 0);
    }
    // The same image again, without a new one.
    std::memset(polled->data, 0, sizeof polled->data);
    EXPECT_EQ(session->getNextEyeImage(*polled, 0), SVApi::NextDataNone);
    EXPECT_EQ(std::memcmp(polled->data, sent->data, sizeof sent->data), 0);
    // A newer image replaces it, for the poll and the listener alike.
    for (std::size_t i = 0; i < sizeof sent->data; ++i) {
        sent->data[i] = static_cast<std::uint8_t>(255 - (i * 3 + i / 241) % 256);
    }
    ASSERT_TRUE(server->sendEyeImage(1235, *sent));
    ASSERT_EQ(session->getNextEyeImage(*polled, 5000), SVApi::NextDataNew);
    EXPECT_EQ(std::memcmp(polled->data, sent->data, sizeof sent->data), 0);
    ASSERT_TRUE(eventually([&] { return listener.calls.load() == 2; }));
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        EXPECT_EQ(std::memcmp(listener.last.data(), sent->data, sizeof sent->data), 0);
    }
    session->registerEyeImageListener(nullptr);
}

}  // namespace
}  // namespace svtest
