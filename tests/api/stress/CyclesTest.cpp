// A thousand connect/disconnect cycles, alternating the shared-memory and the
// UDP path, leave no thread, descriptor or shared-memory name behind.
#include "StressSupport.h"

namespace svtest {
namespace {

using svapi::SVApi;

TEST(Cycles, AThousandConnectsAndDisconnectsLeaveNothingBehind) {
    constexpr int kCycles = 1000;
    TwoServers servers;
    ASSERT_TRUE(servers.local->listening() && servers.remote->listening());
    auto session = std::make_unique<SVApi>("cycles");
    // One cycle of each path first: each server then holds its one client's
    // socket (and shared memory) throughout.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(session->connectRemote(servers.info(i)), SVApi::ConnectSuccess);
        session->disconnect();
        ASSERT_TRUE(servers.at(i).waitForClientGone());
    }
    const int threads = threadCount();
    const int descriptors = descriptorCount();
    const int names = sessionObjectCount();

    int samples = 0;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(session->connectRemote(servers.info(i)), SVApi::ConnectSuccess) << "cycle " << i;
        if (i % 50 == 0) {
            // Now and then data flows too, on either path.
            svapi::SVGazeSample sample{};
            const std::int64_t stamp = i + 1;
            if (eventually([&] {
                    servers.at(i).sendGazeSample(makeGazeSample(stamp));
                    session->getNextGazeSample(sample, 10);
                    return sample.stamp == stamp;
                })) {
                ++samples;
            }
        }
        session->disconnect();
    }
    EXPECT_EQ(samples, kCycles / 50);
    ASSERT_TRUE(servers.local->waitForClientGone());
    ASSERT_TRUE(servers.remote->waitForClientGone());
    // A joined thread can stay listed for a moment, and the servers close
    // their side of each connection on their own threads: poll with a bound.
    // The first counts can hold such a leftover too, so nothing may be left
    // beyond them (a leak per cycle would show a thousand).
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }))
        << threadCount() << " threads, " << threads << " before: " << threadNames();
    EXPECT_TRUE(eventually([&] { return descriptorCount() <= descriptors; }))
        << descriptorCount() << " descriptors, " << descriptors << " before";
    EXPECT_EQ(sessionObjectCount(), names);

    session.reset();
    servers.local.reset();
    servers.remote.reset();
    EXPECT_EQ(sessionObjectCount(), 0) << "no session object outlives its session";
}

}  // namespace
}  // namespace svtest
