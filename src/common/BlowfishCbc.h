// Blowfish (16 rounds, the standard key schedule) with the CBC chaining of the
// log-line cipher.
//
// Block convention: an 8-byte block is two 32-bit halves, left = bytes 0-3 and
// right = bytes 4-7, each read and written as a LITTLE-endian word. That is
// part of the enciphered log format and differs from the big-endian reading of
// most Blowfish implementations (the same key and bytes give other ciphertext
// there). Key bytes are read big-endian, as usual.
//
// A key has 1 to 72 bytes; any other length breaks the caller's rule (fatal
// path). Lengths that must be multiples of 8 are the caller's rule as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace common {

using CipherKey = std::vector<std::uint8_t>;

class BlowfishCbc {
public:
    static constexpr std::size_t kBlockSize = 8;
    static constexpr std::size_t kMaxKeyLength = 72;

    explicit BlowfishCbc(CipherKey key);

    // Starts over from the initial constants and schedules `key`.
    void setKey(const CipherKey& key);

    void encryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept;
    void decryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept;

    // A fresh random vector (8 bytes) followed by the CBC ciphertext of the n
    // bytes, the last block zero-padded: 8 + 8 * ceil(n / 8) bytes.
    std::vector<std::uint8_t> encrypt(const std::uint8_t* data, std::size_t n);

    // In place: vector and ciphertext in, clear blocks out (8 bytes shorter;
    // empty stays empty). The length must be a multiple of 8.
    void decrypt(std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> decryptCopy(const std::uint8_t* data, std::size_t n);

    // Streamed CBC: the first call writes the version byte 0x01 and a random
    // vector, every call then one enciphered block.
    void writeBlock(std::ostream& out, std::uint32_t left, std::uint32_t right);

private:
    std::uint32_t f(std::uint32_t x) const noexcept;

    std::uint32_t p_[18];
    std::uint32_t s_[4][256];
    std::uint32_t cbcRegister_[2] = {0, 0};
    bool ivPending_ = true;
};

// Little-endian words of the block convention.
inline std::uint32_t loadLittleEndian32(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline void storeLittleEndian32(std::uint8_t* bytes, std::uint32_t word) noexcept {
    bytes[0] = static_cast<std::uint8_t>(word);
    bytes[1] = static_cast<std::uint8_t>(word >> 8);
    bytes[2] = static_cast<std::uint8_t>(word >> 16);
    bytes[3] = static_cast<std::uint8_t>(word >> 24);
}

}  // namespace common
