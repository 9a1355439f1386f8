// The session's threads against each other, each case in a child process
// (see ChildCases.h):
//  - a gaze listener that keeps reconnecting (disconnect + connectRemote)
//    leaves no retired data thread behind: threads and mappings stay flat;
//  - a reply code above the protocol's (42) to the connect request or to a
//    later request counts as a lost connection, and the waiting call ends;
//  - exit() and the fatal path on one callback while another waits in a
//    request behind a running calibration, or in a disconnect;
//  - the session destroyed from its own listener;
//  - a ConnectionLost listener that waits until the application's reconnect
//    has completed;
//  - more target hidings or procedure ends than the notification queue holds
//    while the notification thread is busy in a listener.
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "ChildCases.h"
#include "common/Assert.h"
#include "support/RawServer.h"

namespace svtest {
namespace {

using common::ServerMessage;
using common::ServerMessageCode;
using svapi::SVApi;

const char* pathOf(std::uint32_t address) { return address == kLocal ? "shm" : "udp"; }

struct LostEvents : SVApi::SVDeviceEventCallback {
    std::atomic<int> lost{0};
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event == SVApi::ConnectionLost) {
            ++lost;
        }
    }
};

int countOccurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

int sessionThreads() {
    const std::string names = threadNames();
    return countOccurrences(names, "sv-data-stream") + countOccurrences(names, "sv-notification");
}

// --- a listener that keeps reconnecting ---------------------------------------

struct Reconnector : SVApi::SVGazeSampleCallback {
    SVApi* session = nullptr;
    SVApi::ServerInfo info{};
    std::atomic<int> cycles{0};
    std::atomic<int> failures{0};
    std::atomic<int> until{0};
    std::atomic<bool> busy{false};
    void onGazeSample(const svapi::SVGazeSample&) override {
        if (cycles.load() >= until.load()) {
            return;
        }
        busy = true;
        session->disconnect();
        if (session->connectRemote(info) == SVApi::ConnectSuccess) {
            ++cycles;
        } else {
            ++failures;
        }
        busy = false;
    }
};

