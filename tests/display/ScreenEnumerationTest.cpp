// The rules of the screen enumeration, against display sets written down as
// tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/ScreenEnumeration.h"
#include "platform/DisplayTable.h"
#include "platform/X11DisplayDevices.h"

namespace {

using platform::DisplayDevice;
using platform::DisplayMode;
using platform::DisplayRect;
using platform::DisplayTable;
using platform::DisplayTableAdapter;
using platform::DisplayTableMonitor;

// Only adapters carrying this flag can be listed; the first case shows that the primary flag alone
// is not enough.
constexpr std::uint32_t kAttached = platform::kDisplayAttachedToDesktop;
constexpr std::uint32_t kPrimary = platform::kDisplayPrimaryDevice;
constexpr std::uint32_t kActive = platform::kDisplayMonitorActive;
// Both bits must be set for a mode's size to count; the noWidth and noHeight adapters below each
// keep just one of them.
constexpr std::uint32_t kBothFields = platform::kModeFieldPixelWidth | platform::kModeFieldPixelHeight;

// Builds an adapter whose mode and device context agree on the size, so a test that needs them to
// differ overwrites the fields afterwards. Millimetres are a quarter of the pixels: 1920 x 1080
// gives 480 x 270.
DisplayTableAdapter adapter(const std::string& name, std::uint32_t flags, std::vector<DisplayDevice> monitors,
                            std::int32_t w = 1920, std::int32_t h = 1080) {
    DisplayTableAdapter a;
    a.device = DisplayDevice{name, {}, flags};
    a.monitors = std::move(monitors);
    a.mode = DisplayMode{kBothFields, w, h};
    a.horzRes = w;
    a.vertRes = h;
    a.horzSizeMm = w / 4;
    a.vertSizeMm = h / 4;
    return a;
}

// The device name stays empty because the description is what ends up as the record's name. Pass 0
// as flags for a monitor that is not active.
DisplayDevice monitor(const std::string& description, std::uint32_t flags = kActive) {
    return DisplayDevice{{}, description, flags};
}

// The adapter name ties this desktop monitor to its adapter, so it has to equal the name given to
// adapter() byte for byte.
DisplayTableMonitor shown(const std::string& adapterName, DisplayRect rect, DisplayRect work) {
    DisplayTableMonitor m;
    m.info.deviceName = adapterName;
    m.info.monitor = rect;
    m.info.workArea = work;
    return m;
}

DisplayTableMonitor shown(const std::string& adapterName, DisplayRect rect) {
    return shown(adapterName, rect, rect);
}

// The fields compared for each record; x and y are the corner of the work area. Sizes are checked
// in a test of their own.
struct Expected {
    std::string id;
    std::string name;
    std::int32_t x, y;
    bool primary;
};

// Expected records follow the order of adapters, whatever the order of desktop. An empty expected
// list means that nothing may be reported.
struct Case {
    const char* what;
    std::vector<DisplayTableAdapter> adapters;
    std::vector<DisplayTableMonitor> desktop;
    std::vector<Expected> expected;
};

std::vector<Case> cases() {
    const DisplayRect left{0, 0, 1920, 1080};
    const DisplayRect right{1920, 0, 3840, 1080};
    std::vector<Case> all;

    // Both names have a monitor on the desktop, so the missing attached flag is the only thing
    // that keeps them out.
    all.push_back({"no adapter attached to the desktop",
                   {adapter("\\\\.\\DISPLAY1", 0, {monitor("A")}), adapter("\\\\.\\DISPLAY2", kPrimary, {})},
                   {shown("\\\\.\\DISPLAY1", left), shown("\\\\.\\DISPLAY2", right)},
                   {}});

    // The desktop lists DISPLAY2 first, yet DISPLAY1 is expected first: the order comes from the
    // adapters.
    all.push_back({"two adapters with a monitor each, in adapter order, one primary",
                   {adapter("\\\\.\\DISPLAY1", kAttached, {monitor("Left panel")}),
                    adapter("\\\\.\\DISPLAY2", kAttached | kPrimary, {monitor("Right panel")})},
                   {shown("\\\\.\\DISPLAY2", right), shown("\\\\.\\DISPLAY1", left)},
                   {{"\\\\.\\DISPLAY1", "Left panel", 0, 0, false},
                    {"\\\\.\\DISPLAY2", "Right panel", 1920, 0, true}}});

    // Only HDMI-1 has two active monitors, but DP-1 before it and DP-2 after it are lost too: the
    // whole result is empty, not just short of one record.
    all.push_back({"one adapter driving two active monitors empties the list",
                   {adapter("DP-1", kAttached | kPrimary, {monitor("A")}),
                    adapter("HDMI-1", kAttached, {monitor("B"), monitor("C")}),
                    adapter("DP-2", kAttached, {monitor("D")})},
                   {shown("DP-1", left), shown("HDMI-1", right), shown("DP-2", right)},
                   {}});

    all.push_back({"an adapter without an active monitor still counts, with an empty name",
                   {adapter("DP-1", kAttached, {monitor("Off", 0)}), adapter("DP-2", kAttached, {})},
                   {shown("DP-1", left), shown("DP-2", right)},
                   {{"DP-1", "", 0, 0, false}, {"DP-2", "", 1920, 0, false}}});

    // Second is neither first nor last in the list; the inactive monitor after it must not replace
    // its name or clear it.
    all.push_back({"the last active monitor gives the name",
                   {adapter("DP-1", kAttached, {monitor("First", 0), monitor("Second"), monitor("Third", 0)})},
                   {shown("DP-1", left)},
                   {{"DP-1", "Second", 0, 0, false}}});

    {
        DisplayTableAdapter noMode = adapter("NoMode", kAttached, {monitor("a")});
        noMode.mode.reset();
        DisplayTableAdapter noWidth = adapter("NoWidth", kAttached, {monitor("b")});
        // The width value of 1920 is still in the mode; only its field bit is gone, so the bit has
        // to decide and not the number.
        noWidth.mode->fields = platform::kModeFieldPixelHeight;
        DisplayTableAdapter noHeight = adapter("NoHeight", kAttached, {monitor("c")});
        noHeight.mode->fields = platform::kModeFieldPixelWidth;
        DisplayTableAdapter noContext = adapter("NoContext", kAttached, {monitor("d")});
        noContext.deviceContextAvailable = false;
        // Good comes after four rejected adapters and before one with no desktop monitor, which
        // shows that a rejected adapter is skipped without ending the walk.
        all.push_back({"adapters that cannot be measured or placed are left out",
                       {noMode, noWidth, noHeight, noContext, adapter("Good", kAttached | kPrimary, {monitor("e")}),
                        adapter("NotOnDesktop", kAttached, {monitor("f")})},
                       {shown("NoMode", left), shown("NoWidth", left), shown("NoHeight", left),
                        shown("NoContext", left), shown("Good", right)},
                       {{"Good", "e", 1920, 0, true}}});
    }

    // DP-1 has its corner at (0, 0) but reports y = 40, and DP-2 starts at 1920 but reports x =
    // 1984.
    all.push_back({"the work area, not the monitor's corner, gives x and y",
                   {adapter("DP-1", kAttached, {monitor("a")}), adapter("DP-2", kAttached, {monitor("b")})},
                   {shown("DP-1", left, DisplayRect{0, 40, 1920, 1080}),
                    shown("DP-2", right, DisplayRect{1984, 0, 3840, 1080})},
                   {{"DP-1", "a", 0, 40, false}, {"DP-2", "b", 1984, 0, false}}});

    {
        DisplayTableMonitor broken = shown("DP-1", left);
        // The broken entry keeps its rectangle at (0, 0), so using it by mistake would show up as
        // 0, 0 in place of the expected 5, 6.
        broken.infoAvailable = false;
        all.push_back({"a monitor whose details fail is passed over",
                       {adapter("DP-1", kAttached, {monitor("a")})},
                       {broken, shown("DP-1", DisplayRect{5, 6, 100, 100})},
                       {{"DP-1", "a", 5, 6, false}}});
    }

    // One desktop name is a character longer than DISPLAY1 and the other a character shorter, so a
    // prefix comparison in either direction would wrongly match. The second adapter carries
    // multi-byte characters and a tab through unchanged.
    all.push_back({"device names match only with the same length and bytes, and are kept as given",
                   {adapter("\\\\.\\DISPLAY1", kAttached, {monitor("a")}),
                    adapter("Ünïcode \t name", kAttached, {monitor("b")})},
                   {shown("\\\\.\\DISPLAY10", left), shown("\\\\.\\DISPLAY", left),
                    shown("Ünïcode \t name", right)},
                   {{"Ünïcode \t name", "b", 1920, 0, false}}});
    return all;
}

TEST(ScreenEnumeration, FollowsEveryRuleOfTheAdapterWalk) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Each case gets its own table, so the count of live device contexts checked at the end
        // belongs to this case alone.
        DisplayTable table(c.adapters, c.desktop);
        const std::vector<common::ScreenRecord> screens = common::enumerateScreens(table);
        // The sizes must agree before the loop indexes c.expected. A failure here leaves the whole
        // test, so later cases do not run.
        ASSERT_EQ(screens.size(), c.expected.size());
        for (std::size_t i = 0; i < screens.size(); ++i) {
            const common::ScreenRecord& s = screens[i];
            const Expected& e = c.expected[i];
            EXPECT_EQ(s.id, e.id);
            EXPECT_EQ(s.name, e.name);
            EXPECT_EQ(s.x, e.x);
            EXPECT_EQ(s.y, e.y);
            EXPECT_EQ(s.primary, e.primary);
        }
        // Every device context made is given back, found or not.
        EXPECT_EQ(table.liveDeviceContexts(), 0);
    }
}

