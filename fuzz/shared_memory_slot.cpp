// The shared-memory slot as the local server (or any process that can open
// it) leaves it and the poll thread reads it: any length field, any bytes,
// and a region cut short to just the bytes given. The read copies only a
// length within the slot and within what is left of the region, exactly that
// many bytes, as the dispatcher reads them: the first ones into a head kept
// from one input to the next, the rest straight into an eye image kept the
// same way. The message then goes by its type byte to the gaze-sample or
// eye-image decoder, as the dispatcher does. A region cut short must never
// raise a signal.
//
// Input: the 4 bytes of the length field (little-endian, as written into the
// slot), then the bytes of the message area (at most the capacity). The
// region is cut to exactly the input's size (at most the full region), so
// every length that reaches past the input reaches past the region's end.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/DataMessages.h"
#include "transport/SharedMemoryChannel.h"

namespace {

constexpr int kCapacity = 81009;
constexpr std::size_t kRegion = kCapacity + 4;
constexpr std::size_t kHead = 256;
constexpr std::size_t kImageBytesInHead = kHead - common::dataMessageHeaderSize;

struct Slot {
    Slot()
        : name("fuzz.slot." + std::to_string(::getpid())),
          channel(common::SharedMemoryChannel::create(name, kCapacity)),
          image(std::make_unique<svapi::SVEyeImage>()) {
        // The other side's descriptor of the same region.
        region = ::shm_open(("/Local." + name).c_str(), O_RDWR, 0);
        if (!channel.isValid() || region < 0) {
            std::abort();  // the fuzzer's own set-up, not an input
        }
        // Both sides hold the objects now: their names can go at once, so
        // that a run ended by a crash leaves none behind.
        ::shm_unlink(("/Local." + name).c_str());
        ::sem_unlink(("/Local." + name + "Lock").c_str());
    }
    std::string name;
    common::SharedMemoryChannel channel;
    int region = -1;
    // As the dispatcher keeps them: the head, and the image whose storage
    // takes whatever follows it.
    std::array<std::uint8_t, kHead> head{};
    std::unique_ptr<svapi::SVEyeImage> image;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Slot& s = slot();
    const std::size_t kept = std::min(size, kRegion);
    if (::ftruncate(s.region, static_cast<off_t>(kept)) != 0 ||
        ::pwrite(s.region, data, kept, 0) != static_cast<ssize_t>(kept)) {
        std::abort();
    }
    const auto length = s.channel.readInto(10000, s.head.data(), s.head.size(),
                                           s.image->data + kImageBytesInHead,
                                           common::eyeImageSize - kImageBytesInHead);
    if (kept < 4) {
        if (length) {
            std::abort();  // the length field itself is cut
        }
        return 0;
    }
    std::int32_t announced = 0;
    std::memcpy(&announced, data, 4);
    const bool within = announced >= 0 && static_cast<std::size_t>(announced) <= kept - 4;
    if (length.has_value() != within) {
        std::abort();  // a length within what is left is read, no other
    }
    if (!length) {
        return 0;
    }
    const std::size_t inHead = std::min(*length, kHead);
    if (*length != static_cast<std::size_t>(announced) ||
        std::memcmp(s.head.data(), data + 4, inHead) != 0 ||
        std::memcmp(s.image->data + kImageBytesInHead, data + 4 + inHead, *length - inHead) != 0) {
        std::abort();
    }
    if (*length == 0) {
        return 0;
    }
    const std::uint8_t* first = s.head.data();
    const std::uint8_t* last = first + inHead;
    switch (*first) {
        case common::gazeSampleType:
            if (*length > kHead) {
                break;  // longer than any gaze sample
            }
            if (const auto record = common::decodeGazeSample(first, last)) {
                (void)common::toSVGazeSample(*record);
            }
            break;
        case common::eyeImageType: {
            const auto stamp = common::decodeEyeImageHead(first, last, *length, s.image->data,
                                                          static_cast<int>(sizeof s.image->data));
            if (stamp.has_value() != (*length == common::eyeImageMessageSize) ||
                (stamp && std::memcmp(s.image->data, data + 4 + common::dataMessageHeaderSize,
                                      common::eyeImageSize) != 0)) {
                std::abort();  // a whole image is decoded exactly, nothing else is
            }
            break;
        }
        default:
            break;  // dropped, as the dispatcher drops it
    }
    return 0;
}
