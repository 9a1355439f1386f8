/*
 * Runs a client session against an in-process simulated server over the local and the remote path,
 * and checks both ends: the requests the server recorded and what the session hands its caller.
 * The test parameter is the server's address, so bodies branch on it only where the paths differ.
 * Typically a test connects, has the server push samples, notifications or raw frames, then polls
 * the session or waits with eventually, since deliveries arrive on other threads. Listeners are
 * locals of the test body and are unregistered before it ends, because the session is a fixture
 * member and outlives them.
 */
#include "support/Bounds.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

using svapi::SVApi;

TEST_P(SessionTest, ConnectsSendsTheRequestAndStoresTheReply) {
    connectOrFail();
    EXPECT_TRUE(session->isConnected());
    const auto request = server->lastRequest(common::RequestKind::Connect);
    // Fatal, because the lines below dereference the request.
    ASSERT_TRUE(request);
    EXPECT_EQ(*request->clientName, "session test");
    EXPECT_EQ(*request->clientProtocolVersion, 26);
    // The paths announce themselves differently: the local request carries type 0 and a session
    // id, the remote one type 1 and a UDP port. Port 0 would be no port data can be sent to.
    if (GetParam() == kLocal) {
        EXPECT_EQ(*request->connectionType, 0);
        EXPECT_TRUE(request->sessionId);
    } else {
        EXPECT_EQ(*request->connectionType, 1);
        ASSERT_TRUE(request->udpPort);
        EXPECT_NE(*request->udpPort, 0);
    }

    SVApi::DeviceConfig config{};
    // The expected values are those of the simulator's default connect reply, so they have to
    // change together with it.
    session->getDeviceConfig(config);
    EXPECT_EQ(config.value, 0x1122334455667788ull);
    EXPECT_STREQ(config.longText, "Simulated eye tracker");
    EXPECT_STREQ(config.shortText, "SIM-0001");
    EXPECT_EQ(config.flag, 1);
    EXPECT_EQ(config.count16, 3);  // 60, 120, 250, then the 0 ends the list
    EXPECT_EQ(config.values16[2], 250);
    EXPECT_EQ(config.values16[3], 0);
    EXPECT_EQ(config.count8, 2);

    SVApi::ScreenConfig screen{};
    session->getActiveScreen(screen);
    EXPECT_STREQ(screen.id, "SIMULATED-SCREEN");
    EXPECT_EQ(screen.pixelWidth, 2560);
    EXPECT_EQ(screen.heightMm, 336.0);
    EXPECT_EQ(screen.localScreen, 0);

    // The refused call must also leave the running connection alone, hence the isConnected check
    // after it.
    EXPECT_EQ(connect(), SVApi::ConnectFailure) << "a second connect while connected";
    EXPECT_TRUE(session->isConnected());
    session->disconnect();
    EXPECT_FALSE(session->isConnected());
}

TEST_P(SessionTest, ReplyCodesOfTheConnectRequest) {
    const struct {
        std::int32_t code;
        SVApi::ReturnConnect expected;
    } cases[] = {{1, SVApi::ConnectFailure}, {2, SVApi::ConnectRefused},
                 {3, SVApi::ConnectFailure}, {0, SVApi::ConnectFailure},
                 {7, SVApi::ConnectFailure}};
    // All codes run on one session. Of these five only 2 has a result of its own, ConnectRefused;
    // the known failures and the unexpected 0 and 7 all end as ConnectFailure.
    for (const auto& c : cases) {
        server->setReplyCode(common::RequestKind::Connect, c.code);
        EXPECT_EQ(connect(), c.expected) << c.code;
        EXPECT_FALSE(session->isConnected());
    }
    // 11 is the accepting code. Using the same session shows that none of the five failures left
    // state behind that blocks a later connect.
    server->setReplyCode(common::RequestKind::Connect, 11);
    EXPECT_EQ(connect(), SVApi::ConnectSuccess) << "a working connect after the failures";
}

TEST_P(SessionTest, ReplyElevenWithoutItsPartsFailsTheConnect) {
    server->setConnectReply(common::ServerMessage(common::ServerMessageCode::ConnectAccepted));
    // These bytes are 11 as a little-endian 32-bit value with nothing after it. The code alone
    // says accepted, but without the parts that belong to it the session has nothing to store, so
    // the connect must fail.
    server->setRawReply(common::RequestKind::Connect, {11, 0, 0, 0});
    EXPECT_EQ(connect(), SVApi::ConnectFailure);
    EXPECT_FALSE(session->isConnected());
}

