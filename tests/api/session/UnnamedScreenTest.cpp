/*
 * Checks that a session never picks a display without a name. It installs a made-up display table
 * as the source of display data, connects to a simulated server and asks for a screen by null and
 * by empty name. Both calls must end in SetScreenNotFound with no request sent.
 */
#include "platform/DisplayTable.h"
#include "support/SessionFixture.h"

namespace svtest {
namespace {

// A display that reports its only (primary) monitor without a name.
std::unique_ptr<platform::DisplayDevices> unnamedPrimaryDisplay() {
    platform::DisplayTableAdapter adapter;
    adapter.device = platform::DisplayDevice{"", {}, platform::kDisplayAttachedToDesktop |
                                                         platform::kDisplayPrimaryDevice};
    adapter.monitors = {platform::DisplayDevice{{}, "panel", platform::kDisplayMonitorActive}};
    adapter.mode = platform::DisplayMode{
        platform::kModeFieldPixelWidth | platform::kModeFieldPixelHeight, 1920, 1080};
    adapter.horzRes = 1920;
    adapter.vertRes = 1080;
    adapter.horzSizeMm = 500;
    adapter.vertSizeMm = 280;
    platform::DisplayTableMonitor shown;
    shown.info.deviceName = "";
    shown.info.monitor = platform::DisplayRect{0, 0, 1920, 1080};
    shown.info.workArea = shown.info.monitor;
    return std::make_unique<platform::DisplayTable>(
        std::vector<platform::DisplayTableAdapter>{adapter},
        std::vector<platform::DisplayTableMonitor>{shown});
}

TEST(UnnamedScreen, IsNeverChosenAndNothingIsSent) {
    platform::setDisplayDevicesSource(unnamedPrimaryDisplay);
    SimServer server;
    svapi::SVApi session("");
    ASSERT_EQ(session.connectRemote(serverInfo(server.address(), server.port())),
              svapi::SVApi::ConnectSuccess);
    ASSERT_TRUE(server.waitForRequests(1));
    const svapi::SVApi::DeviceGeometry geometry{1.0, 2.0};
    EXPECT_EQ(session.setActiveScreen(nullptr, geometry), svapi::SVApi::SetScreenNotFound);
    // The monitor's name is empty too, so a plain comparison of names would find it.
    EXPECT_EQ(session.setActiveScreen("", geometry), svapi::SVApi::SetScreenNotFound);
    EXPECT_FALSE(server.lastRequest(common::RequestKind::SetActiveScreen));
    // The source is not owned by any object of this test, so it has to be reset for the tests that
    // run after it.
    platform::setDisplayDevicesSource({});
}

}  // namespace
}  // namespace svtest
