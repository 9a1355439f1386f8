// Servers that break the command connection's own formats: the handshake
// packets and the frame prefix. Each connect fails (or the connection counts
// as lost) within its bound, and the same session then works with a
// well-behaved server.
#include <vector>

#include "MisbehavingFixture.h"

namespace svtest {
namespace {

struct HandshakeCase {
    const char* what;
    Bytes hello;    // the server's first packet
    Bytes confirm;  // sent after the client's hello; empty: nothing more
    bool waitsForTimeOut;  // the client can only give up after 0.5 s
};

std::vector<HandshakeCase> handshakeCases() {
    const Bytes good = handshakePacket();
    return {
        {"wrong first magic byte", handshakePacket('X', 'V'), {}, false},
        {"wrong second magic byte", handshakePacket('S', 'W'), {}, false},
        {"version 27", handshakePacket('S', 'V', 27), {}, false},
        {"version INT32_MAX", handshakePacket('S', 'V', 0x7FFFFFFF), {}, false},
        {"valueBytes 2147483646 announced", handshakePacket('S', 'V', 12, 0x7FFFFFFE, {}), {}, false},
        {"valueBytes negative", handshakePacket('S', 'V', 12, -2, {}), {}, false},
        {"valueBytes INT32_MIN", handshakePacket('S', 'V', 12, static_cast<std::int32_t>(0x80000000u), {}), {}, false},
        {"valueBytes odd", handshakePacket('S', 'V', 12, 3, {0, 0, 0}), {}, false},
        {"two values", handshakePacket('S', 'V', 12, 4, {0, 0, 0, 0}), {}, false},
        {"no value", handshakePacket('S', 'V', 12, 0, {}), {}, false},
        {"value 1", handshakePacket('S', 'V', 12, 2, {1, 0}), {}, false},
        {"confirmation with version 27", good, handshakePacket('S', 'V', 27), false},
        {"confirmation with wrong magic", good, handshakePacket('s', 'v'), false},
        {"hello cut after 7 bytes", Bytes(good.begin(), good.begin() + 7), {}, true},
        {"header announcing 64 value bytes that never come", handshakePacket('S', 'V', 12, 64, {}), {}, true},
        {"no confirmation", good, {}, true},
        {"nothing at all", {}, {}, true},
    };
}

TEST_P(Misbehaving, BrokenHandshakesFailTheConnect) {
    for (const HandshakeCase& c : handshakeCases()) {
        SCOPED_TRACE(c.what);
        RawServer server(address(), [&](RawPeer& peer) {
            if (!c.hello.empty()) {
                peer.send(c.hello);
            }
            if (!c.confirm.empty() && peer.read(12)) {
                peer.send(c.confirm);
            }
            peer.holdUntilClientCloses(seconds(5));
        });
        ASSERT_TRUE(server.listening());
        const auto start = Clock::now();
        EXPECT_EQ(connectTo(server, c.what), SVApi::ConnectFailure);
        const auto took = Clock::now() - start;
        if (!c.waitsForTimeOut) {
            EXPECT_LT(took, milliseconds(450)) << "refused at once, not after the time-out";
        }
        EXPECT_FALSE(session->isConnected());
        expectRecovery(c.what);
    }
}

// What the server sends after it has read the connect request.
struct FrameCase {
    const char* what;
    Bytes bytes;
    std::size_t trailing;  // bytes of filler sent after them
};

std::vector<FrameCase> frameCases() {
    return {
        {"length field 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4096},
        {"100 MB announced and 8 MB sent", framePrefix(100000000), 8u << 20},
        {"4 GB - 2 announced", framePrefix(0xFFFFFFFEull), 1u << 20},
        {"1 MB + 1 announced", framePrefix((1u << 20) + 1), 64},
        {"an empty frame", {0x00}, 0},
        {"a one-byte frame", {0x01, 11}, 0},
        {"a long prefix for a short frame holding no message", {0xFF, 3, 0, 0, 0, 1, 2, 3}, 0},
        {"a frame whose reply code is cut", {0x02, 11, 0}, 0},
    };
}

TEST_P(Misbehaving, BrokenFramesAsTheConnectReplyFailTheConnect) {
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.what);
        RawServer server(address(), [&](RawPeer& peer) {
            if (!peer.handshake() || !peer.readRequest()) {
                return;
            }
            peer.send(c.bytes);
            const Bytes filler(64 * 1024, 0x5A);
            for (std::size_t sent = 0; sent < c.trailing; sent += filler.size()) {
                if (!peer.send(filler)) {
                    break;
                }
            }
            peer.holdUntilClientCloses(seconds(5));
        });
        ASSERT_TRUE(server.listening());
        resetPeakRss();
        const long before = statusKb("VmRSS");
        EXPECT_EQ(connectTo(server, c.what), SVApi::ConnectFailure);
        EXPECT_FALSE(session->isConnected());
        // Announced lengths are bounded before memory is reserved: neither the
        // 100 MB announcement nor the bytes behind it are buffered.
        const long peak = statusKb("VmHWM");
        if (before > 0 && peak > 0) {
            EXPECT_LT(peak - before, 6 * 1024) << "kB above the resident size before the connect";
        }
        expectRecovery(c.what);
    }
}

TEST_P(Misbehaving, BrokenFrameLengthsOnAnEstablishedConnectionLoseIt) {
    for (const FrameCase& c : frameCases()) {
        if (c.trailing == 0) {
            continue;  // short frames are malformed messages; see ServerMessagesTest
        }
        SCOPED_TRACE(c.what);
        std::atomic<bool> sent{false};
        std::atomic<bool> connected{false};
        RawServer server(address(), [&](RawPeer& peer) {
            if (!peer.acceptSession()) {
                return;
            }
            // Bytes that end the connection before the client took the reply
            // would fail the connect instead.
            eventually([&] { return connected.load(); });
            // A notification first, so the connection is seen working.
            peer.sendMessage(common::ServerMessage(common::ServerMessageCode::DeviceEvent));
            peer.send(c.bytes);
            const Bytes filler(64 * 1024, 0x5A);
            for (std::size_t n = 0; n < c.trailing; n += filler.size()) {
                if (!peer.send(filler)) {
                    break;
                }
            }
            sent = true;
            peer.holdUntilClientCloses(seconds(5));
        });
        ASSERT_TRUE(server.listening());
        resetPeakRss();
        const long before = statusKb("VmRSS");
        ASSERT_EQ(connectTo(server, c.what), SVApi::ConnectSuccess);
        connected = true;
        expectConnectionLost(c.what);
        EXPECT_TRUE(eventually([&] { return sent.load(); }));
        const long peak = statusKb("VmHWM");
        if (before > 0 && peak > 0) {
            EXPECT_LT(peak - before, 6 * 1024) << "kB above the resident size before the connect";
        }
        expectRecovery(c.what);
    }
}

// The frame format allows a frame cut across any number of reads: a reply
// sent one byte at a time still connects.
TEST_P(Misbehaving, AReplySentByteByByteConnects) {
    RawServer server(address(), [&](RawPeer& peer) {
        const Bytes hello = handshakePacket();
        for (std::uint8_t byte : hello) {
            peer.send({byte});
            std::this_thread::sleep_for(milliseconds(1));
        }
        if (!peer.read(12)) {
            return;
        }
        peer.send(hello);
        if (!peer.readRequest()) {
            return;
        }
        for (std::uint8_t byte : frame(encoded(RawPeer::fullConnectReply()))) {
            peer.send({byte});
            std::this_thread::sleep_for(milliseconds(1));
        }
        peer.holdUntilClientCloses(seconds(10));
    });
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(connectTo(server, "byte by byte"), SVApi::ConnectSuccess);
    SVApi::ScreenConfig screen{};
    session->getActiveScreen(screen);
    EXPECT_EQ(screen.pixelWidth, 1920);
    disconnectBounded("byte by byte");
    expectRecovery("byte by byte");
}

// The one instantiation of the Misbehaving tests of every file of this suite.
INSTANTIATE_TEST_SUITE_P(BothPaths, Misbehaving, ::testing::Values(kLocal, kRemote), pathOf);

}  // namespace
}  // namespace svtest