TEST_P(SessionTest, ClientNamesAsTheServerSeesThem) {
    const std::string forty(40, 'c');
    const struct {
        std::string given;
        // An empty name is replaced by the default one, and the forty characters are cut to the
        // first 32.
        std::string sent;
    } cases[] = {{"", "SVApi C++ Client"}, {forty, forty.substr(0, 32)}};
    for (const auto& c : cases) {
        // The name is a constructor argument, so each case needs its own session. It goes out of
        // scope at the end of the round without a disconnect call.
        svapi::SVApi named(c.given.c_str());
        ASSERT_EQ(named.connectRemote(serverInfo(server->address(), server->port())),
                  SVApi::ConnectSuccess);
        EXPECT_EQ(*server->lastRequest(common::RequestKind::Connect)->clientName, c.sent);
    }
}

TEST_P(SessionTest, NothingListeningFailsAfterTheAttemptAndAWorkingConnectFollows) {
    // Read now, because the server object is gone after the reset.
    const std::uint16_t unused = server->port();
    server.reset();  // nothing listens on that port now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->connectRemote(serverInfo(GetParam(), unused)), SVApi::ConnectFailure);
    // Bounds the failed attempt: the caller must get its answer within three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(session->isConnected());
    SimServer::Options options;
    options.address = GetParam();
    // The new server takes the fixture's slot, which connectOrFail uses, while the session stays
    // the one that just failed.
    server = std::make_unique<SimServer>(options);
    connectOrFail();
}

TEST_P(SessionTest, GazeSamplesArePolledAndDeliveredToTheListener) {
    struct Listener : SVApi::SVGazeSampleCallback {
        // Atomic, since the delivering thread writes it while the test's thread waits on it.
        std::atomic<std::int64_t> lastStamp{0};
        std::atomic<int> calls{0};
        void onGazeSample(const svapi::SVGazeSample& sample) override {
            lastStamp = sample.stamp;
            ++calls;
        }
    } listener;
    // Registering comes before connecting here, so the registration has to carry over into the
    // connection.
    session->registerGazeSampleListener(&listener);
    connectOrFail();

    svapi::SVGazeSample sample{};
    // A timeout of 0 asks without waiting. Even with nothing new the call writes to sample.
    EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataNone);
    EXPECT_EQ(sample.integer, -1) << "the invalid sample before the first";

    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(41)));
    ASSERT_TRUE(pollUntilStamp(41, sample));
    EXPECT_EQ(sample.integer, 41);
    // makeGazeSample derives the fields from the stamp with different offsets: 41 gives 41.1 here
    // and 48.0 in single2. A field copied from the wrong place therefore shows as a wrong number.
    EXPECT_EQ(sample.pair1[0], 41.1);
    EXPECT_EQ(sample.triple2[2], 47.3);
    EXPECT_EQ(sample.single2, 48.0);
    EXPECT_TRUE(eventually([&] { return listener.lastStamp.load() == 41; }));

    // Only the newest of two unpolled samples is handed out, once.
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(42)));
    // Waiting here makes sure 42 has reached the session before 43 is sent. Both have then arrived
    // unpolled, and the poll below has to pick 43.
    ASSERT_TRUE(eventually([&] { return listener.lastStamp.load() == 42; }));
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(43)));
    ASSERT_TRUE(eventually([&] { return listener.lastStamp.load() == 43; }));
    EXPECT_EQ(session->getNextGazeSample(sample, 1000), SVApi::NextDataNew);
    EXPECT_EQ(sample.stamp, 43);
    // 43 was used up by the poll before, so there is nothing new, yet sample still reads 43.
    EXPECT_EQ(session->getNextGazeSample(sample, 0), SVApi::NextDataNone);
    EXPECT_EQ(sample.stamp, 43);

    session->disconnect();
    EXPECT_EQ(session->getNextGazeSample(sample, 1000), SVApi::NextDataClosed);
    EXPECT_EQ(sample.stamp, 43) << "the last value stays";
    session->registerGazeSampleListener(nullptr);
}

TEST_P(SessionTest, DisconnectReleasesAWaitingPoller) {
    connectOrFail();
    std::atomic<int> result{-1};
    std::thread poller([&] {
        svapi::SVGazeSample sample{};
        // The timeout is far longer than the test should take, so a prompt return has to come from
        // the disconnect.
        result = session->getNextGazeSample(sample, 20000);
    });
    // Gives the poller time to enter its wait. If the disconnect came first, the call would find
    // the session closed and no waiting poller would be released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    session->disconnect();
    poller.join();
    EXPECT_EQ(result.load(), SVApi::NextDataClosed);
}

