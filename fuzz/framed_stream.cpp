// The command connection's received byte stream, as the reader thread sees
// it: chunks of any size, first the handshake packets, then frames.
//
// Input: one mode byte (even: start at the handshake as the connecting side,
// odd: start with the handshake done), then records of one length byte and
// that many stream bytes, each record one received chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "transport/FramedConnection.h"

namespace {

enum class Stage { AwaitHello, AwaitConfirm, Established, Closed };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Stage stage = (data[0] & 1) != 0 ? Stage::Established : Stage::AwaitHello;
    std::deque<std::uint8_t> buffer;
    std::size_t checked = 0;
    std::size_t position = 1;
    while (position < size && stage != Stage::Closed) {
        const std::size_t length = data[position++];
        const std::size_t take = length < size - position ? length : size - position;
        buffer.insert(buffer.end(), data + position, data + position + take);
        position += take;

        if (stage == Stage::AwaitHello || stage == Stage::AwaitConfirm) {
            const std::size_t before = buffer.size();
            const auto result = common::parseHandshake(buffer);
            if (result) {
                if (!result->valid) {
                    if (!result->values.empty()) {
                        std::abort();
                    }
                    stage = Stage::Closed;
                    break;
                }
                if (result->values.size() != 1 || result->values[0] != 0 || before - buffer.size() != 12) {
                    std::abort();  // only the 12-byte packet with one value 0 is valid
                }
                stage = stage == Stage::AwaitHello ? Stage::AwaitConfirm : Stage::Established;
            } else if (buffer.size() != before) {
                std::abort();  // an incomplete packet consumes nothing
            }
        }
        if (stage != Stage::Established) {
            continue;
        }
        if (common::bufferedFrameBroken(buffer, &checked)) {
            stage = Stage::Closed;
        }
        // The pump takes whatever is whole, as receive would.
        for (;;) {
            const std::size_t before = buffer.size();
            const auto frame = common::extractFrame(buffer);
            if (!frame) {
                if (buffer.size() != before) {
                    std::abort();
                }
                break;
            }
            const std::size_t consumed = before - buffer.size();
            if (frame->size() > common::kMaxFrameLength ||
                (consumed != frame->size() + 1 && consumed != frame->size() + 5)) {
                std::abort();
            }
            checked = checked > consumed ? checked - consumed : 0;
        }
    }
    return 0;
}
