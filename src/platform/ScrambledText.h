// Literal texts of the libraries are never stored readable in the image. Each
// text is scrambled at compile time (byte i XOR ((i + K) mod 256)) and turned
// back into a NUL-terminated text in a stack buffer right before use:
//
//     std::string name = SV_TEXT("some text").str();
//     fail(SV_TEXT("message").c_str());
//
// The plain literal only exists inside a constant expression; the image holds
// the scrambled bytes, and descrambleText is opaque to the optimiser, so the
// compiler cannot fold the plain text back in.
//
// The scheme lives at the bottom of the layers because the platform layer's
// own texts (X atom names) are scrambled too; the layers above reach it
// through common/ScrambledText.h.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

// The offset K shared by every text of both libraries.
inline constexpr unsigned kScrambleOffset = 0x5C;

template <std::size_t N>
struct ScrambledLiteral {
    static_assert(N >= 1, "a scrambled literal has at least one character");
    unsigned char bytes[N];
};

template <std::size_t N>
constexpr ScrambledLiteral<N> scrambleLiteral(const char (&text)[N + 1]) {
    ScrambledLiteral<N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out.bytes[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^
                                                  ((i + kScrambleOffset) & 0xFFu));
    }
    return out;
}

// Unscrambles the first n bytes of buffer in place, writes the NUL at n and
// returns buffer. Applying it twice gives the stored bytes back.
char* descrambleText(char* buffer, std::size_t n) noexcept;

template <std::size_t N>
char* descrambleText(char* buffer) noexcept {
    return descrambleText(buffer, N);
}

// A text unscrambled into a buffer of its own (on the stack of the user).
template <std::size_t N>
class StackText {
public:
    explicit StackText(const ScrambledLiteral<N>& scrambled) noexcept {
        std::memcpy(buffer_, scrambled.bytes, N);
        descrambleText<N>(buffer_);
    }
    const char* c_str() const noexcept { return buffer_; }
    std::string str() const { return std::string(buffer_, N); }
    operator const char*() const noexcept { return buffer_; }
    static constexpr std::size_t size() noexcept { return N; }

private:
    char buffer_[N + 1];
};

}  // namespace platform

#define SV_TEXT(literal)                                                                   \
    ([]() noexcept {                                                                       \
        static constexpr auto svScrambled = ::platform::scrambleLiteral<sizeof(literal) - 1>(literal); \
        return ::platform::StackText<sizeof(literal) - 1>(svScrambled);                    \
    }())
