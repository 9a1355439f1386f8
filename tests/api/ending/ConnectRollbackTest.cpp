// A connect attempt that fails part-way (a worker thread the system will not
// make) leaves the session exactly as before: not connected, no data thread,
// no shared-memory names, slots as they were, and the next connect works.
#include "EndingFixture.h"
#include "common/WorkerThread.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

TEST_P(SessionTest, AConnectThatCannotMakeAThreadTakesEverythingBack) {
    // Once connected and disconnected, so that the slots are closed: a failed
    // attempt must leave them so.
    connectOrFail();
    session->disconnect();
    const std::string threadsBefore = threadNames();
    const int dataThreads = countOccurrences(threadsBefore, "sv-data-stream");
    const int names = countSessionNamesOf(getpid());

    int failedSteps = 0;
    for (int step = 1; step <= 8; ++step) {
        common::failWorkerCreationAt(step);
        const SVApi::ReturnConnect result = connect();
        common::failWorkerCreationAt(0);
        if (result == SVApi::ConnectSuccess) {
            // Every worker of the attempt was made: the steps are done.
            session->disconnect();
            break;
        }
        ++failedSteps;
        EXPECT_EQ(result, SVApi::ConnectFailure) << "step " << step;
        EXPECT_FALSE(session->isConnected()) << "step " << step;
        svapi::SVGazeSample sample{};
        EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataClosed) << "step " << step;
        SVApi::DeviceEvent event{};
        EXPECT_EQ(session->getNextDeviceEvent(event, 0), SVApi::NextDataClosed) << "step " << step;
        // A joined thread leaves the system's list a moment after the join.
        EXPECT_TRUE(eventually([&] {
            return countOccurrences(threadNames(), "sv-data-stream") == dataThreads;
        })) << "step " << step;
        EXPECT_EQ(countSessionNamesOf(getpid()), names) << "step " << step;
        EXPECT_TRUE(server->waitForClientGone()) << "step " << step;

        // Nothing is left in the way of the next attempt.
        connectOrFail();
        ASSERT_TRUE(server->sendGazeSample(makeGazeSample(50 + step)));
        EXPECT_TRUE(pollUntilStamp(50 + step, sample)) << "step " << step;
        session->disconnect();
    }
    // The data thread at least is made by every attempt.
    EXPECT_GE(failedSteps, 1);
    EXPECT_EQ(countSessionNamesOf(getpid()), names);
}

}  // namespace
}  // namespace svtest