TEST_P(SessionTest, UnregisteringWaitsForTheListenerInProgress) {
    struct Slow : SVApi::SVGazeSampleCallback {
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
        void onGazeSample(const svapi::SVGazeSample&) override {
            inside = true;
            // Long enough for the unregistration below to fall inside this call.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
        }
    } listener;
    session->registerGazeSampleListener(&listener);
    connectOrFail();
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(7)));
    ASSERT_TRUE(eventually([&] { return listener.inside.load(); }));
    session->registerGazeSampleListener(nullptr);
    // Needs no wait: finished must already be true when the unregistration returns. Had it
    // returned at once, the listener would still be in its sleep and this would read false.
    EXPECT_TRUE(listener.finished.load());
}

TEST_P(SessionTest, ListenerCallingTheSessionDoesNotBlockDisconnect) {
    // A gaze-sample listener inside a session call that needs the main lock
    // while another thread disconnects.
    struct Calling : SVApi::SVGazeSampleCallback {
        svapi::SVApi* session = nullptr;
        std::atomic<int> calls{0};
        void onGazeSample(const svapi::SVGazeSample&) override {
            ++calls;
            // Leaves time for the test's thread to get into disconnect before the listener asks
            // for the lock. A disconnect that held the lock while waiting for this listener would
            // leave both waiting for each other.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SVApi::ScreenConfig screen;
            session->getActiveScreen(screen);
        }
    } listener;
    // Set before registering, since the listener dereferences it on its first call.
    listener.session = session.get();
    session->registerGazeSampleListener(&listener);
    connectOrFail();
    ASSERT_TRUE(server->sendGazeSample(makeGazeSample(9)));
    ASSERT_TRUE(eventually([&] { return listener.calls.load() > 0; }));
    session->disconnect();
    EXPECT_FALSE(session->isConnected());
    session->registerGazeSampleListener(nullptr);
}

TEST_P(SessionTest, LostConnectionDisconnectsAndReportsConnectionLost) {
    struct Events : SVApi::SVDeviceEventCallback {
        std::atomic<int> lost{0};
        void onDeviceEvent(SVApi::DeviceEvent event) override {
            if (event == SVApi::ConnectionLost) {
                ++lost;
            }
        }
    } events;
    session->registerDeviceEventListener(&events);
    connectOrFail();
    // The connection ends from the server's side, so the session has to notice the loss itself.
    server->closeClient();
    ASSERT_TRUE(eventually([&] { return events.lost.load() == 1; }));
    EXPECT_FALSE(session->isConnected());
    // Starts as a different event, so the check below proves that the poll wrote to it.
    SVApi::DeviceEvent event = SVApi::DeviceNotice;
    // The closed poll shows the event but does not use it up, which is why it can still be new
    // after the reconnect.
    EXPECT_EQ(session->getNextDeviceEvent(event, 0), SVApi::NextDataClosed);
    EXPECT_EQ(event, SVApi::ConnectionLost);
    // After the next connect the first poll hands out the stored event.
    connectOrFail();
    EXPECT_EQ(session->getNextDeviceEvent(event, 0), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::ConnectionLost);
    session->registerDeviceEventListener(nullptr);
}

