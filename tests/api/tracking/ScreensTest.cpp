// The local screens under Xvfb (one 1920 x 1080 output named "screen", 96 dpi)
// as the session lists them and sends them to the simulated server, and the
// records that the server's notifications bring up to date.
#include "support/SessionHarness.h"
#include "support/Shell.h"

namespace svtest {
namespace {

// At 40 characters it cannot fit the 32-byte id field of ScreenConfig, which keeps 31 of them and
// a closing zero.
constexpr char kLongId[] = "a-monitor-whose-name-has-forty-letters-x";  // 40 characters

// Harness supplies the session, the simulated server and connect(). The monitors belong to the X
// server instead, so what a test sets up with xrandr outlives its session and has to be undone in
// TearDown.
class Screens : public ::testing::Test, protected Harness {
protected:
    // Runs after each test, also one that a failed ASSERT cut short. The results are ignored,
    // because most tests never created these monitors and deleting an absent one is no error here.
    // A test that defines a monitor under a new name needs its deletion added to this list, or
    // later tests will list that monitor too.
    void TearDown() override {
        run("xrandr --noprimary");
        run(std::string("xrandr --delmonitor ") + kLongId);
        run("xrandr --delmonitor LEFT");
        run("xrandr --delmonitor RIGHT");
    }

    // Sets every byte to a pattern that no real record holds, so that untouched() can tell a
    // record that was skipped from one that was written, even if it was written with zeros.
    static SVApi::ScreenConfig filled() {
        SVApi::ScreenConfig record;
        std::memset(&record, 0xAB, sizeof record);
        return record;
    }
    static bool untouched(const SVApi::ScreenConfig& record) {
        const SVApi::ScreenConfig sentinel = filled();
        return std::memcmp(&record, &sentinel, sizeof record) == 0;
    }
    // Takes all 32 bytes instead of stopping at the first zero, so a comparison with padded() also
    // covers what follows the text. The array reference lets only fields of exactly 32 characters
    // compile.
    static std::string field(const char (&text)[32]) { return std::string(text, sizeof text); }
    // "screen" becomes its 6 characters and 26 zeros. The text may have at most 32 characters,
    // since the subtraction is unsigned and would wrap.
    static std::string padded(const std::string& text) { return text + std::string(32 - text.size(), '\0'); }
};

TEST_F(Screens, TheXvfbOutputIsListedWithItsSizes) {
    SVApi::ScreenConfig list[3] = {filled(), filled(), filled()};
    // A count of zero or less yields no records, and the list stays unwritten.
    EXPECT_EQ(session->getAvailableScreens(list, 0), 0);
    EXPECT_EQ(session->getAvailableScreens(list, -1), 0);
    EXPECT_TRUE(untouched(list[0]));

    ASSERT_EQ(session->getAvailableScreens(list, 1), 1);
    const SVApi::ScreenConfig& s = list[0];
    EXPECT_EQ(s.localScreen, 1);
    EXPECT_EQ(field(s.id), padded("screen"));
    EXPECT_EQ(field(s.name), padded("screen"));
    EXPECT_EQ(s.pixelWidth, 1920);
    EXPECT_EQ(s.pixelHeight, 1080);
    // At 96 dpi, 1920 pixels are 20 inches, or 508 mm. 1080 pixels are 11.25 inches, or 285.75 mm,
    // which arrives here as the whole number 286.
    EXPECT_EQ(s.widthMm, 508.0);
    EXPECT_EQ(s.heightMm, 286.0);
    EXPECT_TRUE(untouched(list[1]));

    // The count is the room in the list: with room for three, the one existing screen is still
    // written once.
    EXPECT_EQ(session->getAvailableScreens(list, 3), 1) << "one output, one record";
    EXPECT_TRUE(untouched(list[1]));
}

TEST_F(Screens, MaxCountLimitsTheRecordsOfTwoMonitors) {
    // The form is pixels/millimetres for width and height, then the offset. LEFT takes over the
    // only output, so RIGHT, which starts at pixel 960 where LEFT ends, is defined with none.
    ASSERT_TRUE(run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen"));
    ASSERT_TRUE(run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"));
    SVApi::ScreenConfig list[3] = {filled(), filled(), filled()};
    ASSERT_EQ(session->getAvailableScreens(list, 1), 1);
    EXPECT_TRUE(untouched(list[1]));
    // Two and not three: the monitor that stood for the output by itself is no longer listed once
    // LEFT holds that output. The third record is there to catch a write too many.
    ASSERT_EQ(session->getAvailableScreens(list, 3), 2);
    EXPECT_TRUE(untouched(list[2]));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i].pixelWidth, 960);
        EXPECT_EQ(list[i].widthMm, 254.0);
    }
    // Only the difference is checked, so the test does not depend on which monitor is listed
    // first.
    EXPECT_NE(field(list[0].id), field(list[1].id));
}

TEST_F(Screens, SetActiveScreenSendsTheScreenAndGeometryUnchanged) {
    EXPECT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenFailure)
        << "not connected";
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);

    const auto request = server->lastRequest(RequestKind::SetActiveScreen);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->screenId, "screen");
    EXPECT_EQ(request->pixelWidth, 1920);
    EXPECT_EQ(request->pixelHeight, 1080);
    EXPECT_EQ(request->widthMm, 508.0);
    EXPECT_EQ(request->heightMm, 286.0);
    // Exact comparison is intended: 0.1 has no exact binary form, so a detour through float or
    // rounded text on the way to the server would show.
    EXPECT_EQ(request->geometryFirst, 0.1);
    EXPECT_EQ(request->geometrySecond, -2.5e-7);

    // After the accepted request the session's own record must hold the same values that
    // getAvailableScreens gives for this screen.
    SVApi::ScreenConfig active{};
    session->getActiveScreen(active);
    EXPECT_EQ(active.localScreen, 1);
    EXPECT_EQ(field(active.id), padded("screen"));
    EXPECT_EQ(field(active.name), padded("screen"));
    EXPECT_EQ(active.pixelWidth, 1920);
    EXPECT_EQ(active.pixelHeight, 1080);
    EXPECT_EQ(active.widthMm, 508.0);
    EXPECT_EQ(active.heightMm, 286.0);
}

