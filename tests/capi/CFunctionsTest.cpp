// The exported C functions without a server: every function before svInitApi,
// the session's life cycle, the pointer checks in their order and the
// not-connected results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "capi/CApiState.h"
#include "support/Bytes.h"
#include "svapi/SVApiC.h"

namespace {

// Calls the C interface with no server to talk to and checks the returned codes together with what
// happened to the caller's records. The session is state shared by the whole process, made by
// svInitApi and removed by svDestroyApi, so the fixture clears it around each test and a test that
// needs one makes it itself. Records are filled with this byte before a call: afterwards 0x5A
// means untouched, 0 means cleared, and SVCInvalidValue means that a session answered without
// data. Refilling between calls keeps one call's output from passing for the next one's.
constexpr unsigned char kFill = 0x5A;

// Takes the record by reference so that sizeof sees the whole object: for an array of three
// servers Record is the array type and all three are filled. A pointer passed here would have only
// its own bytes overwritten. Padding is filled too, so the byte checks cover it.
template <typename Record>
void fill(Record& record) {
    std::memset(&record, kFill, sizeof record);
}

using svtest::allBytesAre;

// The memset gives the bytes behind the address text a defined value. The test with a session
// expects a failed connect, so it relies on nothing answering at port 1.
SVCServerInfo loopbackServer() {
    SVCServerInfo server;
    std::memset(&server, 0, sizeof server);
    std::strcpy(server.address, "127.0.0.1");
    server.port = 1;
    return server;
}

// Every test starts and ends without a session.
class CFunctions : public ::testing::Test {
protected:
    // A session left in the process would make svInitApi return SVC_INIT_ALREADY_PRESENT, so it is
    // removed first. Usually there is none, which svDestroyApi has to accept.
    void SetUp() override { svDestroyApi(); }
    // Runs also when a failed ASSERT has left the test body early, so the session does not reach
    // the next test.
    void TearDown() override { svDestroyApi(); }
};

// The same missing session shows in three ways: the server list and the polled records stay
// untouched, results and configurations are cleared, and the screen array has its first element
// cleared.
TEST_F(CFunctions, WithoutASessionEveryFunctionReturnsItsNoSessionResult) {
    EXPECT_EQ(svConnect(), SVC_CONNECT_NO_SESSION);
    EXPECT_EQ(svConnectRemote(loopbackServer()), SVC_CONNECT_NO_SESSION);
    EXPECT_FALSE(svIsConnected());
    EXPECT_EQ(svRequestTracking(7), SVC_TRACKING_NOT_CONNECTED);
    EXPECT_EQ(svStreamEyeImages(true), SVC_STREAM_NOT_CONNECTED);
    EXPECT_EQ(svCalibrate(3), SVC_CALIBRATE_NOT_CONNECTED);
    EXPECT_EQ(svCalibrateCustom(3, 112, "procedure"), SVC_CALIBRATE_NOT_CONNECTED);
    EXPECT_EQ(svSetActiveScreen("screen", SVCDeviceGeometry{1, 2}), SVC_SET_SCREEN_NO_SESSION);
    EXPECT_EQ(svSetActiveScreen(nullptr, SVCDeviceGeometry{1, 2}), SVC_SET_SCREEN_NO_SESSION);
    // These four return nothing, so the check is that they come back without a session to work on.
    svDisconnect();
    svUnrequestTracking();
    svAbortCalibValidation();
    svDestroyApi();

    // The list is left alone.
    SVCServerInfo servers[3];
    fill(servers);
    EXPECT_EQ(svRequestServerList(50, servers, 3), 0);
    EXPECT_TRUE(allBytesAre(servers, sizeof servers, kFill));

    // Polling: at once, the record untouched.
    SVCGazeSample sample;
    fill(sample);
    // The time-out is 10000 ms and the limit 5 s, so a call that waited for data before noticing
    // the missing session would fail here, while a slow machine still has ample room.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(svGetNextGazeSample(&sample, 10000), SVC_NEXT_DATA_NO_SESSION);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(allBytesAre(&sample, sizeof sample, kFill));
    // An eye image is 81000 bytes, so it is kept on the heap instead of the stack.
    std::vector<SVCEyeImage> image(1);
    fill(image[0]);
    EXPECT_EQ(svGetNextEyeImage(image.data(), 0), SVC_NEXT_DATA_NO_SESSION);
    EXPECT_TRUE(allBytesAre(image.data(), sizeof image[0], kFill));
    SVCDeviceEvent event = 9;
    EXPECT_EQ(svGetNextDeviceEvent(&event, 0), SVC_NEXT_DATA_NO_SESSION);
    EXPECT_EQ(event, 9);

    // Records that are written are zero-filled; screens only the first.
    SVCValidationResult result;
    fill(result);
    EXPECT_EQ(svValidate(&result), SVC_VALIDATE_NOT_CONNECTED);
    EXPECT_TRUE(allBytesAre(&result, sizeof result, 0));
    // The first call has just zeroed the record. Without this refill the check below would pass
    // even if svValidateCustom wrote nothing.
    fill(result);
    EXPECT_EQ(svValidateCustom(112, "p", &result), SVC_VALIDATE_NOT_CONNECTED);
    EXPECT_TRUE(allBytesAre(&result, sizeof result, 0));

    SVCScreenConfig screens[3];
    fill(screens);
    EXPECT_EQ(svGetAvailableScreens(screens, 3), 0);
    EXPECT_TRUE(allBytesAre(&screens[0], sizeof screens[0], 0));
    // Elements 1 and 2 keep the fill although the count allowed three, so a caller may read no
    // more elements than the returned number, here 0.
    EXPECT_TRUE(allBytesAre(&screens[1], 2 * sizeof screens[0], kFill));
    // Element 0 was cleared above and is filled again. With a count of 0 or -2 there is no room
    // even for that one, so nothing may be written.
    fill(screens);
    EXPECT_EQ(svGetAvailableScreens(screens, 0), 0);
    EXPECT_EQ(svGetAvailableScreens(screens, -2), 0);
    EXPECT_TRUE(allBytesAre(screens, sizeof screens, kFill));

    SVCScreenConfig active;
    fill(active);
    EXPECT_FALSE(svGetActiveScreen(&active));
    EXPECT_TRUE(allBytesAre(&active, sizeof active, 0));
    SVCDeviceConfig config;
    fill(config);
    EXPECT_FALSE(svGetDeviceConfig(&config));
    EXPECT_TRUE(allBytesAre(&config, sizeof config, 0));
}

// The NULL checks, each before or after the session check as its function
// has it: with and without a session.
TEST_F(CFunctions, NullRecordsAreCheckedInTheirOrder) {
    // A lambda without captures converts to this pointer type only if it returns int, which is why
    // the two bool functions in the table are cast.
    struct Case {
        const char* function;
        int (*call)();
        int withoutSession;
        int withSession;
    };
    // The polling functions look at the pointer first and give 1, the null-record code, both
    // times. The validations look at the session first: 1 is not connected, and 5, the null-result
    // code, appears once a session exists. The last four rows give 0 either way, so they show that
    // NULL is accepted but not which check comes first.
    const Case cases[] = {
        {"svGetNextGazeSample", [] { return svGetNextGazeSample(nullptr, 0); }, 1, 1},
        {"svGetNextEyeImage", [] { return svGetNextEyeImage(nullptr, 0); }, 1, 1},
        {"svGetNextDeviceEvent", [] { return svGetNextDeviceEvent(nullptr, 0); }, 1, 1},
        {"svValidate", [] { return svValidate(nullptr); }, 1, 5},
        {"svValidateCustom", [] { return svValidateCustom(112, "", nullptr); }, 1, 5},
        {"svRequestServerList", [] { return svRequestServerList(10, nullptr, 4); }, 0, 0},
        {"svGetAvailableScreens", [] { return svGetAvailableScreens(nullptr, 4); }, 0, 0},
        {"svGetActiveScreen", [] { return static_cast<int>(svGetActiveScreen(nullptr)); }, 0, 0},
        {"svGetDeviceConfig", [] { return static_cast<int>(svGetDeviceConfig(nullptr)); }, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.withoutSession) << c.function;
    }
    // An ASSERT, because the second pass means nothing without a session.
    ASSERT_EQ(svInitApi("null checks"), SVC_INIT_CREATED);
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.withSession) << c.function;
    }
}

