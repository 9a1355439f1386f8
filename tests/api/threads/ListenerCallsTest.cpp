// A listener that connects or disconnects while the connection ends some
// other way at the same moment: the server closes it, the application
// disconnects or destroys the session from another thread, or another
// callback calls exit(). Listener kinds: gaze sample and device event on both
// paths, eye image on the local path; calls: connectRemote, disconnect +
// connectRemote, disconnect, and svConnectRemote from a C callback. Nothing
// may wait past its bound; the process either lives on, and its next connect
// works and delivers samples, or ends with the status exit() was given.
//
// Left out: the C callbacks with a destruction (svDestroyApi must not run
// while a callback can), and "connects at once" for any event but the
// server's close (the listener there acts on every delivery while the server
// closes, round after round; the other events are one moment each and take
// the listener that works 3 ms first).
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ChildCases.h"

namespace svtest {
namespace {

using svapi::SVApi;

enum class Kind { GazeSample, EyeImage, DeviceEvent };
enum class Call { Connect, DisconnectConnect, Disconnect, CConnect };
enum class Event { ServerCloses, AppDisconnects, AppDestroys, CallbackExits };

constexpr int kExitStatus = 5;

struct ListenerCase {
    Kind kind;
    Call call;
    Event event;
    std::uint32_t address;
    bool atOnce;  // acts at once on every delivery; else once, after 3 ms of work

    std::string name() const {
        static const char* const kinds[] = {"gaze", "eyeimage", "deviceevent"};
        static const char* const calls[] = {"connect", "disconnect+connect", "disconnect", "c-svConnectRemote"};
        static const char* const events[] = {"server-closes", "app-disconnects", "app-destroys",
                                             "callback-exits"};
        return std::string("listener/") + kinds[static_cast<int>(kind)] + "/" +
               (address == kLocal ? "shm" : "udp") + "/" + calls[static_cast<int>(call)] + "/" +
               events[static_cast<int>(event)] + (atOnce ? "/at-once" : "/works-3ms");
    }
    int expectedStatus() const { return event == Event::CallbackExits ? kExitStatus : 0; }
    int rounds() const { return event == Event::CallbackExits ? 1 : atOnce ? 12 : 3; }
};

std::vector<ListenerCase> listenerCases() {
    std::vector<ListenerCase> cases;
    for (std::uint32_t address : {kLocal, kRemote}) {
        for (Kind kind : {Kind::GazeSample, Kind::EyeImage, Kind::DeviceEvent}) {
            if (kind == Kind::EyeImage && address != kLocal) {
                continue;  // eye images reach local clients only
            }
            for (Call call : {Call::Connect, Call::DisconnectConnect, Call::Disconnect, Call::CConnect}) {
                for (Event event :
                     {Event::ServerCloses, Event::AppDisconnects, Event::AppDestroys, Event::CallbackExits}) {
                    if (call == Call::CConnect && event == Event::AppDestroys) {
                        continue;
                    }
                    cases.push_back({kind, call, event, address, false});
                    if (event == Event::ServerCloses) {
                        cases.push_back({kind, call, event, address, true});
                    }
                }
            }
        }
    }
    return cases;
}

// --- the child's side ---------------------------------------------------------

// What the acting listener (C++ or C) does, shared with the C callbacks.
struct Actor {
    const ListenerCase* c = nullptr;
    SVApi* session = nullptr;  // the C++ session; the C one is process-wide
    SVApi::ServerInfo info{};
    SVCServerInfo cInfo{};
    std::atomic<bool> armed{false};
    std::atomic<bool> busy{false};
    std::atomic<int> actions{0};
    std::atomic<int> deliveries{0};
    std::atomic<int> lost{0};

