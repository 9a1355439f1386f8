// Servers that break the data stream: malformed gaze samples and eye images,
// unknown type bytes, datagrams from another address, impossible lengths in
// the shared-memory slot, and objects that already hold the session's
// shared-memory names. The stream drops what it cannot read and goes on (a
// valid image after broken ones arrives whole); the connection stays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <vector>

#include "MisbehavingFixture.h"
#include "api/SVApiImpl.h"
#include "protocol/DataMessages.h"
#include "transport/KernelObjectName.h"

namespace svtest {
namespace {

struct Recorder : SVApi::SVGazeSampleCallback, SVApi::SVEyeImageCallback {
    std::mutex lock;
    std::vector<std::int64_t> stamps;
    std::atomic<int> images{0};
    std::vector<std::uint8_t> lastImage;  // under lock
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        std::lock_guard<std::mutex> guard(lock);
        stamps.push_back(sample.stamp);
    }
    void onEyeImage(const svapi::SVEyeImage& image) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            lastImage.assign(image.data, image.data + sizeof image.data);
        }
        ++images;
    }
    std::vector<std::uint8_t> image() {
        std::lock_guard<std::mutex> guard(lock);
        return lastImage;
    }
    std::vector<std::int64_t> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return stamps;
    }
    bool saw(std::int64_t stamp) {
        const auto all = seen();
        return std::find(all.begin(), all.end(), stamp) != all.end();
    }
};

struct DataCase {
    const char* what;
    Bytes message;
    bool sharedMemoryToo;  // fits the slot (not empty, at most 81,009 bytes)
};

Bytes gazeMessage(std::int64_t stamp) { return common::encodeGazeSample(makeGazeSample(stamp)); }

std::vector<DataCase> dataCases() {
    const Bytes gaze = gazeMessage(5000);
    auto with = [&gaze](std::size_t at, std::uint8_t value) {
        Bytes bytes = gaze;
        bytes[at] = value;
        return bytes;
    };
    Bytes longer = gaze;
    longer.push_back(0);
    std::vector<std::uint8_t> image(common::eyeImageSize, 0xEE);
    const Bytes eye = common::encodeEyeImage(6000, image.data());
    Bytes eyeAsGaze = eye;
    eyeAsGaze[0] = 0;
    return {
        {"an empty datagram", {}, false},
        {"type byte 2", with(0, 2), true},
        {"type byte 255", with(0, 255), true},
        {"a gaze sample one byte short", Bytes(gaze.begin(), gaze.end() - 1), true},
        {"a gaze sample one byte long", longer, true},
        {"the type byte alone", {0}, true},
        {"a header alone", Bytes(gaze.begin(), gaze.begin() + 9), true},
        {"presence byte 2 in pair 1", with(13, 2), true},
        {"presence byte 255 in triple 2", with(114, 255), true},
        {"an eye image of 100 bytes", Bytes(eye.begin(), eye.begin() + 100), true},
        {"an eye image of a gaze sample's length", Bytes(eye.begin(), eye.begin() + 147), true},
        {"an eye image of 257 bytes", Bytes(eye.begin(), eye.begin() + 257), true},
        {"an eye image one byte short", Bytes(eye.begin(), eye.end() - 1), true},
        {"a gaze type byte on an eye image's length", eyeAsGaze, true},
        {"64 kB of a gaze sample's type", Bytes(65507, 0), true},
    };
}

// One datagram of any size (also empty) from a loopback address to a port.
bool sendRawDatagram(std::uint32_t from, std::uint16_t port, const Bytes& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The port stays 0, so bind picks a free one; just the source address is chosen by the caller.
    // Addresses come in host order and are converted here: 0x7F000001 is 127.0.0.1.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    to.sin_port = htons(port);
    // A failed bind skips the send. For an empty payload sendto returns 0, which equals the size,
    // so an empty datagram counts as sent. The result is kept in a variable so that the socket is
    // closed on success and failure alike.
    const bool sent =
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(payload.size());
    ::close(fd);
    return sent;
}

// The most a UDP datagram over IPv4 can carry: 65535 bytes less 20 for the IP header and 8 for the
// UDP header.
constexpr std::size_t kLargestDatagram = 65507;