int reconnectLoop(std::uint32_t address) {
    auto server = streamingServer(address);
    SVApi session("threads reconnector");
    Reconnector listener;
    listener.session = &session;
    listener.info = infoOf(*server);
    session.registerGazeSampleListener(&listener);
    CHILD_CHECK(session.connectRemote(listener.info) == SVApi::ConnectSuccess, "connect");
    // Pauses the cycles after `count` and reads what the process holds once
    // the last retired thread has had time to end.
    auto pauseAt = [&](int count, std::chrono::seconds limit) {
        listener.until = count;
        eventually([&] { return listener.cycles.load() >= count || listener.failures.load() > 0; }, limit);
        CHILD_CHECK(listener.failures.load() == 0, "a connect from the listener failed");
        CHILD_CHECK(eventually([&] { return !listener.busy.load(); }), "the listener's cycle returned");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    pauseAt(20, std::chrono::seconds(10));
    CHILD_CHECK(listener.cycles.load() == 20, "20 warm-up cycles");
    const int threads = threadCount();
    const int mappings = mappingCount();
    // Some hundreds of cycles, as many as 12 s allow (at least 50).
    pauseAt(20 + 400, std::chrono::seconds(12));
    const int cycles = listener.cycles.load() - 20;
    CHILD_CHECK(cycles >= 50, "only " + std::to_string(cycles) + " cycles");
    // Flat: at most the last retired thread is still to be joined.
    const bool flat = eventually([&] {
        return threadCount() <= threads + 1 && mappingCount() <= mappings + 24;
    });
    CHILD_CHECK(flat, "after " + std::to_string(cycles) + " cycles: threads " + std::to_string(threads) +
                          " -> " + std::to_string(threadCount()) + ", mappings " + std::to_string(mappings) +
                          " -> " + std::to_string(mappingCount()));
    CHILD_CHECK(session.isConnected(), "the listener's last connection is up");
    CHILD_CHECK(newerSample(session, 0) != 0, "samples flow on it");
    session.registerGazeSampleListener(nullptr);
    session.disconnect();
    return 0;
}

// --- reply code 42 --------------------------------------------------------------

Bytes reply42() { return encoded(ServerMessage(static_cast<ServerMessageCode>(42))); }

int reply42(std::uint32_t address, bool toConnect) {
    RawServer raw(address, [toConnect](RawPeer& peer) {
        if (toConnect) {
            if (!peer.handshake() || !peer.readRequest()) {
                return;
            }
        } else if (!peer.acceptSession() || !peer.readRequest()) {
            return;
        }
        peer.sendFrame(reply42());
        // Longer than any bound of the child: only the client's close ends it.
        peer.holdUntilClientCloses(std::chrono::seconds(120));
    });
    CHILD_CHECK(raw.listening(), "the raw server listens");
    SVApi session("threads reply 42");
    LostEvents events;
    session.registerDeviceEventListener(&events);
    const SVApi::ServerInfo info = serverInfo(raw.address(), raw.port());
    if (toConnect) {
        CHILD_CHECK(withinBound("connect answered 42", std::chrono::seconds(10),
                                [&] { return session.connectRemote(info); }) == SVApi::ConnectFailure,
                    "connect answered 42 fails");
    } else {
        CHILD_CHECK(session.connectRemote(info) == SVApi::ConnectSuccess, "connect");
        CHILD_CHECK(withinBound("requestTracking answered 42", std::chrono::seconds(10),
                                [&] { return session.requestTracking(1); }) == SVApi::StartNotConnected,
                    "requestTracking answered 42 ends as not connected");
        CHILD_CHECK(eventually([&] { return events.lost.load() == 1; }), "ConnectionLost reported");
    }
    CHILD_CHECK(!session.isConnected(), "not connected");
    // The next connect, to a good server, works.
    auto server = streamingServer(address);
    CHILD_CHECK(session.connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "the next connect");
    CHILD_CHECK(newerSample(session, 0) != 0, "samples flow");
    CHILD_CHECK(session.requestTracking(1) == SVApi::StartSuccess, "requests are answered");
    session.disconnect();
    return 0;
}

// --- exit() and the fatal path while another callback waits ---------------------

enum class Waits { RequestBehindCalibration, Disconnect };
constexpr int kExitStatus = 6;
constexpr int kFatal = -1;

struct ExitRace {
    bool c;
    std::uint32_t address;
    Waits waits;
    int status;  // given to exit(), or kFatal
    std::string name() const {
        return std::string("exit-race/") + (c ? "c/" : "cpp/") + pathOf(address) +
               (waits == Waits::RequestBehindCalibration ? "/gaze-callback-requests-behind-calibration"
                                                         : "/device-callback-disconnects") +
               (status == kFatal ? "/fatal-path-from-the-other-callback" : "/exit-from-the-other-callback");
    }
};

const ExitRace* race = nullptr;
std::atomic<bool> waiterArmed{false};
std::atomic<bool> waiterInside{false};
std::atomic<bool> enderArmed{false};
std::atomic<bool> enderParked{false};
std::atomic<bool> endNow{false};
SVCServerInfo raceServer{};

// The waiting callback (gaze sample: the request; device event: disconnect).
void waiterCalls() {
    if (!waiterArmed.exchange(false)) {
        return;
    }
    waiterInside = true;
    if (race->waits == Waits::RequestBehindCalibration) {
        svRequestTracking(1);
    } else {
        svDisconnect();
    }
}

// The ending callback: parks (bounded) until told, then ends the process.
void enderEnds() {
    if (!enderArmed.exchange(false)) {
        return;
    }
    enderParked = true;
    eventually([] { return endNow.load(); }, std::chrono::seconds(15));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (race->status == kFatal) {
        common::Assert::fail("", 0, "a broken rule on a session thread");
    }
    std::exit(race->status);
}

void raceGaze(const SVCGazeSample*) {
    race->waits == Waits::RequestBehindCalibration ? waiterCalls() : enderEnds();
}
void raceDevice(SVCDeviceEvent) {
    race->waits == Waits::RequestBehindCalibration ? enderEnds() : waiterCalls();
}

struct RaceListener : SVApi::SVGazeSampleCallback, SVApi::SVDeviceEventCallback {
    SVApi* session = nullptr;
    void onGazeSample(const svapi::SVGazeSample&) override {
        if (race->waits != Waits::RequestBehindCalibration) {
            enderEnds();
        } else if (waiterArmed.exchange(false)) {
            waiterInside = true;
            session->requestTracking(1);
        }
    }
    void onDeviceEvent(SVApi::DeviceEvent) override {
        if (race->waits == Waits::RequestBehindCalibration) {
            enderEnds();
        } else if (waiterArmed.exchange(false)) {
            waiterInside = true;
            session->disconnect();
        }
    }
};

// Destroyed by the clean-up that exit() runs, like a session at namespace scope.
std::unique_ptr<SVApi> raceSession;

// The child's case, a copy that no clean-up at exit destroys while the
// session's threads still read it.
ExitRace theRace{};

int exitRace(const ExitRace& raceToRun) {
    theRace = raceToRun;
    const ExitRace& r = theRace;
    race = &r;
    auto server = streamingServer(r.address);
    // A long calibration: it runs until the process has ended.
    server->setAutoProcedures(true, std::chrono::seconds(120));
    raceServer = cInfoOf(*server);
    // Never destroyed: exit() destroys the session after the statics made
    // later, and a listener must outlive its registration.
    static RaceListener& listener = *new RaceListener;
    std::function<int()> calibrate;
    if (r.c) {
        CHILD_CHECK(svInitApi("threads exit race") == 0, "svInitApi");
        svRegisterGazeSampleCallback(raceGaze);
        svRegisterDeviceEventCallback(raceDevice);
        CHILD_CHECK(svConnectRemote(raceServer) == 0, "svConnectRemote");
        calibrate = [] { return svCalibrate(0); };
    } else {
        raceSession = std::make_unique<SVApi>("threads exit race");
        listener.session = raceSession.get();
        raceSession->registerGazeSampleListener(&listener);
        raceSession->registerDeviceEventListener(&listener);
        CHILD_CHECK(raceSession->connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "connect");
        calibrate = [] { return static_cast<int>(raceSession->calibrate(0)); };
    }
    std::thread calibration;
    if (r.waits == Waits::RequestBehindCalibration) {
        calibration = std::thread([calibrate] { calibrate(); });
        calibration.detach();
        CHILD_CHECK(eventually([&] { return server->procedureRunning(); }), "the calibration runs");
    }
    const auto notice = [&] { server->sendNotification(ServerMessage(ServerMessageCode::DeviceEvent)); };
    // The ending callback parks first (the gaze one parks on the stream).
    enderArmed = true;
    if (r.waits == Waits::RequestBehindCalibration) {
        notice();
    }
    CHILD_CHECK(eventually([] { return enderParked.load(); }), "the ending callback parks");
    waiterArmed = true;
    if (r.waits == Waits::Disconnect) {
        notice();
    }
    CHILD_CHECK(eventually([] { return waiterInside.load(); }), "the waiting callback calls");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    endNow = true;
    for (int i = 0; i < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failChild(__FILE__, __LINE__, r.name() + ": the process did not end");
}

std::vector<ExitRace> exitRaces() {
    std::vector<ExitRace> races;
    for (Waits waits : {Waits::RequestBehindCalibration, Waits::Disconnect}) {
        for (int status : {kExitStatus, kFatal}) {
            races.push_back({true, kLocal, waits, status});
            races.push_back({false, kLocal, waits, status});
        }
        races.push_back({true, kRemote, waits, kExitStatus});
    }
    return races;
}

// --- destroying the session from its own listener --------------------------------

struct Destroyer : SVApi::SVGazeSampleCallback, SVApi::SVDeviceEventCallback {
    SVApi* session = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<bool> returnedInside{false};
    void onGazeSample(const svapi::SVGazeSample&) override { destroy(); }
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event == SVApi::DeviceNotice) {
            destroy();
        }
    }
    void destroy() {
        if (!armed.exchange(false)) {
            return;
        }
        delete session;
        returnedInside = true;
    }
};

