// disconnect() from a gaze-sample or eye-image listener: the data thread ends
// once the listener returns, and the session can connect again.
#include "EndingFixture.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

struct DisconnectingListener : SVApi::SVGazeSampleCallback, SVApi::SVEyeImageCallback {
    SVApi* session = nullptr;
    std::atomic<bool> disconnectNext{true};
    std::atomic<int> calls{0};
    std::atomic<int> connectedAfter{-1};

    void onGazeSample(const svapi::SVGazeSample&) override { deliver(); }
    void onEyeImage(const svapi::SVEyeImage&) override { deliver(); }

    void deliver() {
        if (disconnectNext.exchange(false)) {
            session->disconnect();
            connectedAfter = session->isConnected() ? 1 : 0;
        }
        ++calls;
    }
};

TEST_P(SessionTest, DisconnectFromADataListenerEndsTheDataThreadOnceItReturns) {
    struct Case {
        const char* what;
        bool eyeImage;
    };
    // Eye images reach only a local client.
    std::vector<Case> cases{{"gaze sample", false}};
    if (GetParam() == kLocal) {
        cases.push_back({"eye image", true});
    }
    const int before = countOccurrences(threadNames(), "sv-data-stream");
    for (const Case& c : cases) {
        DisconnectingListener listener;
        listener.session = session.get();
        if (c.eyeImage) {
            session->registerEyeImageListener(&listener);
        } else {
            session->registerGazeSampleListener(&listener);
        }
        connectOrFail();
        // The count below sees the data thread by its name.
        EXPECT_EQ(countOccurrences(threadNames(), "sv-data-stream"), before + 1) << c.what;
        if (c.eyeImage) {
            svapi::SVEyeImage image{};
            ASSERT_TRUE(server->sendEyeImage(11, image)) << c.what;
        } else {
            ASSERT_TRUE(server->sendGazeSample(makeGazeSample(11))) << c.what;
        }
        ASSERT_TRUE(eventually([&] { return listener.calls.load() == 1; })) << c.what;
        EXPECT_EQ(listener.connectedAfter.load(), 0) << c.what;
        EXPECT_FALSE(session->isConnected()) << c.what;
        svapi::SVGazeSample sample{};
        EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataClosed) << c.what;
        EXPECT_TRUE(server->waitForClientGone()) << c.what;

        // The next connect works and its data thread delivers again.
        connectOrFail();
        if (c.eyeImage) {
            svapi::SVEyeImage image{};
            ASSERT_TRUE(server->sendEyeImage(12, image)) << c.what;
        } else {
            ASSERT_TRUE(server->sendGazeSample(makeGazeSample(12))) << c.what;
        }
        EXPECT_TRUE(eventually([&] { return listener.calls.load() == 2; })) << c.what;
        session->disconnect();
        session->registerGazeSampleListener(nullptr);
        session->registerEyeImageListener(nullptr);
        // No data thread is left behind, the one that disconnected included.
        EXPECT_TRUE(eventually([&] {
            return countOccurrences(threadNames(), "sv-data-stream") == before;
        })) << c.what;
    }
}

}  // namespace
}  // namespace svtest
