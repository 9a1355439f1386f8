// A short demo-like run for valgrind memcheck: a session connects to the
// simulated server on both data paths, receives samples by poll and by
// listener (and an eye image on the local path), sees a device event, and
// disconnects. Exit status 0 when everything arrived; valgrind adds its own
// status for any memory error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "support/ServerInfo.h"
#include "support/SimServer.h"
#include "svapi/SVApi.h"
#include "transport/Ipv4Address.h"

namespace {

using svapi::SVApi;

struct Listener : SVApi::SVGazeSampleCallback {
    std::atomic<int> samples{0};
    void onGazeSample(const svapi::SVGazeSample&) override { ++samples; }
};

bool runPath(SVApi& session, std::uint32_t address) {
    svtest::SimServer::Options options;
    options.address = address;
    svtest::SimServer server(options);
    Listener listener;
    session.registerGazeSampleListener(&listener);
    // The connect's handshake has half a second, which a process under
    // valgrind on a busy machine may miss: a failed attempt is named and
    // tried again, a few times.
    bool connected = false;
    for (int attempt = 1; attempt <= 3 && !connected; ++attempt) {
        const SVApi::ReturnConnect result = session.connectRemote(svtest::serverInfo(server.address(), server.port()));
        connected = result == SVApi::ConnectSuccess;
        if (!connected) {
            std::fprintf(stderr, "path %08x: connect attempt %d failed with %d\n", address, attempt,
                         static_cast<int>(result));
        }
    }
    if (!connected) {
        return false;
    }
    const bool local = address == 0x7F000001;
    bool ok = true;
    svapi::SVGazeSample sample{};
    std::int64_t stamp = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listener.samples.load() < 20 && std::chrono::steady_clock::now() < deadline) {
        server.sendGazeSample(svtest::makeGazeSample(stamp++));
        session.getNextGazeSample(sample, 20);
    }
    ok = ok && listener.samples.load() >= 20 && sample.stamp > 0;
    if (local) {
        ok = ok && session.streamEyeImages(true) == SVApi::StreamSuccess;
        auto image = std::make_unique<svapi::SVEyeImage>();
        auto received = std::make_unique<svapi::SVEyeImage>();
        image->data[0] = 7;
        bool got = false;
        for (int i = 0; i < 200 && !got; ++i) {
            server.sendEyeImage(i + 1, *image);
            got = session.getNextEyeImage(*received, 50) == SVApi::NextDataNew && received->data[0] == 7;
        }
        ok = ok && got;
    }
    server.sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
    SVApi::DeviceEvent event{};
    ok = ok && session.getNextDeviceEvent(event, 20000) == SVApi::NextDataNew && event == SVApi::DeviceNotice;
    ok = ok && session.requestTracking(1) == SVApi::StartSuccess;
    session.disconnect();
    session.registerGazeSampleListener(nullptr);
    ok = ok && !session.isConnected();
    if (!ok) {
        std::fprintf(stderr, "path %08x: %d samples heard\n", address, listener.samples.load());
    }
    return ok;
}

}  // namespace

int main() {
    auto session = std::make_unique<SVApi>("valgrind demo");
    const bool ok = runPath(*session, 0x7F000001) && runPath(*session, 0x7F000002);
    session.reset();
    std::printf("%s\n", ok ? "demo run complete" : "demo run FAILED");
    return ok ? 0 : 2;
}
