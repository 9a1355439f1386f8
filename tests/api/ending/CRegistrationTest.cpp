// C callbacks that register again from inside their delivery while another
// thread registers the same kind: neither waits for the other. Without it the
// other thread held the kind's registration lock while it waited for the
// delivery, which waited for that lock.
#include <cstdio>

#include "support/SessionFixture.h"
#include "svapi/SVApiC.h"

namespace svtest {
namespace {

std::atomic<int> deliveries{0};

void reregisteringDeviceEvent(SVCDeviceEvent);
void reregisteringGazeSample(const SVCGazeSample*);

void reregisteringDeviceEvent(SVCDeviceEvent) {
    ++deliveries;
    // Long enough for the other thread to be inside its registration.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    svRegisterDeviceEventCallback(reregisteringDeviceEvent);
}

void reregisteringGazeSample(const SVCGazeSample*) {
    ++deliveries;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    svRegisterGazeSampleCallback(reregisteringGazeSample);
}

TEST(CRegistration, ACallbackRegistersWhileAnotherThreadRegistersTheSameKind) {
    struct Case {
        const char* what;
        std::function<void()> registerIt;
        std::function<void()> unregister;
        std::function<void(SimServer&)> send;
    };
    const Case cases[] = {
        {"device event", [] { svRegisterDeviceEventCallback(reregisteringDeviceEvent); },
         [] { svRegisterDeviceEventCallback(nullptr); },
         [](SimServer& server) {
             server.sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
         }},
        {"gaze sample", [] { svRegisterGazeSampleCallback(reregisteringGazeSample); },
         [] { svRegisterGazeSampleCallback(nullptr); },
         [](SimServer& server) { server.sendGazeSample(makeGazeSample(1)); }},
    };
    for (const Case& c : cases) {
        SimServer::Options options;
        options.address = kRemote;
        SimServer server(options);
        ASSERT_TRUE(server.listening());
        ASSERT_EQ(svInitApi("registrations"), 0);
        SVCServerInfo info{};
        const std::string address = common::addressToString(server.address());
        std::memcpy(info.address, address.c_str(), address.size());
        info.port = server.port();
        ASSERT_EQ(svConnectRemote(info), 0) << c.what;
        deliveries = 0;
        c.registerIt();

        std::atomic<int> registrations{0};
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::thread registrar([&] {
            while (!stop.load() && registrations.load() < 100000) {
                c.registerIt();
                ++registrations;
            }
            done = true;
        });
        // Deliveries and registrations overlap until enough of both happened.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((deliveries.load() < 200 || registrations.load() < 200) &&
               std::chrono::steady_clock::now() < deadline) {
            c.send(server);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop = true;
        const auto joinBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done.load() && std::chrono::steady_clock::now() < joinBy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done.load()) {
            // Stuck for good: it cannot be joined, so the program ends with a
            // word instead of hanging until the suite's time-out.
            std::fprintf(stderr, "%s: the registering thread is stuck (%d deliveries, %d registrations)\n",
                         c.what, deliveries.load(), registrations.load());
            std::fflush(stderr);
            std::_Exit(1);
        }
        registrar.join();
        EXPECT_GE(deliveries.load(), 200) << c.what;
        EXPECT_GE(registrations.load(), 200) << c.what;
        // No callback may run while the session is destroyed: once this
        // returns, no delivery reaches a registering callback any more.
        c.unregister();
        svDestroyApi();
    }
}

}  // namespace
}  // namespace svtest
