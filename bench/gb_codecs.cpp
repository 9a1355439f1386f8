// Encode and decode costs of the wire messages: a gaze sample and an eye
// image (each with a plain memcpy of the same size as the yardstick), the
// connect and requestTracking requests, a connect-accepted reply (code 11)
// and the plain reply a request gets (code 0). Time per iteration is the
// time per message; the eye-image runs also report bytes per second. The
// eye-image slot reads (a session's shared memory, as its poll thread reads
// it) stand beside a copy out of a view of the same slot.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Version.h"
#include "protocol/DataMessages.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"

namespace {

// Shared input of the three gaze benchmarks, so encode, decode and plain copy all work on the same
// message. Two optional parts are left empty with nullopt; filling them or changing other fields
// changes what all three runs measure.
common::GazeSampleRecord gazeRecord() {
    return common::GazeSampleRecord(123456789, 7, common::GazePair{1, 2}, common::GazePair{3, 4},
                                    std::nullopt, common::GazeTriple{7, 8, 9}, 10,
                                    common::GazePair{11, 12}, std::nullopt, 16);
}

// Builds a reply with both deviceConfig and screenConfig set. The encode and decode runs for code
// 11 both use it, so their times refer to the same content.
common::ServerMessage connectAccepted() {
    common::ServerMessage m(common::ServerMessageCode::ConnectAccepted);
    common::DeviceConfigPart device;
    device.value = 42;
    device.firstText = "eye tracker model name";
    device.secondText = "firmware 1.2.3";
    device.flag = true;
    device.values16 = {60, 120, 250, 0, 0};
    device.values8 = {1, 2, 0, 0, 0};
    m.deviceConfig = device;
    common::ScreenConfigPart screen;
    // Copies exactly the eight characters and no terminating zero, so screenId must hold at least
    // 8 bytes.
    std::memcpy(screen.screenId.data(), "DISPLAY1", 8);
    screen.width = 1920;
    screen.height = 1080;
    screen.widthMm = 531;
    screen.heightMm = 299;
    m.screenConfig = screen;
    return m;
}

void BM_GazeSampleEncode(benchmark::State& state) {
    const common::GazeSampleRecord record = gazeRecord();
    for (auto _ : state) {
        // The result is created and destroyed inside the loop, so whatever its storage costs is
        // part of the measured time.
        auto bytes = common::encodeGazeSample(record);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_GazeSampleEncode);

void BM_GazeSampleDecode(benchmark::State& state) {
    // Encoded once before the loop, which keeps encoding out of the decode time.
    const auto bytes = common::encodeGazeSample(gazeRecord());
    for (auto _ : state) {
        auto record = common::decodeGazeSample(bytes.data(), bytes.data() + bytes.size());
        // The conversion to SVGazeSample is timed together with the decoding. The result is
        // dereferenced without a test, so this run relies on decodeGazeSample accepting what
        // encodeGazeSample produced.
        svapi::SVGazeSample sample = common::toSVGazeSample(*record);
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_GazeSampleDecode);

// The yardstick: copying the 147 bytes of a gaze-sample message.
void BM_GazeSampleMemcpy(benchmark::State& state) {
    const auto bytes = common::encodeGazeSample(gazeRecord());
    // Takes the larger of the struct size and 147: a 120-byte struct would give 147 bytes, a
    // 200-byte one 200. The copy below writes bytes.size() bytes, so a longer message needs a
    // larger bound here.
    std::uint8_t out[sizeof(svapi::SVGazeSample) > 147 ? sizeof(svapi::SVGazeSample) : 147];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(out, bytes.data(), bytes.size());
        // Exposes the buffer's address to the optimizer; ClobberMemory then counts as a possible
        // read of it, so the copy cannot be dropped as unused.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GazeSampleMemcpy);

void BM_EyeImageEncode(benchmark::State& state) {
    auto image = std::make_unique<svapi::SVEyeImage>();
    // Writes the whole pixel array before timing starts, so the first touch of that memory is not
    // measured.
    std::memset(image->data, 0x5A, sizeof image->data);
    for (auto _ : state) {
        auto bytes = common::encodeEyeImage(1, *image);
        benchmark::DoNotOptimize(bytes.data());
    }
    // Counts pixel bytes only, without the message header: 1,000 iterations report 81,000,000
    // bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageEncode);

void BM_EyeImageDecode(benchmark::State& state) {
    auto image = std::make_unique<svapi::SVEyeImage>();
    std::memset(image->data, 0x5A, sizeof image->data);
    const auto bytes = common::encodeEyeImage(1, *image);
    // One output image is reused by all iterations, so its allocation stays outside the measured
    // time.
    auto out = std::make_unique<svapi::SVEyeImage>();
    for (auto _ : state) {
        auto stamp = common::decodeEyeImage(bytes, *out);
        benchmark::DoNotOptimize(stamp);
        // The pixels go into *out, not into stamp, so keeping stamp alone would not cover those
        // writes.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageDecode);

// The yardstick: copying the same 81,000 bytes between the same kind of buffers.
void BM_EyeImageMemcpy(benchmark::State& state) {
    std::vector<std::uint8_t> from(common::eyeImageMessageSize, 0x5A);
    auto out = std::make_unique<svapi::SVEyeImage>();
    for (auto _ : state) {
        // Starts past the header, so the source offset matches a real message. The header bytes
        // are just fill and are never parsed here.
        std::memcpy(out->data, from.data() + common::dataMessageHeaderSize, common::eyeImageSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageMemcpy);

// One 81,009-byte eye-image message in a session's shared-memory slot, read
// as the poll thread reads it and against the yardstick of reading through a
// view. The slot holds the message written once; every iteration reads it
// whole into the image the application gets.
class EyeImageSlot {
public:
    static constexpr std::size_t kHead = 256;  // as the poll thread's head

    EyeImageSlot()
        : channel_(common::SharedMemoryChannel::create(
              "bench.slot." + std::to_string(::getpid()), static_cast<int>(common::eyeImageMessageSize))) {
        auto image = std::make_unique<svapi::SVEyeImage>();
        std::memset(image->data, 0x5A, sizeof image->data);
        if (!channel_.isValid() || !channel_.write(common::encodeEyeImage(1, *image)) ||
            !view_.open("bench.slot." + std::to_string(::getpid()),
                        static_cast<int>(common::eyeImageMessageSize) + common::kSharedMemoryLengthFieldSize)) {
            std::abort();  // the benchmark's own set-up
        }
    }
    common::SharedMemoryChannel& channel() { return channel_; }
    const std::uint8_t* view() const { return view_.view(); }

private:
    common::SharedMemoryChannel channel_;
    common::SharedMemoryMapping view_;
};

// Today's read: the head in one call, the rest of the image in a second one,
// straight into the image; the decoder then copies only the image bytes that
// came with the head.
void BM_EyeImageSlotRead(benchmark::State& state) {
    EyeImageSlot slot;
    std::array<std::uint8_t, EyeImageSlot::kHead> head{};
    auto out = std::make_unique<svapi::SVEyeImage>();
    constexpr std::size_t inHead = EyeImageSlot::kHead - common::dataMessageHeaderSize;
    for (auto _ : state) {
        const auto length = slot.channel().readInto(10000, head.data(), head.size(), out->data + inHead,
                                                    common::eyeImageSize - inHead);
        auto stamp = common::decodeEyeImageHead(head.data(), head.data() + head.size(), length.value_or(0),
                                                out->data, static_cast<int>(sizeof out->data));
        benchmark::DoNotOptimize(stamp);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageSlotRead);

// The read before: the whole message through the descriptor into a buffer,
// then the decoder's copy of the image out of it.
void BM_EyeImageSlotReadThenCopy(benchmark::State& state) {
    EyeImageSlot slot;
    std::vector<std::uint8_t> message(common::eyeImageMessageSize);
    auto out = std::make_unique<svapi::SVEyeImage>();
    for (auto _ : state) {
        const auto length = slot.channel().readInto(10000, message.data(), message.size());
        auto stamp = common::decodeEyeImage(message.data(), message.data() + length.value_or(0), out->data,
                                            static_cast<int>(sizeof out->data));
        benchmark::DoNotOptimize(stamp);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageSlotReadThenCopy);

// The yardstick of the reads: a copy of the message out of a view of the slot
// (which a shrunk object would turn into SIGBUS), then the decoder's copy.
void BM_EyeImageViewCopy(benchmark::State& state) {
    EyeImageSlot slot;
    std::vector<std::uint8_t> message(common::eyeImageMessageSize);
    auto out = std::make_unique<svapi::SVEyeImage>();
    for (auto _ : state) {
        std::memcpy(message.data(), slot.view() + common::kSharedMemoryLengthFieldSize, message.size());
        auto stamp = common::decodeEyeImage(message.data(), message.data() + message.size(), out->data,
                                            static_cast<int>(sizeof out->data));
        benchmark::DoNotOptimize(stamp);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(common::eyeImageSize));
}
BENCHMARK(BM_EyeImageViewCopy);

void BM_ConnectRequestEncode(benchmark::State& state) {
    // Built once outside the loop, so only encodeRequest is timed.
    const auto request = common::makeConnectRequestSharedMem(16777321, "SVApi C++ Client");
    for (auto _ : state) {
        auto bytes = common::encodeRequest(request);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_ConnectRequestEncode);

void BM_TrackingRequestEncode(benchmark::State& state) {
    const auto request = common::makeRequest(common::RequestKind::RequestTracking, 0);
    for (auto _ : state) {
        auto bytes = common::encodeRequest(request);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_TrackingRequestEncode);

void BM_ConnectRequestDecode(benchmark::State& state) {
    const auto bytes =
        common::encodeRequest(common::makeConnectRequestSharedMem(16777321, "SVApi C++ Client"));
    for (auto _ : state) {
        // The protocolVersion() call sits inside the loop and is timed along with the decoding.
        auto request = common::decodeRequest(bytes, common::protocolVersion());
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_ConnectRequestDecode);

void BM_ConnectAcceptedEncode(benchmark::State& state) {
    const common::ServerMessage message = connectAccepted();
    for (auto _ : state) {
        auto bytes = common::encodeServerMessage(message, common::protocolVersion());
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_ConnectAcceptedEncode);

void BM_ConnectAcceptedDecode(benchmark::State& state) {
    // Encoding and decoding are given the same protocol version, so the bytes are read under the
    // version they were written for.
    const auto bytes = common::encodeServerMessage(connectAccepted(), common::protocolVersion());
    for (auto _ : state) {
        auto message = common::decodeServerMessage(bytes, common::protocolVersion());
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_ConnectAcceptedDecode);

// The reply every plain request gets: code 0 and nothing else.
void BM_PlainReplyDecode(benchmark::State& state) {
    // Neither deviceConfig nor screenConfig is set, so comparing this run with
    // BM_ConnectAcceptedDecode shows what decoding those parts adds.
    const auto bytes = common::encodeServerMessage(
        common::ServerMessage(static_cast<common::ServerMessageCode>(0)), common::protocolVersion());
    for (auto _ : state) {
        auto message = common::decodeServerMessage(bytes, common::protocolVersion());
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_PlainReplyDecode);

}  // namespace

// Expands to main, which must be at global scope and therefore stands outside the unnamed
// namespace. The BENCHMARK lines have registered their functions during static initialization,
// before main runs them.
BENCHMARK_MAIN();
