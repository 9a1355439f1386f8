/*
 * Enciphers and deciphers 8-byte blocks with a key schedule held in p_ and s_, which setKey must
 * fill before any block is processed. encrypt and decrypt handle whole buffers that begin with
 * their random vector, while writeBlock produces a stream block by block and keeps its chain in
 * cbcRegister_ between calls. decrypt also stores into that register; encrypt chains through local
 * variables and leaves it alone.
 */
#include "common/BlowfishCbc.h"

#include <cstring>
#include <random>

#include "common/Assert.h"
#include "common/BlowfishConstants.h"
#include "common/Globals.h"
#include "common/TextUtils.h"

namespace common {

namespace {

// The platform's non-deterministic random source.
std::uint32_t randomWord() {
    // One source per thread, so concurrent callers share no generator object.
    thread_local std::random_device source;
    return static_cast<std::uint32_t>(source());
}

void writeWord(std::ostream& out, std::uint32_t word) {
    std::uint8_t bytes[4];
    storeLittleEndian32(bytes, word);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

BlowfishCbc::BlowfishCbc(CipherKey key) { setKey(key); }

void BlowfishCbc::setKey(const CipherKey& key) {
    if (key.empty() || key.size() > kMaxKeyLength) {
        Assert::fail("", 0, SV_TEXT_N(37, "Blowfish key must have 1 to 72 bytes.").c_str());
    }
    std::memcpy(p_, blowfishInitialPArray, sizeof p_);
    for (std::size_t box = 0; box < 4; ++box) {
        for (std::size_t i = 0; i < 256; ++i) {
            // The table holds bytes, four per word: box 1, entry 2 starts at byte 4 * (256 + 2) =
            // 1032.
            s_[box][i] = loadLittleEndian32(&blowfishSBoxTable[4 * (256 * box + i)]);
        }
    }
    // The key repeated to 72 bytes, read as big-endian words.
    std::size_t k = 0;
    // A short key wraps around: with 5 bytes k0 to k4, the first word is k0 k1 k2 k3 and the
    // second k4 k0 k1 k2.
    for (std::uint32_t& word : p_) {
        std::uint32_t keyWord = 0;
        for (int b = 0; b < 4; ++b) {
            keyWord = (keyWord << 8) | key[k];
            k = (k + 1) % key.size();
        }
        word ^= keyWord;
    }
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    // Each encryption already uses the entries replaced before it, and left and right carry over
    // from p_ into the S-boxes. The order of these two loops therefore decides the resulting
    // schedule.
    for (std::size_t i = 0; i < 18; i += 2) {
        encryptBlock(left, right);
        p_[i] = left;
        p_[i + 1] = right;
    }
    for (auto& box : s_) {
        for (std::size_t i = 0; i < 256; i += 2) {
            encryptBlock(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

std::uint32_t BlowfishCbc::f(std::uint32_t x) const noexcept {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void BlowfishCbc::encryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept {
    std::uint32_t l = left;
    std::uint32_t r = right;
    // Two rounds per pass, with l and r trading roles instead of being swapped. The crossed
    // assignment at the end gives the standard output order.
    for (std::size_t i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i + 1];
        l ^= f(r);
    }
    l ^= p_[16];
    r ^= p_[17];
    left = r;
    right = l;
}

void BlowfishCbc::decryptBlock(std::uint32_t& left, std::uint32_t& right) const noexcept {
    std::uint32_t l = left;
    std::uint32_t r = right;
    // The same rounds with p_ taken from 17 down to 0; f needs no inverse because its result is
    // only XORed in.
    for (std::size_t i = 17; i > 1; i -= 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i - 1];
        l ^= f(r);
    }
    l ^= p_[1];
    r ^= p_[0];
    left = r;
    right = l;
}

std::vector<std::uint8_t> BlowfishCbc::encrypt(const std::uint8_t* data, std::size_t n) {
    std::uint32_t left = randomWord();
    std::uint32_t right = randomWord();
    // For n = 10 this is 8 + 17 / 8 * 8 = 24 bytes. For n = 0 only the vector is returned, and a
    // multiple of 8 gets no extra block. The length n is not stored, so a reader cannot tell
    // padding from trailing zero bytes.
    std::vector<std::uint8_t> out(kBlockSize + (n + kBlockSize - 1) / kBlockSize * kBlockSize);
    storeLittleEndian32(&out[0], left);
    storeLittleEndian32(&out[4], right);
    std::size_t at = kBlockSize;
    for (std::size_t offset = 0; offset < n; offset += kBlockSize) {
        std::uint8_t block[kBlockSize] = {};
        std::memcpy(block, data + offset, n - offset < kBlockSize ? n - offset : kBlockSize);
        // left and right hold the previous ciphertext block here, at first the random vector, so
        // they serve as the chain.
        left ^= loadLittleEndian32(block);
        right ^= loadLittleEndian32(block + 4);
        encryptBlock(left, right);
        storeLittleEndian32(&out[at], left);
        storeLittleEndian32(&out[at + 4], right);
        at += kBlockSize;
    }
    if (at != out.size() || out.size() % kBlockSize != 0) {
        Assert::fail("", 0, SV_TEXT_N(38, "CBC output is not whole 8-byte blocks.").c_str());
    }
    return out;
}

void BlowfishCbc::decrypt(std::vector<std::uint8_t>& bytes) {
    if (bytes.size() % kBlockSize != 0) {
        Assert::fail("", 0, SV_TEXT_N(31, "CBC input is not 8-byte blocks.").c_str());
    }
    if (bytes.empty()) {
        return;
    }
    std::uint32_t previousLeft = loadLittleEndian32(&bytes[0]);
    std::uint32_t previousRight = loadLittleEndian32(&bytes[4]);
    for (std::size_t at = kBlockSize; at < bytes.size(); at += kBlockSize) {
        const std::uint32_t cipherLeft = loadLittleEndian32(&bytes[at]);
        const std::uint32_t cipherRight = loadLittleEndian32(&bytes[at + 4]);
        std::uint32_t left = cipherLeft;
        std::uint32_t right = cipherRight;
        decryptBlock(left, right);
        // The clear block goes 8 bytes back, over ciphertext already read; its value survives in
        // previousLeft and previousRight for the chaining. An input of 24 bytes thus becomes 16,
        // and one of 8 bytes becomes empty.
        storeLittleEndian32(&bytes[at - kBlockSize], left ^ previousLeft);
        storeLittleEndian32(&bytes[at - kBlockSize + 4], right ^ previousRight);
        previousLeft = cipherLeft;
        previousRight = cipherRight;
    }
    cbcRegister_[0] = previousLeft;
    cbcRegister_[1] = previousRight;
    bytes.resize(bytes.size() - kBlockSize);
}

std::vector<std::uint8_t> BlowfishCbc::decryptCopy(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> bytes(data, data + n);
    decrypt(bytes);
    return bytes;
}

void BlowfishCbc::writeBlock(std::ostream& out, std::uint32_t left, std::uint32_t right) {
    // The first call writes 1 + 8 + 8 = 17 bytes, later ones 8. The vector must be in the register
    // before the block is XORed with it.
    if (ivPending_) {
        cbcRegister_[0] = randomWord();
        cbcRegister_[1] = randomWord();
        out.put(static_cast<char>(0x01));
        writeWord(out, cbcRegister_[0]);
        writeWord(out, cbcRegister_[1]);
        ivPending_ = false;
    }
    std::uint32_t l = left ^ cbcRegister_[0];
    std::uint32_t r = right ^ cbcRegister_[1];
    encryptBlock(l, r);
    cbcRegister_[0] = l;
    cbcRegister_[1] = r;
    writeWord(out, l);
    writeWord(out, r);
}

}  // namespace common