TEST_F(CFunctions, InitTwiceKeepsTheSessionAndDestroyThenInitBuildsANewOne) {
    EXPECT_EQ(svInitApi("first"), SVC_INIT_CREATED);
    // The address serves as the session's identity: if it is the same after two more svInitApi
    // calls, neither of them replaced the object.
    svapi::SVApi* const first = svcapi::cApiState().apiInstance.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(svInitApi("second"), SVC_INIT_ALREADY_PRESENT);
    EXPECT_EQ(svInitApi(nullptr), SVC_INIT_ALREADY_PRESENT);
    EXPECT_EQ(svcapi::cApiState().apiInstance.get(), first);

    svDestroyApi();
    EXPECT_EQ(svcapi::cApiState().apiInstance, nullptr);
    EXPECT_EQ(svConnect(), SVC_CONNECT_NO_SESSION);
    svDestroyApi();

    // A NULL name is the empty name: the default one.
    EXPECT_EQ(svInitApi(nullptr), SVC_INIT_CREATED);
    // Compared with nullptr and not with first, which dangles by now; the new session may even lie
    // at the same address.
    EXPECT_NE(svcapi::cApiState().apiInstance, nullptr);
    EXPECT_FALSE(svIsConnected());
    svDestroyApi();
    // A destroy that left anything of the session in place would turn the next round's
    // SVC_INIT_CREATED into SVC_INIT_ALREADY_PRESENT.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(svInitApi(""), SVC_INIT_CREATED) << round;
        svDestroyApi();
    }
}