int destroyFromListener(std::uint32_t address, bool deviceEvent) {
    auto server = streamingServer(address);
    CHILD_CHECK(sessionThreads() == 0, "no session threads before");
    Destroyer destroyer;
    destroyer.session = new SVApi("threads destroyed from a listener");
    if (deviceEvent) {
        destroyer.session->registerDeviceEventListener(&destroyer);
    } else {
        destroyer.session->registerGazeSampleListener(&destroyer);
    }
    CHILD_CHECK(destroyer.session->connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "connect");
    CHILD_CHECK(newerSample(*destroyer.session, 0) != 0, "samples flow");
    destroyer.armed = true;
    if (deviceEvent) {
        server->sendNotification(ServerMessage(ServerMessageCode::DeviceEvent));
    }
    CHILD_CHECK(eventually([&] { return destroyer.returnedInside.load(); }, std::chrono::seconds(10)),
                "the destructor returned inside the listener");
    // The teardown finishes once the listener has returned.
    CHILD_CHECK(eventually([] { return sessionThreads() == 0; }, std::chrono::seconds(10)),
                "the session's threads end: " + threadNames());
    CHILD_CHECK(eventually([] { return sessionObjectCount() == 0; }), "the session's names go");
    CHILD_CHECK(server->waitForClientGone(), "the server's client is gone");
    SVApi next("threads next session");
    CHILD_CHECK(next.connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "a new session connects");
    CHILD_CHECK(newerSample(next, 0) != 0, "its samples flow");
    next.disconnect();
    return 0;
}