TEST_F(Screens, ScreensThatDoNotMatchAreNotFoundAndNothingIsSent) {
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    SVApi::ScreenConfig before{};
    session->getActiveScreen(before);
    // A shortened name, a trailing space and capitals are all refused, so an id has to match the
    // whole name exactly.
    for (const char* id : {"nosuch", "scree", "screen ", "SCREEN", ""}) {
        EXPECT_EQ(session->setActiveScreen(id, oddGeometry()), SVApi::SetScreenNotFound) << id;
    }
    // The connect is the only request the server saw: the id is looked up locally before anything
    // is sent.
    EXPECT_EQ(kindsAfterMarker(), std::vector<RequestKind>{RequestKind::Connect});
    SVApi::ScreenConfig after{};
    session->getActiveScreen(after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // A null id is the primary monitor, whether XRandR marks one (Xvfb starts
    // without) or the first monitor listed stands for it.
    for (const char* command : {"xrandr --noprimary", "xrandr --output screen --primary"}) {
        ASSERT_TRUE(run(command));
        EXPECT_EQ(session->setActiveScreen(nullptr, oddGeometry()), SVApi::SetScreenSuccess) << command;
        const auto request = server->lastRequest(RequestKind::SetActiveScreen);
        ASSERT_TRUE(request) << command;
        EXPECT_EQ(request->screenId, "screen") << command;
    }
}

TEST_F(Screens, AReplyOtherThanZeroChangesNothing) {
    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    SVApi::ScreenConfig before{};
    session->getActiveScreen(before);
    // Whatever the code, the caller sees the same failure, and the active screen is stored only
    // after a reply of zero.
    for (std::int32_t code : {1, 2, 3, 7, 10}) {
        server->setReplyCode(RequestKind::SetActiveScreen, code);
        EXPECT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenFailure) << code;
        SVApi::ScreenConfig after{};
        session->getActiveScreen(after);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << code;
    }
    // This case comes last because the codes above need a server that still answers.
    server->setBehaviour(svtest::Behaviour::CloseOnRequest);
    EXPECT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenFailure) << "no reply";
}

TEST_F(Screens, ALongMonitorIdIsSentInFullAndStoredCut) {
    ASSERT_EQ(std::strlen(kLongId), 40u);
    ASSERT_TRUE(run(std::string("xrandr --setmonitor ") + kLongId + " 1920/508x1080/286+0+0 screen"));
    SVApi::ScreenConfig listed{};
    ASSERT_EQ(session->getAvailableScreens(&listed, 1), 1);
    // The stored id is "a-monitor-whose-name-has-forty-", 31 characters, and a zero in the last
    // byte.
    EXPECT_EQ(field(listed.id), std::string(kLongId, 31) + '\0');

    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // The lookup uses the monitor's full name, not the stored form, so an id copied from a listed
    // record does not select a monitor whose name was cut.
    EXPECT_EQ(session->setActiveScreen(std::string(kLongId, 31).c_str(), oddGeometry()),
              SVApi::SetScreenNotFound)
        << "the cut id names no monitor";
    ASSERT_EQ(session->setActiveScreen(kLongId, oddGeometry()), SVApi::SetScreenSuccess);
    EXPECT_EQ(server->lastRequest(RequestKind::SetActiveScreen)->screenId, kLongId);
    SVApi::ScreenConfig active{};
    session->getActiveScreen(active);
    EXPECT_EQ(field(active.id), std::string(kLongId, 31) + '\0');
}