// The three pairs of sizes differ from one another, so a record that filled one pair from
// another's source would fail.
TEST(ScreenEnumeration, SizesComeFromTheModeAndTheDeviceContext) {
    DisplayTableAdapter a = adapter("DP-1", kAttached | kPrimary, {monitor("Panel")}, 2560, 1440);
    // A process unaware of display scaling sees a smaller device context.
    a.horzRes = 2048;
    a.vertRes = 1152;
    a.horzSizeMm = 597;
    a.vertSizeMm = 336;
    // The monitor lies left of the origin, from -2560 to 0, which checks that a negative x
    // survives.
    DisplayTable table({a}, {shown("DP-1", DisplayRect{-2560, 0, 0, 1440})});
    const auto screens = common::enumerateScreens(table);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].pixelWidth, 2560);
    EXPECT_EQ(screens[0].pixelHeight, 1440);
    EXPECT_EQ(screens[0].horzRes, 2048);
    EXPECT_EQ(screens[0].vertRes, 1152);
    EXPECT_EQ(screens[0].widthMm, 597);
    EXPECT_EQ(screens[0].heightMm, 336);
    EXPECT_EQ(screens[0].x, -2560);
}

// A has two desktop monitors, at x = 0 and x = 50. The first matches at once, so one visit is
// expected and neither B nor the second A is looked at.
TEST(ScreenEnumeration, TheSearchStopsAtTheAdaptersMonitor) {
    DisplayTable table({adapter("A", kAttached, {monitor("a")})},
                       {shown("A", DisplayRect{0, 0, 10, 10}), shown("B", DisplayRect{10, 0, 20, 10}),
                        shown("A", DisplayRect{50, 50, 60, 60})});
    const auto screens = common::enumerateScreens(table);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].x, 0);  // the first of the adapter's monitors
    EXPECT_EQ(table.monitorsVisited(), 1);
}