// --- a ConnectionLost listener that waits for the application's reconnect ---------

struct WaitsForReconnect : SVApi::SVDeviceEventCallback {
    std::atomic<bool> entered{false};
    std::atomic<bool> reconnected{false};
    std::atomic<bool> sawReconnect{false};
    std::atomic<bool> returned{false};
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event != SVApi::ConnectionLost || entered.exchange(true)) {
            return;
        }
        sawReconnect = eventually([this] { return reconnected.load(); }, std::chrono::seconds(10));
        returned = true;
    }
};

int lostListenerWaits(std::uint32_t address) {
    auto server = streamingServer(address);
    SVApi session("threads lost listener waits");
    WaitsForReconnect listener;
    session.registerDeviceEventListener(&listener);
    CHILD_CHECK(session.connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "connect");
    const std::int64_t stamp = newerSample(session, 0);
    CHILD_CHECK(stamp != 0, "samples flow");
    server->closeClient();
    CHILD_CHECK(eventually([&] { return listener.entered.load(); }), "ConnectionLost reported");
    // The connect does not wait for the listener that waits for it.
    CHILD_CHECK(session.connectRemote(infoOf(*server)) == SVApi::ConnectSuccess, "the reconnect");
    listener.reconnected = true;
    CHILD_CHECK(eventually([&] { return listener.returned.load(); }, std::chrono::seconds(15)),
                "the listener returned");
    CHILD_CHECK(listener.sawReconnect.load(), "the listener saw the reconnect complete");
    CHILD_CHECK(session.isConnected(), "connected");
    CHILD_CHECK(newerSample(session, stamp) != 0, "samples of the new connection flow");
    session.disconnect();
    return 0;
}

// --- a full notification queue of hidings or ends ----------------------------------

struct HeldListener : SVApi::SVDeviceEventCallback {
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> lost{0};
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event == SVApi::ConnectionLost) {
            ++lost;
        } else if (event == SVApi::DeviceNotice && !holding.exchange(true)) {
            eventually([this] { return release.load(); }, std::chrono::seconds(15));
        }
    }
};

ServerMessage targetHidden() {
    ServerMessage message(ServerMessageCode::TargetHidden);
    message.targetFlags = common::TargetFlagsPart{false, true};
    return message;
}