    void deliver(bool connectionLost) {
        ++deliveries;
        if (connectionLost) {
            ++lost;
        }
        // Busy before the look at armed: once the test has disarmed and seen
        // busy false, no call of the listener's is still to come.
        busy = true;
        if (!armed.load() || (!c->atOnce && !armed.exchange(false))) {
            busy = false;
            return;
        }
        ++actions;
        if (!c->atOnce) {
            // Works 3 ms first: the moment at which the other end of the case
            // happens.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        switch (c->call) {
            case Call::Connect:
                session->connectRemote(info);
                break;
            case Call::DisconnectConnect:
                session->disconnect();
                session->connectRemote(info);
                break;
            case Call::Disconnect:
                session->disconnect();
                break;
            case Call::CConnect:
                svConnectRemote(cInfo);
                break;
        }
        busy = false;
    }
};

Actor actor;
// The callback of the other thread ends the process: told to park, it waits
// in its next delivery (bounded) until told to exit, then works 20 ms more, so
// that the acting listener is inside its call (a disconnect waiting for the
// parked data thread, say) when exit() runs.
std::atomic<bool> parkForExit{false};
std::atomic<bool> parked{false};
std::atomic<bool> exitNow{false};

void exitIfTold() {
    if (!parkForExit.exchange(false)) {
        return;
    }
    parked = true;
    eventually([] { return exitNow.load(); }, std::chrono::seconds(15));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(kExitStatus);
}

struct ActingListener : SVApi::SVGazeSampleCallback, SVApi::SVEyeImageCallback, SVApi::SVDeviceEventCallback {
    void onGazeSample(const svapi::SVGazeSample&) override {
        if (actor.c->kind == Kind::GazeSample) {
            actor.deliver(false);
        } else if (actor.c->kind == Kind::DeviceEvent) {
            exitIfTold();
        }
    }
    void onEyeImage(const svapi::SVEyeImage&) override { actor.deliver(false); }
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (actor.c->kind == Kind::DeviceEvent) {
            actor.deliver(event == SVApi::ConnectionLost);
        } else {
            if (event == SVApi::ConnectionLost) {
                ++actor.lost;
            }
            exitIfTold();
        }
    }
};

void cGazeSample(const SVCGazeSample*) {
    if (actor.c->kind == Kind::GazeSample) {
        actor.deliver(false);
    } else if (actor.c->kind == Kind::DeviceEvent) {
        exitIfTold();
    }
}
void cEyeImage(const SVCEyeImage*) { actor.deliver(false); }
void cDeviceEvent(SVCDeviceEvent event) {
    if (actor.c->kind == Kind::DeviceEvent) {
        actor.deliver(event == SVC_DEVICE_EVENT_CONNECTION_LOST);
    } else {
        if (event == SVC_DEVICE_EVENT_CONNECTION_LOST) {
            ++actor.lost;
        }
        exitIfTold();
    }
}

// The C++ session lives as one at namespace scope would: exit() destroys it
// (as it does the C library's process-wide session).
std::unique_ptr<SVApi> session;

// The session calls of the case, C++ or C alike.
struct Client {
    bool c = false;
    ActingListener listener;

    void make() {
        if (c) {
            CHILD_CHECK(svInitApi("threads child") == 0, "svInitApi");
            svRegisterDeviceEventCallback(cDeviceEvent);
            svRegisterGazeSampleCallback(cGazeSample);
            if (actor.c->kind == Kind::EyeImage) {
                svRegisterEyeImageCallback(cEyeImage);
            }
        } else {
            session = std::make_unique<SVApi>("threads child");
            session->registerDeviceEventListener(&listener);
            session->registerGazeSampleListener(&listener);
            if (actor.c->kind == Kind::EyeImage) {
                session->registerEyeImageListener(&listener);
            }
            actor.session = session.get();
        }
    }
    bool connect() {
        return c ? svConnectRemote(actor.cInfo) == 0 : session->connectRemote(actor.info) == SVApi::ConnectSuccess;
    }
    void disconnect() { c ? svDisconnect() : session->disconnect(); }
    bool connected() { return c ? svIsConnected() : session->isConnected(); }
    std::int64_t newer(std::int64_t after) { return c ? newerCSample(after) : newerSample(*session, after); }
    void streamEyeImages() {
        if (actor.c->kind == Kind::EyeImage) {
            c ? (void)svStreamEyeImages(true) : (void)session->streamEyeImages(true);
        }
    }
    void destroy() {
        if (c) {
            svDestroyApi();
        } else {
            session.reset();
        }
    }
};

// The child's case, a copy that no clean-up at exit destroys while the
// session's threads still read it.
ListenerCase theCase{};

int runListenerCase(const ListenerCase& caseToRun) {
    theCase = caseToRun;
    const ListenerCase& c = theCase;
    actor.c = &c;
    auto server = streamingServer(c.address);
    actor.info = infoOf(*server);
    actor.cInfo = cInfoOf(*server);
    Client client;
    client.c = c.call == Call::CConnect;
    client.make();
    std::int64_t stamp = 0;
    for (int round = 0; round < c.rounds(); ++round) {
        const std::string at = c.name() + " round " + std::to_string(round);
        if (!client.connected()) {
            CHILD_CHECK(client.connect(), at + ": connect before the event");
        }
        client.streamEyeImages();
        stamp = client.newer(stamp);
        CHILD_CHECK(stamp != 0, at + ": samples flow before the event");
        // The listener's kind is being delivered.
        const int delivered = actor.deliveries.load();
        if (c.kind == Kind::DeviceEvent) {
            CHILD_CHECK(server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent)),
                        at + ": a device event sent");
        }
        CHILD_CHECK(eventually([&] { return actor.deliveries.load() > delivered; }), at + ": deliveries");