TEST_F(CFunctions, ASessionWithoutAServerGivesTheNotConnectedResults) {
    ASSERT_EQ(svInitApi("no server"), SVC_INIT_CREATED);
    EXPECT_FALSE(svIsConnected());
    EXPECT_EQ(svConnectRemote(loopbackServer()), SVC_CONNECT_FAILURE);
    EXPECT_EQ(svRequestTracking(1), SVC_TRACKING_NOT_CONNECTED);
    EXPECT_EQ(svStreamEyeImages(true), SVC_STREAM_NOT_CONNECTED);
    EXPECT_EQ(svStreamEyeImages(false), SVC_STREAM_NOT_CONNECTED);
    EXPECT_EQ(svCalibrate(1), SVC_CALIBRATE_NOT_CONNECTED);
    EXPECT_EQ(svCalibrateCustom(1, 112, nullptr), SVC_CALIBRATE_NOT_CONNECTED);
    EXPECT_EQ(svSetActiveScreen(nullptr, SVCDeviceGeometry{0.5, 0.25}), SVC_SET_SCREEN_FAILURE);
    EXPECT_EQ(svSetActiveScreen("none", SVCDeviceGeometry{0.5, 0.25}), SVC_SET_SCREEN_FAILURE);

    // Not connected: the session hands out the invalid result, all 24 values.
    SVCValidationResult result;
    // The unary plus turns both lambdas into plain function pointers. Without it they would have
    // two different types and the braced list could not be deduced.
    for (auto validate : {+[](SVCValidationResult* r) { return svValidate(r); },
                          +[](SVCValidationResult* r) { return svValidateCustom(7, nullptr, r); }}) {
        fill(result);
        EXPECT_EQ(validate(&result), SVC_VALIDATE_NOT_CONNECTED);
        // The return code is the same as without a session, but the record differs: there it was
        // all zero, here each value is SVCInvalidValue.
        for (const auto& row : result.values) {
            for (double value : row) {
                EXPECT_EQ(value, SVCInvalidValue);
            }
        }
    }

    // Nothing new: the invalid sample, at once for a time-out below 1 ms.
    SVCGazeSample sample;
    fill(sample);
    EXPECT_EQ(svGetNextGazeSample(&sample, 0), SVC_NEXT_DATA_NONE);
    EXPECT_EQ(sample.stamp, 0);
    EXPECT_EQ(sample.integer, -1);
    // Walks from the first element of pair1 up to and including single2 as if they were one array.
    // This holds only while the fields between them are doubles without gaps, so a field of
    // another type placed there breaks the loop.
    for (const double* value = sample.pair1; value <= &sample.single2; ++value) {
        EXPECT_EQ(*value, SVCInvalidValue);
    }
    fill(sample);
    EXPECT_EQ(svGetNextGazeSample(&sample, -5), SVC_NEXT_DATA_NONE);
    EXPECT_EQ(sample.integer, -1);
    // Starts at a different event so that the value read below must have been written by the call.
    // SVC_DEVICE_EVENT_SCREEN_CHANGED therefore also arrives when there is no event, and callers
    // have to look at the return code first.
    SVCDeviceEvent event = SVC_DEVICE_EVENT_DEVICE_NOTICE;
    EXPECT_EQ(svGetNextDeviceEvent(&event, 1), SVC_NEXT_DATA_NONE);
    EXPECT_EQ(event, SVC_DEVICE_EVENT_SCREEN_CHANGED);
    std::vector<SVCEyeImage> image(1);
    EXPECT_EQ(svGetNextEyeImage(image.data(), 0), SVC_NEXT_DATA_NONE);

    // Counts of 0 and below write nothing.
    SVCServerInfo servers[2];
    fill(servers);
    EXPECT_EQ(svRequestServerList(10, servers, 0), 0);
    EXPECT_EQ(svRequestServerList(10, servers, -1), 0);
    EXPECT_TRUE(allBytesAre(servers, sizeof servers, kFill));
    SVCScreenConfig screens[2];
    fill(screens);
    EXPECT_EQ(svGetAvailableScreens(screens, 0), 0);
    EXPECT_EQ(svGetAvailableScreens(screens, -1), 0);
    EXPECT_TRUE(allBytesAre(screens, sizeof screens, kFill));

    svUnrequestTracking();
    svAbortCalibValidation();
    svDisconnect();
    EXPECT_FALSE(svIsConnected());
}

