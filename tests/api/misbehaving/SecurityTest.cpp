// What a session leaves open to other processes and callers: its shared
// objects are the owner's alone and go with the session, and the C
// interface's pointer checks hold while a session is connected and streams.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "MisbehavingFixture.h"
#include "support/Bytes.h"
#include "svapi/SVApiC.h"
#include "transport/KernelObjectName.h"

namespace svtest {
namespace {

std::string devShmPath(int kind, std::int32_t sessionId, const std::string& suffix, bool semaphore) {
    std::string name =
        common::kernelObjectName(common::sharedObjectName(kind) + std::to_string(sessionId) + suffix);
    std::replace(name.begin(), name.end(), '\\', '.');
    return std::string("/dev/shm/") + (semaphore ? "sem." : "") + name;
}

TEST(SharedObjects, AreTheOwnersAloneAndGoWithTheSession) {
    const mode_t previous = ::umask(0);  // nothing the process's mask could take away
    SimServer server;
    ASSERT_TRUE(server.listening());
    auto session = std::make_unique<SVApi>("security");
    ASSERT_EQ(session->connectRemote(serverInfo(server.address(), server.port())), SVApi::ConnectSuccess);
    const auto request = server.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(request && request->sessionId);
    const std::int32_t id = *request->sessionId;
    const std::string paths[] = {
        devShmPath(common::kSharedObjectDataChannel, id, "", false),
        devShmPath(common::kSharedObjectDataChannel, id, common::sharedLockSuffix(), true),
        devShmPath(common::kSharedObjectDataReady, id, "", true),
    };
    for (const std::string& path : paths) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(status.st_uid, ::geteuid()) << path;
    }
    // The name for a session id as the server expects it.
    EXPECT_NE(paths[0].find("/dev/shm/Local.SVApi.EyeTrackingServer.SessionData.Share" + std::to_string(id)),
              std::string::npos);
    ::umask(previous);

    session->disconnect();
    for (const std::string& path : paths) {
        struct stat status {};
        EXPECT_NE(::stat(path.c_str(), &status), 0) << path << " outlived the session";
    }
    // A destroyed session leaves none either, also after a lost connection.
    ASSERT_EQ(session->connectRemote(serverInfo(server.address(), server.port())), SVApi::ConnectSuccess);
    const std::int32_t second = *server.lastRequest(common::RequestKind::Connect)->sessionId;
    server.closeClient();
    ASSERT_TRUE(eventually([&] { return !session->isConnected(); }));
    session.reset();
    EXPECT_EQ(countEntries("/dev/shm", ("SessionData.Share" + std::to_string(second)).c_str()), 0);
    EXPECT_EQ(countEntries("/dev/shm", ("SessionData.ReadySem" + std::to_string(second)).c_str()), 0);
}

std::atomic<int> cSamples{0};
void countSample(const SVCGazeSample* sample) {
    if (sample != nullptr) {
        ++cSamples;
    }
}

// The C interface's NULL checks on a connected, streaming session: a NULL
// record is refused before anything is sent or written, a NULL text is the
// empty text.
TEST(CInterfacePointers, HoldWhileConnectedAndStreaming) {
    SimServer server;
    ASSERT_TRUE(server.listening());
    server.onRequest([&](const common::RequestMessage& request) {
        if (request.kind == common::RequestKind::Calibrate) {
            server.sendNotification(common::ServerMessage(common::ServerMessageCode::CalibrationSucceeded));
        }
    });
    svDestroyApi();
    ASSERT_EQ(svInitApi(nullptr), SVC_INIT_CREATED);
    SVCServerInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.address, "127.0.0.1");
    info.port = server.port();
    ASSERT_EQ(svConnectRemote(info), SVC_CONNECT_SUCCESS);
    EXPECT_EQ(*server.lastRequest(common::RequestKind::Connect)->clientName, "SVApi C++ Client");
    svRegisterGazeSampleCallback(countSample);
    svRegisterEyeImageCallback(nullptr);
    svRegisterGazeEventCallback(nullptr, nullptr);

    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        for (std::int64_t stamp = 1; streaming.load(); ++stamp) {
            server.sendGazeSample(makeGazeSample(stamp));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    ASSERT_TRUE(eventually([] { return cSamples.load() > 0; }));

    const std::size_t requestsBefore = server.requests().size();
    EXPECT_EQ(svGetNextGazeSample(nullptr, 50), SVC_NEXT_DATA_NULL_RECORD);
    EXPECT_EQ(svGetNextEyeImage(nullptr, 50), SVC_NEXT_DATA_NULL_RECORD);
    EXPECT_EQ(svGetNextDeviceEvent(nullptr, 50), SVC_NEXT_DATA_NULL_RECORD);
    EXPECT_EQ(svValidate(nullptr), SVC_VALIDATE_NULL_RESULT);
    EXPECT_EQ(svValidateCustom(112, nullptr, nullptr), SVC_VALIDATE_NULL_RESULT);
    EXPECT_EQ(svRequestServerList(10, nullptr, 4), 0);
    EXPECT_EQ(svGetAvailableScreens(nullptr, 4), 0);
    EXPECT_FALSE(svGetActiveScreen(nullptr));
    EXPECT_FALSE(svGetDeviceConfig(nullptr));
    EXPECT_EQ(server.requests().size(), requestsBefore) << "a NULL record sends nothing";

    // A NULL path is the empty path; the calibration runs to its end.
    EXPECT_EQ(svCalibrateCustom(3, 112, nullptr), SVC_CALIBRATE_SUCCESS);
    const auto calibrate = server.lastRequest(common::RequestKind::Calibrate);
    ASSERT_TRUE(calibrate && calibrate->procedurePath);
    EXPECT_EQ(*calibrate->procedurePath, "");

    // Records that are given are written whole.
    SVCGazeSample sample;
    std::memset(&sample, 0x5A, sizeof sample);
    EXPECT_EQ(svGetNextGazeSample(&sample, 1000), SVC_NEXT_DATA_NEW);
    EXPECT_GT(sample.stamp, 0);
    SVCDeviceConfig config;
    std::memset(&config, 0x5A, sizeof config);
    EXPECT_TRUE(svGetDeviceConfig(&config));
    EXPECT_FALSE(allBytesAre(&config, sizeof config, 0x5A));

    streaming = false;
    stream.join();
    svRegisterGazeSampleCallback(nullptr);
    svDisconnect();
    EXPECT_FALSE(svIsConnected());
    EXPECT_EQ(svGetNextGazeSample(nullptr, 0), SVC_NEXT_DATA_NULL_RECORD);
    svDestroyApi();
}

}  // namespace
}  // namespace svtest
