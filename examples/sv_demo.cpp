// A session with the eye-tracking server through the C++ library.
//
//     sv_demo              finds the server on this computer (connect()) and connects
//     sv_demo ADDRESS PORT connects to the server at ADDRESS:PORT (connectRemote)
//
// It prints the device and the server's screen, polls a few gaze samples,
// counts the samples a listener receives for half a second, runs a
// calibration and a validation (the library draws the target on the primary
// monitor; without one, for example without an X display, nothing is drawn
// and the procedures still run), prints the validation's values and
// disconnects. sv-sim-server stands in for the server where there is none.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "svapi/SVApi.h"

namespace {

using svapi::SVApi;

const char* eventName(SVApi::DeviceEvent event) {
    switch (event) {
        case SVApi::ScreenChanged: return "the server's screen changed";
        case SVApi::ConnectionLost: return "connection lost";
        case SVApi::DeviceConfigReceived: return "device configuration received";
        case SVApi::DeviceConfigCleared: return "device configuration cleared";
        case SVApi::DeviceNotice: return "device notice";
    }
    return "unknown";
}

// Called on the library's notification thread.
class EventPrinter : public SVApi::SVDeviceEventCallback {
public:
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        std::printf("  (device event: %s)\n", eventName(event));
        std::fflush(stdout);
    }
};

// Called on the library's data thread for every sample: keep it short.
class SampleCounter : public SVApi::SVGazeSampleCallback {
public:
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        ++count;
        lastStamp = sample.stamp;
    }
    std::atomic<int> count{0};
    std::atomic<std::int64_t> lastStamp{0};
};

void printSample(const char* how, const svapi::SVGazeSample& sample) {
    if (sample.pair1[0] == svapi::SVInvalidValue) {
        std::printf("  %s sample at %.3f s: no gaze\n", how, sample.stamp / 1e6);
    } else {
        std::printf("  %s sample at %.3f s: gaze at (%.1f, %.1f), pupils %.2f and %.2f\n", how,
                    sample.stamp / 1e6, sample.pair1[0], sample.pair1[1], sample.single1,
                    sample.single2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "usage: sv_demo [ADDRESS PORT]\n");
        return 2;
    }
    SVApi session("SVApi C++ demo");
    const SVApi::Version version = session.getApiVersion();
    std::printf("SVApi %d.%d.%d: C++ demo\n", version.major, version.minor, version.patch);

    EventPrinter events;
    session.registerDeviceEventListener(&events);

    SVApi::ReturnConnect connected;
    if (argc == 3) {
        SVApi::ServerInfo server{};
        std::strncpy(server.address, argv[1], sizeof server.address - 1);
        server.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
        connected = session.connectRemote(server);
        std::printf("connectRemote(%s:%u): %d\n", server.address, server.port, connected);
    } else {
        connected = session.connect();
        std::printf("connect(): %s\n", connected == SVApi::ConnectSuccess
                                            ? "found the server on this computer and connected"
                                            : "failed");
    }
    if (connected != SVApi::ConnectSuccess) {
        std::fprintf(stderr, "no server (is sv-sim-server running?)\n");
        session.registerDeviceEventListener(nullptr);
        return 1;
    }

    SVApi::DeviceConfig device{};
    session.getDeviceConfig(device);
    SVApi::ScreenConfig screen{};
    session.getActiveScreen(screen);
    std::printf("device: %s (%s)\n", device.longText, device.shortText);
    std::printf("server's screen: %.32s, %d x %d pixels, %.0f x %.0f mm\n", screen.id,
                screen.pixelWidth, screen.pixelHeight, screen.widthMm, screen.heightMm);

    int failures = 0;
    const SVApi::ReturnStart tracking = session.requestTracking(0);
    std::printf("requestTracking: %s\n", tracking == SVApi::StartSuccess ? "started" : "refused");
    failures += tracking != SVApi::StartSuccess;

    // Polling: each call waits up to 200 ms for a sample newer than the last one.
    int polled = 0;
    for (int attempt = 0; attempt < 50 && polled < 5; ++attempt) {
        svapi::SVGazeSample sample{};
        const SVApi::ReturnNextData next = session.getNextGazeSample(sample, 200);
        if (next == SVApi::NextDataNew) {
            printSample("polled", sample);
            ++polled;
        } else if (next == SVApi::NextDataClosed) {
            break;
        }
    }
    failures += polled < 5;

    // A listener: the session calls it for every sample.
    SampleCounter counter;
    session.registerGazeSampleListener(&counter);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session.registerGazeSampleListener(nullptr);
    std::printf("listener: %d samples in 0.5 s, the last at %.3f s\n", counter.count.load(),
                counter.lastStamp.load() / 1e6);
    failures += counter.count.load() == 0;

    // The calibration target is drawn on the active screen, a local monitor:
    // here the primary one.
    const SVApi::ReturnSetActiveScreen active = session.setActiveScreen(nullptr, {0.0, 0.0});
    if (active == SVApi::SetScreenSuccess) {
        session.getActiveScreen(screen);
        std::printf("active screen: %.32s (%d x %d): the target is drawn there\n", screen.id,
                    screen.pixelWidth, screen.pixelHeight);
    } else {
        std::printf("active screen: no local monitor (no X display?): the target is not drawn\n");
    }

    const SVApi::ReturnCalibrate calibration = session.calibrate(0);
    std::printf("calibration: %s\n", calibration == SVApi::CalibrationSuccess ? "success" : "failed");
    failures += calibration != SVApi::CalibrationSuccess;

    SVApi::SVValidationResult result{};
    const SVApi::ReturnValidate validation = session.validate(result);
    std::printf("validation: %s\n", validation == SVApi::ValidationSuccess ? "success" : "failed");
    failures += validation != SVApi::ValidationSuccess;
    if (validation == SVApi::ValidationSuccess) {
        // Per point: its position, then four values whose meaning is the
        // server's (sv-sim-server: each eye's deviation in degrees and pixels).
        for (int point = 0; point < 4; ++point) {
            const double* v = result.values[point];
            std::printf("  point %d at (%.0f, %.0f): %.2f %.2f %.2f %.2f\n", point + 1, v[0], v[1],
                        v[2], v[3], v[4], v[5]);
        }
    }

    session.unrequestTracking();
    session.disconnect();
    session.registerDeviceEventListener(nullptr);
    std::printf("disconnected%s\n", failures == 0 ? "" : " (with failures)");
    return failures == 0 ? 0 : 1;
}