int fullQueue(std::uint32_t address, bool ends) {
    SimServer::Options options;
    options.address = address;
    SimServer server(options);
    CHILD_CHECK(server.listening(), "the server listens");
    SVApi session("threads full queue");
    HeldListener listener;
    session.registerDeviceEventListener(&listener);
    CHILD_CHECK(session.connectRemote(infoOf(server)) == SVApi::ConnectSuccess, "connect");
    auto calibration = std::async(std::launch::async, [&] { return session.calibrate(0); });
    CHILD_CHECK(eventually([&] { return server.lastRequest(common::RequestKind::Calibrate).has_value(); }),
                "the calibration started");
    server.sendNotification(ServerMessage(ServerMessageCode::DeviceEvent));
    CHILD_CHECK(eventually([&] { return listener.holding.load(); }), "the notification thread is held");
    // More than the queue holds, in a row: 20 hidings then the end, or 20 ends.
    for (int i = 0; i < 20; ++i) {
        server.sendNotification(ends ? ServerMessage(ServerMessageCode::CalibrationSucceeded) : targetHidden());
    }
    if (!ends) {
        server.sendNotification(ServerMessage(ServerMessageCode::CalibrationSucceeded));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.release = true;
    CHILD_CHECK(calibration.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
                "the calibration ended");
    const SVApi::ReturnCalibrate result = calibration.get();
    // Either none of the ends was dropped, or the connection counts as lost.
    if (result == SVApi::CalibrationSuccess) {
        // A loss is reported after the session has disconnected: in between,
        // it is neither connected nor has it reported the loss yet.
        CHILD_CHECK(eventually([&] { return session.isConnected() || listener.lost.load() > 0; }),
                    "connected, or the loss reported");
    } else {
        CHILD_CHECK(result == SVApi::CalibrationFailure, "calibrate: " + std::to_string(result));
        CHILD_CHECK(eventually([&] { return listener.lost.load() > 0; }), "a failed end comes with the loss");
    }
    session.disconnect();
    CHILD_CHECK(session.connectRemote(infoOf(server)) == SVApi::ConnectSuccess, "the next connect");
    CHILD_CHECK(session.requestTracking(1) == SVApi::StartSuccess, "requests are answered");
    session.disconnect();
    return 0;
}

// --- registration and the tests ----------------------------------------------------

struct Expected {
    std::string name;
    int status;
};

std::vector<Expected>& expected(const std::string& group) {
    static std::map<std::string, std::vector<Expected>> groups;
    return groups[group];
}

void add(const std::string& group, const std::string& name, int status, ChildBody body) {
    registerChildCase(group + "/" + name, std::move(body));
    expected(group).push_back({group + "/" + name, status});
}

void runGroup(const std::string& group) {
    const auto& cases = expected(group);
    ASSERT_FALSE(cases.empty()) << group;
    using Case = std::decay_t<decltype(cases.front())>;
    runAndExpect(cases, [](const Case& c) { return c.name; }, [](const Case& c) { return c.status; });
}

const bool registered = [] {
    for (std::uint32_t address : {kLocal, kRemote}) {
        const std::string path = pathOf(address);
        add("reconnect-loop", path, 0, [address] { return reconnectLoop(address); });
        add("reply-42", path + "/to-connect", 0, [address] { return reply42(address, true); });
        add("reply-42", path + "/to-request-tracking", 0, [address] { return reply42(address, false); });
        for (bool deviceEvent : {true, false}) {
            add("destroy-from-listener", path + (deviceEvent ? "/device-event" : "/gaze-sample"), 0,
                [address, deviceEvent] { return destroyFromListener(address, deviceEvent); });
        }
        add("lost-listener-waits", path, 0, [address] { return lostListenerWaits(address); });
        for (bool ends : {false, true}) {
            add("full-queue", path + (ends ? "/ends" : "/hidings-then-end"), 0,
                [address, ends] { return fullQueue(address, ends); });
        }
    }
    static const std::vector<ExitRace> races = exitRaces();
    for (const ExitRace& r : races) {
        registerChildCase(r.name(), [&r] { return exitRace(r); });
        expected("exit-race").push_back({r.name(), r.status == kFatal ? 1 : r.status});
    }
    return true;
}();

TEST(SessionThreads, AListenerThatKeepsReconnectingLeavesNoRetiredThreadBehind) {
    runGroup("reconnect-loop");
}
TEST(SessionThreads, AReplyCodeAboveTheProtocolsCountsAsALostConnection) { runGroup("reply-42"); }
TEST(SessionThreads, ExitOrTheFatalPathWhileAnotherCallbackWaitsEndsTheProcess) { runGroup("exit-race"); }
TEST(SessionThreads, DestroyingTheSessionFromItsOwnListener) { runGroup("destroy-from-listener"); }
TEST(SessionThreads, AConnectionLostListenerThatWaitsForTheReconnectSeesItComplete) {
    runGroup("lost-listener-waits");
}
TEST(SessionThreads, MoreHidingsOrEndsThanTheQueueHoldsNeverLeaveACalibrationWaiting) {
    runGroup("full-queue");
}

}  // namespace
}  // namespace svtest