// The session's active screen is all zero before any setActiveScreen: its
// empty texts arrive as a lone NUL, the caller's bytes behind it unchanged.
TEST_F(CFunctions, ActiveScreenAndDeviceConfigAreCopiedFieldByField) {
    ASSERT_EQ(svInitApi("records"), SVC_INIT_CREATED);
    SVCScreenConfig screen;
    fill(screen);
    ASSERT_TRUE(svGetActiveScreen(&screen));
    EXPECT_EQ(screen.localScreen, 0);
    EXPECT_EQ(screen.id[0], '\0');
    // The record is not cleared beforehand, so two equal screens can differ in the bytes behind
    // the NUL and must not be compared with memcmp.
    EXPECT_TRUE(allBytesAre(screen.id + 1, sizeof screen.id - 1, kFill));
    EXPECT_EQ(screen.name[0], '\0');
    EXPECT_TRUE(allBytesAre(screen.name + 1, sizeof screen.name - 1, kFill));
    EXPECT_EQ(screen.pixelWidth, 0);
    EXPECT_EQ(screen.pixelHeight, 0);
    EXPECT_EQ(screen.widthMm, 0.0);
    EXPECT_EQ(screen.heightMm, 0.0);

    SVCDeviceConfig config;
    fill(config);
    ASSERT_TRUE(svGetDeviceConfig(&config));
    EXPECT_EQ(config.value, 0u);
    // Here the zeros must reach beyond the first character: a copy that stopped at the NUL, as for
    // the screen's texts, would leave 0x5A in these 96 bytes.
    EXPECT_TRUE(allBytesAre(config.shortText, 96, 0));
    EXPECT_EQ(config.flag, 0);
    EXPECT_EQ(config.count16, 0);
    EXPECT_TRUE(allBytesAre(config.values16, sizeof config.values16, 0));
    EXPECT_EQ(config.count8, 0);
    EXPECT_TRUE(allBytesAre(config.values8, sizeof config.values8, 0));
}

}  // namespace