TEST_F(Screens, NotificationsBringTheRecordsUpToDate) {
    SVApi::DeviceConfig config;
    // Filling the record first proves that the getter itself writes the zeros expected below.
    std::memset(&config, 0xCD, sizeof config);
    session->getDeviceConfig(config);
    const SVApi::DeviceConfig zero{};
    EXPECT_EQ(std::memcmp(&config, &zero, sizeof config), 0) << "before any configuration";

    ASSERT_EQ(connect(), SVApi::ConnectSuccess);
    // Gives the active record a name and a local mark, which the server's notification below must
    // leave alone.
    ASSERT_EQ(session->setActiveScreen("screen", oddGeometry()), SVApi::SetScreenSuccess);
    SVApi::DeviceEvent event{};

    common::ServerMessage screen(common::ServerMessageCode::ServerScreenChanged);
    screen.screenConfig = common::ScreenConfigPart{};
    const std::string serverId = "SERVER-SIDE";
    // Copies 11 characters without a terminator; the rest of the field stays zero from the empty
    // part assigned above, as padded() expects.
    std::memcpy(screen.screenConfig->screenId.data(), serverId.data(), serverId.size());
    screen.screenConfig->width = 2560;
    screen.screenConfig->height = 1440;
    screen.screenConfig->widthMm = 600.5;
    screen.screenConfig->heightMm = 340.25;
    ASSERT_TRUE(server->sendNotification(screen));
    // The event is awaited before the record is read: notifications arrive independently of this
    // thread, and an earlier read could still find the old screen.
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::ScreenChanged);
    SVApi::ScreenConfig active{};
    session->getActiveScreen(active);
    EXPECT_EQ(field(active.id), padded(serverId));
    EXPECT_EQ(active.pixelWidth, 2560);
    EXPECT_EQ(active.pixelHeight, 1440);
    EXPECT_EQ(active.widthMm, 600.5);
    EXPECT_EQ(active.heightMm, 340.25);
    EXPECT_EQ(field(active.name), padded("screen")) << "the name stays";
    EXPECT_EQ(active.localScreen, 1) << "so does the mark";

    common::ServerMessage device(common::ServerMessageCode::DeviceConfig);
    device.deviceConfig = common::DeviceConfigPart{};
    // The top bit is set and all sixteen hex digits differ, so a narrowed value or swapped bytes
    // would show.
    device.deviceConfig->value = 0xFEDCBA9876543210ull;
    device.deviceConfig->firstText = "a first text";
    device.deviceConfig->secondText = "second";
    device.deviceConfig->flag = false;
    // The 16-bit list ends at its first zero: {7, 0, 9, 9, 9} gives a count of 1 and the nines are
    // dropped. The 8-bit list below holds no zero, so all five values count.
    device.deviceConfig->values16 = {7, 0, 9, 9, 9};
    device.deviceConfig->values8 = {1, 2, 3, 4, 5};
    ASSERT_TRUE(server->sendNotification(device));
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::DeviceConfigReceived);
    session->getDeviceConfig(config);
    EXPECT_EQ(config.value, 0xFEDCBA9876543210ull);
    EXPECT_STREQ(config.longText, "a first text");
    EXPECT_STREQ(config.shortText, "second");
    EXPECT_EQ(config.flag, 0);
    EXPECT_EQ(config.count16, 1);
    EXPECT_EQ(config.values16[0], 7);
    EXPECT_EQ(config.values16[2], 0) << "nothing after the first 0";
    EXPECT_EQ(config.count8, 5);
    EXPECT_EQ(config.values8[4], 5);

    ASSERT_TRUE(sendNotification(common::ServerMessageCode::DeviceConfigCleared));
    ASSERT_EQ(session->getNextDeviceEvent(event, 5000), SVApi::NextDataNew);
    EXPECT_EQ(event, SVApi::DeviceConfigCleared);
    // Filled again so that the zeros must come from this call and not from an earlier one.
    std::memset(&config, 0xCD, sizeof config);
    session->getDeviceConfig(config);
    EXPECT_EQ(std::memcmp(&config, &zero, sizeof config), 0);
    session->getActiveScreen(active);
    EXPECT_EQ(active.pixelWidth, 2560) << "clearing the configuration leaves the screen";
}

}  // namespace
}  // namespace svtest