TEST_P(Misbehaving, MalformedDataMessagesAreDroppedAndTheStreamGoesOn) {
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    Recorder recorder;
    session->registerGazeSampleListener(&recorder);
    session->registerEyeImageListener(&recorder);
    ASSERT_EQ(connectTo(server.address(), server.port(), "data"), SVApi::ConnectSuccess);
    const auto connect = server.lastRequest(common::RequestKind::Connect);
    const std::uint16_t udpPort = connect && connect->udpPort ? *connect->udpPort : 0;
    std::set<std::int64_t> valid;
    std::int64_t stamp = 100;
    for (const DataCase& c : dataCases()) {
        if ((local() && !c.sharedMemoryToo) || (!local() && c.message.size() > kLargestDatagram)) {
            continue;
        }
        SCOPED_TRACE(c.what);
        if (local()) {
            ASSERT_TRUE(server.sendDataMessage(c.message));
        } else {
            // The simulated server refuses to send what it could not mean.
            ASSERT_TRUE(sendRawDatagram(address(), udpPort, c.message));
        }
        // Give the reader the chance to take the bad message before the
        // next one replaces it in the slot.
        std::this_thread::sleep_for(milliseconds(20));
        ++stamp;
        valid.insert(stamp);
        EXPECT_TRUE(eventually([&] {
            server.sendGazeSample(makeGazeSample(stamp));
            return recorder.saw(stamp);
        })) << "the stream stopped after " << c.what;
    }
    for (std::int64_t seen : recorder.seen()) {
        EXPECT_EQ(valid.count(seen), 1u) << "delivered a sample that was never valid: " << seen;
    }
    EXPECT_EQ(recorder.images.load(), 0) << "no malformed image is delivered";
    EXPECT_TRUE(session->isConnected()) << "a broken data message breaks no connection";
    EXPECT_EQ(lostCounter.lost.load(), 0);
    if (local()) {
        // Read into the same storage as the broken ones were, it arrives
        // whole and holds none of their bytes.
        std::vector<std::uint8_t> image(common::eyeImageSize);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
        }
        EXPECT_TRUE(eventually([&] {
            server.sendEyeImage(7, *reinterpret_cast<const svapi::SVEyeImage*>(image.data()));
            return recorder.images.load() > 0;
        })) << "a valid eye image after the broken ones";
        EXPECT_TRUE(recorder.image() == image) << "the image differs from the one sent";
    }
    disconnectBounded("data");
    session->registerGazeSampleListener(nullptr);
    session->registerEyeImageListener(nullptr);
    expectRecovery("data");
}

TEST_P(Misbehaving, DatagramsFromAnotherAddressAreIgnored) {
    if (local()) {
        GTEST_SKIP() << "datagrams are the remote path's";
    }
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    Recorder recorder;
    session->registerGazeSampleListener(&recorder);
    ASSERT_EQ(connectTo(server.address(), server.port(), "other address"), SVApi::ConnectSuccess);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(server.sendDatagramFrom(0x7F000003, gazeMessage(999)));
        ASSERT_TRUE(server.sendDatagramFrom(0x7F000001, gazeMessage(998)));
    }
    // Without this arrival the two negative checks below would also pass on a stream that delivers
    // nothing at all.
    EXPECT_TRUE(eventually([&] {
        server.sendGazeSample(makeGazeSample(1000));
        return recorder.saw(1000);
    }));
    EXPECT_FALSE(recorder.saw(999));
    EXPECT_FALSE(recorder.saw(998));
    disconnectBounded("other address");
    session->registerGazeSampleListener(nullptr);
    expectRecovery("other address");
}

TEST_P(Misbehaving, OutOfRangeLengthsInTheSharedMemorySlot) {
    if (!local()) {
        GTEST_SKIP() << "the slot is the local path's";
    }
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    Recorder recorder;
    session->registerGazeSampleListener(&recorder);
    ASSERT_EQ(connectTo(server.address(), server.port(), "slot length"), SVApi::ConnectSuccess);
    std::int64_t stamp = 10;
    // 81010 is one more than the 81,009 bytes the slot takes; 0, 146 and 148 fit the slot but are
    // wrong for the sample in it. The eight rounds use the stamps 11 to 18, the final sample 19.
    for (std::int32_t length : {-1, INT_MIN, 81010, 81013, INT_MAX, 0, 146, 148}) {
        SCOPED_TRACE(length);
        // Sent once, outside the polled condition, so that a second delivery of this stamp can
        // only stem from the length written below.
        ASSERT_TRUE(server.sendGazeSample(makeGazeSample(++stamp)));
        ASSERT_TRUE(eventually([&] { return recorder.saw(stamp); }));
        // The same sample again, announced with another length: refused or
        // malformed, never read beyond the slot, never delivered twice.
        ASSERT_TRUE(server.writeSharedMemoryLength(length));
        std::this_thread::sleep_for(milliseconds(20));
    }
    ++stamp;
    EXPECT_TRUE(eventually([&] {
        server.sendGazeSample(makeGazeSample(stamp));
        return recorder.saw(stamp);
    }));
    const auto seen = recorder.seen();
    // A set drops repeats: stamps 11, 12, 12 would give 2 against 3.
    EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), seen.size())
        << "a sample was delivered twice";
    EXPECT_TRUE(session->isConnected());
    disconnectBounded("slot length");
    session->registerGazeSampleListener(nullptr);
    expectRecovery("slot length");
}

