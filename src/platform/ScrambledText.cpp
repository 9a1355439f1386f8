#include "platform/ScrambledText.h"

namespace platform {

char* descrambleText(char* buffer, std::size_t n) noexcept {
    unsigned offset = kScrambleOffset;
    // Hide the offset from the optimiser, so no caller's text is folded back
    // into readable bytes at compile time.
    asm volatile("" : "+r"(offset));
    for (std::size_t i = 0; i < n; ++i) {
        buffer[i] = static_cast<char>(static_cast<unsigned char>(buffer[i]) ^ ((i + offset) & 0xFFu));
    }
    buffer[n] = '\0';
    return buffer;
}

}  // namespace platform