        if (c.event == Event::CallbackExits) {
            parkForExit = true;
            if (c.kind != Kind::DeviceEvent) {
                server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
            }
            CHILD_CHECK(eventually([] { return parked.load(); }), at + ": the exiting callback waits");
        }
        const int lostBefore = actor.lost.load();
        const int actionsBefore = actor.actions.load();
        actor.armed = true;
        if (c.atOnce) {
            // The listener acts on every delivery while the server closes.
            if (c.kind == Kind::DeviceEvent) {
                server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
            server->closeClient();
        } else {
            if (c.kind == Kind::DeviceEvent) {
                server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
            }
            CHILD_CHECK(eventually([&] { return actor.actions.load() > actionsBefore; }),
                        at + ": the listener acts");
            switch (c.event) {
                case Event::ServerCloses:
                    server->closeClient();
                    break;
                case Event::AppDisconnects:
                    client.disconnect();
                    break;
                case Event::AppDestroys:
                    client.destroy();
                    // The destructor waited for the delivery in progress.
                    CHILD_CHECK(!actor.busy.load(), at + ": the destructor returned before the listener");
                    client.make();
                    break;
                case Event::CallbackExits:
                    // exit() on the other callback's thread ends the process
                    // while the acting listener is in its call.
                    exitNow = true;
                    for (int i = 0; i < 2000; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    failChild(__FILE__, __LINE__, at + ": exit() from a callback did not end the process");
            }
        }
        // The listener's calls come back.
        CHILD_CHECK(eventually([&] { return !actor.busy.load(); }, std::chrono::seconds(10)),
                    at + ": the listener's call returned");
        actor.armed = false;
        CHILD_CHECK(eventually([&] { return !actor.busy.load(); }, std::chrono::seconds(10)),
                    at + ": the listener's last call returned");
        if (c.event == Event::ServerCloses && (c.call == Call::Connect || c.call == Call::CConnect)) {
            // The loss was seen (the listener's connect could not end the old
            // connection before the server did): it is reported.
            CHILD_CHECK(eventually([&] { return actor.lost.load() > lostBefore; }),
                        at + ": ConnectionLost reported");
        }
        // Whatever the listener's call left, the application's next connect
        // works and samples of the new connection flow.
        client.disconnect();
        CHILD_CHECK(!client.connected(), at + ": disconnected");
        CHILD_CHECK(client.connect(), at + ": the next connect");
        client.streamEyeImages();
        const std::int64_t after = client.newer(stamp);
        CHILD_CHECK(after != 0, at + ": samples flow after the event");
        stamp = after;
    }
    client.disconnect();
    client.destroy();
    server.reset();
    return 0;
}

const std::vector<ListenerCase> kCases = listenerCases();
const bool registered =
    registerChildCases(kCases, [](const ListenerCase& c) { return c.name(); }, runListenerCase);

// --- the test's side ----------------------------------------------------------

TEST(ListenerCalls, ConnectOrDisconnectFromAListenerWhileTheConnectionEnds) {
    ASSERT_TRUE(registered);
    runAndExpect(kCases, [](const ListenerCase& c) { return c.name(); },
                 [](const ListenerCase& c) { return c.expectedStatus(); });
}

}  // namespace
}  // namespace svtest