// The POSIX name of one of a session's objects.
std::string posixName(int kind, std::int32_t sessionId, const std::string& suffix = "") {
    std::string name =
        common::kernelObjectName(common::sharedObjectName(kind) + std::to_string(sessionId) + suffix);
    // Backslashes become dots and a slash goes in front, the form shm_open and sem_open expect:
    // a\b turns into /a.b.
    std::replace(name.begin(), name.end(), '\\', '.');
    return "/" + name;
}

// The id the next connect attempt of this process will use.
std::int32_t nextSessionId() {
    // This call uses up an id itself, and the following one is expected 1 << 24 higher, so no
    // other id may be taken before the connect under test. The sum is unsigned because it may
    // wrap: 0xFF000005 gives 0x00000005, where signed arithmetic would overflow.
    const auto taken = static_cast<std::uint32_t>(svapi::makeLocalSessionId());
    return static_cast<std::int32_t>(taken + (1u << 24));
}

bool shmExists(const std::string& name) {
    // On Linux, POSIX shared memory appears as files under /dev/shm. The name brings its own
    // leading slash, and stat looks without opening or changing the object.
    struct stat status {};
    return ::stat(("/dev/shm" + name).c_str(), &status) == 0;
}

bool semaphoreExists(const std::string& name) {
    struct stat status {};
    // glibc keeps a named semaphore as "sem." plus the name without its slash: /a.b is the file
    // /dev/shm/sem.a.b. The name must not be empty, or substr throws.
    return ::stat(("/dev/shm/sem." + name.substr(1)).c_str(), &status) == 0;
}

TEST_P(Misbehaving, AMappingThatHoldsTheSessionsNameIsLeftAndTheConnectTakesTheNextId) {
    if (!local()) {
        GTEST_SKIP() << "shared memory is the local path's";
    }
    SimServer::Options options;
    options.address = address();
    SimServer server(options);
    const std::int32_t id = nextSessionId();
    const std::string name = posixName(common::kSharedObjectDataChannel, id);
    // Readable by others, so not one a session of ours left behind (those are
    // removed before a connect): someone else's object under our name.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::ftruncate(fd, 16), 0);
    EXPECT_EQ(connectTo(server.address(), server.port(), "mapping taken"), SVApi::ConnectSuccess);
    EXPECT_TRUE(shmExists(name)) << "the other owner's object is left alone";
    EXPECT_FALSE(semaphoreExists(posixName(common::kSharedObjectDataReady, id)));
    EXPECT_FALSE(semaphoreExists(name + common::sharedLockSuffix()));
    const auto request = server.lastRequest(common::RequestKind::Connect);
    ASSERT_TRUE(request && request->sessionId);
    EXPECT_NE(*request->sessionId, id) << "the server was sent the taken id";
    EXPECT_TRUE(shmExists(posixName(common::kSharedObjectDataChannel, *request->sessionId)));
    session->disconnect();
    EXPECT_TRUE(shmExists(name)) << "the other owner's object is left alone at the disconnect";
    ::close(fd);
    ::shm_unlink(name.c_str());
    expectRecovery("mapping taken");
}

TEST_P(Misbehaving, SemaphoresThatHoldTheSessionsNamesDoNotHangTheConnect) {
    if (!local()) {
        GTEST_SKIP() << "shared memory is the local path's";
    }
    struct Case {
        const char* what;
        bool lock;   // the channel's lock semaphore, else the data-ready one
        unsigned count;
    };
    const Case cases[] = {
        {"a lock semaphore held by someone else", true, 0},
        {"a free lock semaphore", true, 1},
        {"a data-ready semaphore without a count", false, 0},
        {"a data-ready semaphore with a count", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimServer::Options options;
        options.address = address();
        SimServer server(options);
        const std::int32_t id = nextSessionId();
        const std::string name = c.lock ? posixName(common::kSharedObjectDataChannel, id) +
                                              common::sharedLockSuffix()
                                        : posixName(common::kSharedObjectDataReady, id);
        sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, c.count);
        ASSERT_NE(semaphore, SEM_FAILED) << name;
        // As old as a name left by an earlier session (a young one is within
        // its creation window and is never taken).
        timespec times[2]{};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, ("/dev/shm/sem." + name.substr(1)).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        Recorder recorder;
        session->registerGazeSampleListener(&recorder);
        // A semaphore of ours under this process's id whose owner holds no
        // lock on it was left by an earlier session: its name goes before the connect,
        // which makes its own; nothing waits on the old one.
        EXPECT_EQ(connectTo(server.address(), server.port(), c.what), SVApi::ConnectSuccess);
        EXPECT_TRUE(eventually([&] {
            server.sendGazeSample(makeGazeSample(77));
            return recorder.saw(77);
        }));
        disconnectBounded(c.what);
        session->registerGazeSampleListener(nullptr);
        EXPECT_FALSE(semaphoreExists(name)) << "the stale semaphore's name is gone";
        ::sem_close(semaphore);
        ::sem_unlink(name.c_str());
        expectRecovery(c.what);
    }
}

}  // namespace
}  // namespace svtest
