// Sixteen application threads call the session at once while samples and
// notifications stream and one of them keeps reconnecting, switching data
// paths; and listeners are registered and unregistered while deliveries run.
// Every call returns one of its documented results, no listener is called
// after its unregistration returned, and the session ends within its bound.
#include <functional>
#include <vector>

#include "StressSupport.h"

namespace svtest {
namespace {

using svapi::SVApi;

// Streams to whichever server has a client: gaze samples at about 1 kHz,
// eye images now and then (the local path), device notices and gaze events.
class Streamer {
public:
    // Streaming starts with construction, and the thread keeps a reference to the servers, so they
    // must outlive this object.
    explicit Streamer(TwoServers& servers) : thread_([this, &servers] { run(servers); }) {}
    // The flag has to be set before the join, or the loop would never end. The thread then
    // finishes the round it is in.
    ~Streamer() {
        stopping_ = true;
        thread_.join();
    }
    std::int64_t sent() const { return sent_.load(); }

private:
    void run(TwoServers& servers) {
        std::vector<std::uint8_t> image(sizeof(svapi::SVEyeImage), 0x11);
        common::ServerMessage event(common::ServerMessageCode::GazeEventFirst);
        event.gazeEvent = common::GazeEventPart{};
        for (std::int64_t stamp = 1; !stopping_.load(); ++stamp) {
            for (int i = 0; i < 2; ++i) {
                // Both servers are tried in each round, so the streamer need not know which path
                // the session is on. Only sends that succeed are counted.
                if (servers.at(i).sendGazeSample(makeGazeSample(stamp))) {
                    ++sent_;
                }
                // With about a millisecond per round, this comes roughly every 50 ms.
                if (stamp % 50 == 0) {
                    servers.at(i).sendNotification(event);
                    servers.at(i).sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
                }
            }
            if (stamp % 20 == 0) {
                servers.local->sendEyeImage(stamp, *reinterpret_cast<const svapi::SVEyeImage*>(image.data()));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> sent_{0};
    // Declared last: members are initialised in this order, so the flag and the counter exist
    // before the thread starts to read them.
    std::thread thread_;
};

// Procedures end at once: the server sends the end right after its reply 0.
void endProceduresAtOnce(SimServer& server) {
    server.onRequest([&server](const common::RequestMessage& request) {
        if (request.kind == common::RequestKind::Calibrate) {
            server.sendNotification(common::ServerMessage(common::ServerMessageCode::CalibrationSucceeded));
        } else if (request.kind == common::RequestKind::Validate) {
            common::ServerMessage values(common::ServerMessageCode::ValidationResult);
            values.validation = common::ValidationPart{};
            for (auto& entry : values.validation->entries) {
                // One recognisable number everywhere, which the validating thread looks for in a
                // successful result.
                entry.fill(2.0);
            }
            server.sendNotification(values);
        }
    });
}

// Both ends count as inside.
bool within(int value, int first, int last) { return value >= first && value <= last; }

struct Counting : SVApi::SVGazeSampleCallback, SVApi::SVDeviceEventCallback {
    // Must be set before registering, because onDeviceEvent dereferences it.
    svapi::SVApi* session = nullptr;
    std::atomic<int> samples{0};
    std::atomic<int> events{0};
    void onGazeSample(const svapi::SVGazeSample&) override { ++samples; }
    void onDeviceEvent(SVApi::DeviceEvent) override {
        ++events;
        SVApi::DeviceConfig config;
        session->getDeviceConfig(config);  // a listener may call the session
    }
};

TEST(Concurrency, SixteenThreadsCallTheSessionWhileDataStreams) {
    const auto duration = seconds(stressSeconds());
    TwoServers servers;
    endProceduresAtOnce(*servers.local);
    endProceduresAtOnce(*servers.remote);
    auto session = std::make_unique<SVApi>("sixteen threads");
    ASSERT_EQ(session->connectRemote(servers.info(0)), SVApi::ConnectSuccess);
    // Declared after the servers and so destroyed before them, which ends its thread while they
    // still exist.
    Streamer streamer(servers);
    Counting counting;
    counting.session = session.get();

    std::atomic<bool> stopping{false};
    std::atomic<int> badResults{0};
    std::atomic<long> calls{0};
    std::atomic<int> connects{0};
    // Called from all sixteen threads, hence the atomic counters. The failure is non-fatal because
    // a fatal one would merely leave this lambda, not stop the test.
    auto check = [&](bool good, const char* what, int value) {
        ++calls;
        if (!good) {
            ++badResults;
            ADD_FAILURE() << what << " returned " << value;
        }
    };
    SVApi& s = *session;
    const std::vector<std::function<void(int)>> roles = {
        // Reconnects, alternating the paths.
        [&](int round) {
            // Keeps each connection up for a while, so that the other roles meet a connected
            // session as well as one that is changing.
            std::this_thread::sleep_for(milliseconds(150));
            s.disconnect();
            // The first connect used info(0), so round 1 starts with the other path.
            const int result = s.connectRemote(servers.info(round));
            check(result == SVApi::ConnectSuccess, "connectRemote", result);
            ++connects;
        },
        [&](int round) {
            svapi::SVGazeSample sample;
            // The timeouts run from 0 to 19, mixing polls that return at once with polls that
            // wait.
            const int result = s.getNextGazeSample(sample, round % 20);
            check(within(result, 0, 2), "getNextGazeSample", result);
        },
        [&](int round) {
            svapi::SVGazeSample sample;
            // Competes with the role above for the same samples, so either of them may come away
            // with none.
            const int result = s.getNextGazeSample(sample, round % 3);
            check(within(result, 0, 2), "getNextGazeSample", result);
        },
        [&](int) {
            auto image = std::make_unique<svapi::SVEyeImage>();
            const int result = s.getNextEyeImage(*image, 5);
            check(within(result, 0, 2), "getNextEyeImage", result);
        },
        [&](int round) {
            SVApi::DeviceEvent event;
            const int result = s.getNextDeviceEvent(event, round % 10);
            check(within(result, 0, 2), "getNextDeviceEvent", result);
        },
        [&](int round) {
            const int result = s.requestTracking(round);
            // Not connected is an ordinary outcome here, as the first role may have disconnected
            // just before or during the call.
            check(result == SVApi::StartSuccess || result == SVApi::StartNotConnected, "requestTracking",
                  result);
        },
        [&](int) {
            s.unrequestTracking();
            ++calls;
        },
        [&](int) {
            const int result = s.streamEyeImages(true);
            check(within(result, 0, 3), "streamEyeImages", result);
        },
        [&](int round) {
            const int result = s.calibrate(round);
            // Busy and failure are expected too: validations, aborts and reconnects run on other
            // threads at the same time.
            check(result == SVApi::CalibrationSuccess || result == SVApi::CalibrationBusy ||
                      result == SVApi::CalibrationNotConnected || result == SVApi::CalibrationFailure,
                  "calibrate", result);
        },
        [&](int) {
            SVApi::SVValidationResult values{};
            const int result = s.validate(values);
            check(result == SVApi::ValidationSuccess || result == SVApi::ValidationBusy ||
                      result == SVApi::ValidationNotConnected || result == SVApi::ValidationFailure,
                  "validate", result);
            if (result == SVApi::ValidationSuccess) {
                // Success must come with the server's numbers. Column 0 takes over the entry's
                // first value, which endProceduresAtOnce set to 2.0.
                check(values.values[0][0] == 2.0, "validation values", static_cast<int>(values.values[0][0]));
            }
        },
        [&](int) {
            s.abortCalibValidation();
            ++calls;
            // Leaves gaps in which calibrations and validations can finish instead of being
            // aborted straight away.
            std::this_thread::sleep_for(milliseconds(1));
        },
        [&](int) {
            SVApi::ScreenConfig screen;
            s.getActiveScreen(screen);
            SVApi::DeviceConfig config;
            s.getDeviceConfig(config);
            s.isConnected();
            SVApi::ScreenConfig list[2];
            // The count must not exceed the capacity passed in, whatever displays the machine has.
            const int count = s.getAvailableScreens(list, 2);
            check(within(count, 0, 2), "getAvailableScreens", count);
        },
        [&](int round) {
            // The two divisors give all four combinations within six rounds: neither in round 1,
            // samples alone in 2, events alone in 3, both in 6.
            s.registerGazeSampleListener(round % 2 == 0 ? &counting : nullptr);
            s.registerDeviceEventListener(round % 3 == 0 ? &counting : nullptr);
            ++calls;
        },
        [&](int) {
            const int result = s.setActiveScreen("no such screen", SVApi::DeviceGeometry{1.0, 2.0});
            check(within(result, 0, 2), "setActiveScreen", result);
            check(s.getApiVersion().major == 1, "getApiVersion", 0);
        },
        [&](int round) {
            svapi::SVGazeSample sample;
            // The longest waits, 50 to 99, so this poller is often still waiting when the first
            // role disconnects.
            const int result = s.getNextGazeSample(sample, 50 + round % 50);
            check(within(result, 0, 2), "getNextGazeSample", result);
        },
        [&](int round) {
            // The calls return different enums, so both are cast to int and checked against one
            // range that covers either.
            const int result = round % 2 == 0 ? static_cast<int>(s.requestTracking(1))
                                               : static_cast<int>(s.streamEyeImages(false));
            check(within(result, 0, 5), "requestTracking/streamEyeImages", result);
        },
    };
    ASSERT_EQ(roles.size(), 16u);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        // The index is captured by value because the loop changes it. The references stay valid
        // because the threads are joined before the locals go away.
        threads.emplace_back([&, i] {
            for (int round = 1; !stopping.load(); ++round) {
                roles[i](round);
                // Without a connection many calls return at once; the pause keeps the threads from
                // spinning until the reconnect.
                if (!s.isConnected()) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stopping = true;
    {
        // Every call in flight returns: the procedures end at once and the
        // reconnecting thread needs at most one connect.
        Watchdog watchdog("the sixteen threads returning", seconds(60));
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(badResults.load(), 0);
    // More than one reconnect means both paths were in use after the start.
    EXPECT_GT(connects.load(), 1);
    EXPECT_GT(calls.load(), 1000);
    EXPECT_GT(streamer.sent(), 0);
    // The registering thread may have stopped with counting still registered, so it is taken out
    // before the session goes.
    session->registerGazeSampleListener(nullptr);
    session->registerDeviceEventListener(nullptr);
    // The streamer is still running, so the session is destroyed while data keeps arriving.
    const auto took = timed("destroying the session", seconds(3), [&] { session.reset(); });
    EXPECT_LT(took, seconds(3));
    RecordProperty("calls", static_cast<int>(calls.load()));
    RecordProperty("connects", connects.load());
    RecordProperty("listenedSamples", counting.samples.load());
}

// Each kind's listener is swapped between two objects and none by one
// thread, while the servers deliver: once a registration has returned, the
// listener it replaced is never called again.
template <typename Callback>
struct Checked : Callback {
    // True from just before the listener is registered until just after its replacement or removal
    // has returned. A call that finds it false therefore came too late.
    std::atomic<bool> active{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    void called() {
        ++calls;
        if (!active.load()) {
            ++late;
        }
        // Stretches the call so that registrations often fall into the middle of one. The flag was
        // read before the pause, so a call already running is not counted as late.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

struct SampleListener : Checked<SVApi::SVGazeSampleCallback> {
    void onGazeSample(const svapi::SVGazeSample&) override { called(); }
};
struct ImageListener : Checked<SVApi::SVEyeImageCallback> {
    void onEyeImage(const svapi::SVEyeImage&) override { called(); }
};
struct EventListener : Checked<SVApi::SVDeviceEventCallback> {
    void onDeviceEvent(SVApi::DeviceEvent) override { called(); }
};
struct GazeEventListener : Checked<SVApi::SVGazeEventCallback> {
    void onGazeEventA(const SVApi::GazeEventA&) override { called(); }
    void onGazeEventB(const SVApi::GazeEventB&) override { called(); }
};

// Round 0 registers pair[0], round 1 replaces it with pair[1], and so on. After every fifth round,
// first in round 4, no listener is registered for a moment. The register function is copied into
// the thread, while the flag and the pair are references and must outlive it.
template <typename Listener, typename Register>
std::thread churn(std::atomic<bool>& stopping, Listener (&pair)[2], Register registerListener) {
    return std::thread([&stopping, &pair, registerListener] {
        for (int round = 0; !stopping.load(); ++round) {
            Listener& next = pair[round % 2];
            Listener& previous = pair[(round + 1) % 2];
            // Comes before the registration, because a delivery may reach the new listener before
            // registerListener returns; set afterwards, such a call would count as late.
            next.active = true;
            registerListener(&next);
            previous.active = false;  // replaced: never called from here on
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (round % 5 == 4) {
                registerListener(nullptr);
                // Cleared only once the removal has returned, since calls up to then are allowed.
                next.active = false;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        // Leaves none registered, so the next path starts without listeners.
        registerListener(nullptr);
        pair[0].active = false;
        pair[1].active = false;
    });
}

TEST(Concurrency, ListenersComeAndGoWhileDeliveriesRun) {
    // Applies to each path. The division drops the remainder, so 10 gives 3, and anything below 3
    // would give 0 and is raised to 1.
    const auto duration = seconds(std::max(1, stressSeconds() / 3));
    TwoServers servers;
    auto session = std::make_unique<SVApi>("listeners");
    SVApi& s = *session;
    SampleListener samples[2];
    ImageListener images[2];
    EventListener events[2];
    GazeEventListener gazeEvents[2];
    for (int path = 0; path < 2; ++path) {
        SCOPED_TRACE(path == 0 ? "shared memory" : "udp");
        ASSERT_EQ(s.connectRemote(servers.info(path)), SVApi::ConnectSuccess);
        // The streamer sends eye images through the local server alone, so they are requested on
        // this path only, and the image total below rests on it.
        if (path == 0) {
            ASSERT_EQ(s.streamEyeImages(true), SVApi::StreamSuccess);
        }
        std::atomic<bool> stopping{false};
        {
            // The block ends the streamer before the disconnect below is timed.
            Streamer streamer(servers);
            std::vector<std::thread> threads;
            threads.push_back(churn(stopping, samples, [&s](SampleListener* l) { s.registerGazeSampleListener(l); }));
            threads.push_back(churn(stopping, images, [&s](ImageListener* l) { s.registerEyeImageListener(l); }));
            threads.push_back(churn(stopping, events, [&s](EventListener* l) { s.registerDeviceEventListener(l); }));
            threads.push_back(
                churn(stopping, gazeEvents, [&s](GazeEventListener* l) { s.registerGazeEventListener(l); }));
            std::this_thread::sleep_for(duration);
            stopping = true;
            // Declared last in the block, so it is destroyed first and its limit covers the joins
            // but not the end of the streamer.
            Watchdog watchdog("listener threads", seconds(30));
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        timed("disconnect", seconds(3), [&] { s.disconnect(); });
    }
    // The counters are not reset between the paths, so these are totals over both.
    auto total = [](auto& pair) { return pair[0].calls.load() + pair[1].calls.load(); };
    auto late = [](auto& pair) { return pair[0].late.load() + pair[1].late.load(); };
    EXPECT_GT(total(samples), 0);
    EXPECT_GT(total(images), 0);
    EXPECT_GT(total(events), 0);
    EXPECT_GT(total(gazeEvents), 0);
    EXPECT_EQ(late(samples), 0);
    EXPECT_EQ(late(images), 0);
    EXPECT_EQ(late(events), 0);
    EXPECT_EQ(late(gazeEvents), 0);
    // Destroyed here, while the listener arrays still exist.
    session.reset();
}

}  // namespace
}  // namespace svtest