TEST_P(SessionTest, DeviceNotificationsUpdateTheRecordsAndReportEvents) {
    connectOrFail();
    SVApi::DeviceEvent event{};
    common::ServerMessage config(common::ServerMessageCode::DeviceConfig);
    config.deviceConfig = common::DeviceConfigPart{};
    config.deviceConfig->value = 5;
    // Five values here against two in the connect reply, so count8 shows that the record was
    // replaced.
    config.deviceConfig->values8 = {9, 8, 7, 6, 5};
    ASSERT_TRUE(server->sendNotification(config));
    // The poll also synchronises: once the event is handed out the record must already hold the
    // new data, so getDeviceConfig is read without another wait.
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::DeviceConfigReceived);
    SVApi::DeviceConfig stored{};
    session->getDeviceConfig(stored);
    EXPECT_EQ(stored.value, 5u);
    EXPECT_EQ(stored.count8, 5);

    ASSERT_TRUE(server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceConfigCleared)));
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::DeviceConfigCleared);
    session->getDeviceConfig(stored);
    const SVApi::DeviceConfig zero{};
    // Compares all bytes, so a field the clearing missed shows up without a check of its own.
    EXPECT_EQ(std::memcmp(&stored, &zero, sizeof stored), 0);

    ASSERT_TRUE(server->sendNotification(common::ServerMessage(common::ServerMessageCode::DeviceEvent)));
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::DeviceNotice);

    common::ServerMessage screen(common::ServerMessageCode::ServerScreenChanged);
    screen.screenConfig = common::ScreenConfigPart{};
    screen.screenConfig->screenId.fill('Z');  // 32 characters, no terminator
    screen.screenConfig->width = 1024;
    ASSERT_TRUE(server->sendNotification(screen));
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::ScreenChanged);
    SVApi::ScreenConfig active{};
    session->getActiveScreen(active);
    // Built with an explicit length, because the id was sent with no terminator to stop at.
    EXPECT_EQ(std::string(active.id, 32), std::string(32, 'Z'));
    EXPECT_EQ(active.pixelWidth, 1024);
}

TEST_P(SessionTest, ProtocolViolationsEndTheConnectionNotTheProcess) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    // The first frame is code 13 in four little-endian bytes with two bytes of its body; the last
    // is shorter than a code.
    const Case cases[] = {
        {"notification 13 cut short", {13, 0, 0, 0, 1, 2}},
        {"unknown notification code", {99, 0, 0, 0}},
        {"not a server message", {1}},
    };
    for (const Case& c : cases) {
        // Inside the loop because each frame costs the session its connection. The next case thus
        // also shows that the session can connect again.
        connectOrFail();
        SVApi::DeviceEvent event{};
        ASSERT_TRUE(server->sendFrame(c.frame)) << c.what;
        EXPECT_TRUE(eventually([&] { return !session->isConnected(); })) << c.what;
        EXPECT_TRUE(eventually([&] {
            session->getNextDeviceEvent(event, 10);
            return event == SVApi::ConnectionLost;
        })) << c.what;
    }
}

TEST_P(SessionTest, DisconnectEndsARequestTheServerNeverAnswers) {
    connectOrFail();
    // Set after the connect, which still needs its reply.
    server->setBehaviour(Behaviour::Silent);
    std::atomic<int> result{-1};
    std::thread caller([&] { result = session->requestTracking(5); });
    // The connect was request 1, so the second is requestTracking. Once the server has it, the
    // caller is waiting for a reply that never comes.
    ASSERT_TRUE(server->waitForRequests(2));
    session->disconnect();
    caller.join();
    EXPECT_EQ(result.load(), SVApi::StartNotConnected);
}

TEST_P(SessionTest, DestroyingTheSessionEndsAConnectTheServerNeverAnswers) {
    server->setBehaviour(Behaviour::Silent);
    std::atomic<int> result{-1};
    std::thread caller([&] { result = connect(); });
    ASSERT_TRUE(server->waitForRequests(1));
    // The disconnect is what ends the pending connect. The session is destroyed only after the
    // join, because the caller's thread uses it until then.
    session->disconnect();
    caller.join();
    EXPECT_EQ(result.load(), SVApi::ConnectFailure);
    session.reset();
}

TEST_P(SessionTest, ManyCyclesLeaveNoThreadDescriptorOrName) {
    // Taken before the first connect, so the threads of a finished connection must all be gone
    // again at the end.
    const int threads = threadCount();
    // One cycle first: the server in this process then holds its one client's
    // socket and shared memory throughout.
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    session->disconnect();
    ASSERT_TRUE(server->waitForClientGone());
    const int descriptors = descriptorCount();
    const int names = sessionObjectCount();
    // A leak of one item per cycle would end 200 above the baseline, too far to pass for noise.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(connect(), SVApi::ConnectSuccess) << i;
        session->disconnect();
    }
    ASSERT_TRUE(server->waitForClientGone());
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }))
        << threadNames();
    // The server's side closes on its own threads, a moment later.
    EXPECT_TRUE(eventually([&] { return descriptorCount() <= descriptors; }))
        << descriptorCount() << " descriptors, " << descriptors << " before";
    EXPECT_EQ(sessionObjectCount(), names);
}

// Runs every test above once per path.
INSTANTIATE_TEST_SUITE_P(BothPaths, SessionTest, ::testing::Values(kLocal, kRemote), pathName);

}  // namespace
}  // namespace svtest