TEST(ScreenEnumeration, UsesTheInstalledDisplaySourceAndReadsItAfreshEachCall) {
    int opened = 0;
    platform::setDisplayDevicesSource([&opened]() -> std::unique_ptr<platform::DisplayDevices> {
        // The counter goes into the adapter name, so the second call can return Fake-2 only if the
        // source was asked again.
        ++opened;
        return std::make_unique<DisplayTable>(
            std::vector<DisplayTableAdapter>{adapter("Fake-" + std::to_string(opened), kAttached, {monitor("m")})},
            std::vector<DisplayTableMonitor>{shown("Fake-" + std::to_string(opened), DisplayRect{0, 0, 8, 8})});
    });
    const auto first = common::enumerateScreens();
    const auto second = common::enumerateScreens();
    // The installed lambda refers to the local variable opened, so it is replaced before the
    // assertions: a failing ASSERT returns early and would leave it in place for later tests.
    platform::setDisplayDevicesSource({});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].id, "Fake-1");
    EXPECT_EQ(second[0].id, "Fake-2");
}

TEST(ScreenEnumeration, WithoutAnXServerTheListIsEmpty) {
    // A display that cannot exist: nothing to connect to, nothing fails.
    auto table = platform::readX11Displays(":65000");
    // The reader has to return a table even when it cannot connect, because the pointer is
    // dereferenced here.
    EXPECT_TRUE(common::enumerateScreens(*table).empty());
}

