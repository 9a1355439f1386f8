// The shared-memory slot as the local server leaves it and the poll thread
// reads it: any length field, any bytes. The read copies only a length within
// the slot, exactly that many bytes, and the message then goes by its type
// byte to the gaze-sample or eye-image decoder, as the dispatcher does.
//
// Input: the 4 bytes of the length field (little-endian, as written into the
// slot), then the bytes written at the start of the message area (at most
// the capacity; the rest of the area keeps what earlier inputs left).
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/DataMessages.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"

namespace {

constexpr int kCapacity = 81009;

struct Slot {
    Slot()
        : name("fuzz.slot." + std::to_string(::getpid())),
          channel(common::SharedMemoryChannel::create(name, kCapacity)) {
        if (!channel.isValid() || !other.open(name, kCapacity + common::kSharedMemoryLengthFieldSize)) {
            std::abort();  // the fuzzer's own set-up, not an input
        }
        // Both sides hold the objects now: their names can go at once, so
        // that a run ended by a crash leaves none behind.
        ::shm_unlink(("/Local." + name).c_str());
        ::sem_unlink(("/Local." + name + "Lock").c_str());
    }
    std::string name;
    common::SharedMemoryChannel channel;
    common::SharedMemoryMapping other;  // the server's view of the same region
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    Slot& s = slot();
    std::uint8_t* region = s.other.view();
    std::memcpy(region, data, 4);
    const std::size_t body = std::min<std::size_t>(size - 4, kCapacity);
    std::memcpy(region + 4, data + 4, body);
    std::int32_t length = 0;
    std::memcpy(&length, data, 4);

    const auto message = s.channel.read(10000);
    if (!message) {
        if (length >= 0 && length <= kCapacity) {
            std::abort();  // a length within the slot is always read
        }
        return 0;
    }
    if (static_cast<std::int64_t>(message->size()) != length) {
        std::abort();
    }
    if (message->empty()) {
        return 0;
    }
    if (std::memcmp(message->data(), region + 4, message->size()) != 0) {
        std::abort();
    }
    switch ((*message)[0]) {
        case common::gazeSampleType:
            if (const auto record = common::decodeGazeSample(*message)) {
                (void)common::toSVGazeSample(*record);
            }
            break;
        case common::eyeImageType: {
            auto image = std::make_unique<svapi::SVEyeImage>();
            (void)common::decodeEyeImage(*message, *image);
            break;
        }
        default:
            break;  // dropped, as the dispatcher drops it
    }
    return 0;
}