// Builds a 128-byte EDID block with descriptors placed from byte 54 in steps of 18: 54, 72, 90 and
// 108. At most four fit, and each must be 18 bytes long. The checksum byte is left at 0.
std::vector<unsigned char> edidWith(const std::vector<std::vector<unsigned char>>& descriptors) {
    std::vector<unsigned char> edid(128, 0);
    const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, edid.begin());
    std::size_t offset = 54;
    for (const auto& d : descriptors) {
        std::copy(d.begin(), d.end(), edid.begin() + static_cast<long>(offset));
        offset += 18;
    }
    return edid;
}

// Lays out a text descriptor: the tag in byte 3, then up to 13 characters from byte 5, padded with
// spaces. Longer text is cut.
std::vector<unsigned char> descriptor(unsigned char tag, const std::string& text) {
    std::vector<unsigned char> d(18, 0x20);
    d[0] = d[1] = d[2] = 0;
    d[3] = tag;
    d[4] = 0;
    for (std::size_t i = 0; i < text.size() && i < 13; ++i) {
        d[5 + i] = static_cast<unsigned char>(text[i]);
    }
    // The newline ends a short text. With 13 characters or more there is no room for it: index 18
    // would be past the end.
    if (text.size() < 13) {
        d[5 + text.size()] = 0x0A;
    }
    return d;
}

TEST(EdidMonitorName, ReadsTheNameDescriptorAndRefusesMalformedBlocks) {
    // The name sits in the second slot, so the reader has to pass over the serial descriptor to
    // find it.
    const auto named = edidWith({descriptor(0xFF, "SERIAL123"), descriptor(0xFC, "DELL U2720Q")});
    EXPECT_EQ(platform::edidMonitorName(named.data(), named.size()), "DELL U2720Q");
    // Sixteen letters are cut to thirteen with no newline after them, so the name must end at M by
    // length alone.
    const auto full = edidWith({descriptor(0xFC, "ABCDEFGHIJKLMNOP")});
    EXPECT_EQ(platform::edidMonitorName(full.data(), full.size()), "ABCDEFGHIJKLM");
    const auto none = edidWith({descriptor(0xFE, "text")});
    EXPECT_EQ(platform::edidMonitorName(none.data(), none.size()), "");
    EXPECT_EQ(platform::edidMonitorName(named.data(), 127), "");  // too short
    auto badHeader = named;
    badHeader[1] = 0;
    EXPECT_EQ(platform::edidMonitorName(badHeader.data(), badHeader.size()), "");
    auto control = named;
    // The second descriptor starts at byte 72 and its text at 77, so byte 78 is the E of DELL. One
    // control character makes the whole name come back empty.
    control[72 + 6] = 0x07;
    EXPECT_EQ(platform::edidMonitorName(control.data(), control.size()), "");
    EXPECT_EQ(platform::edidMonitorName(nullptr, 0), "");
}

}  // namespace
