/*
 * Turns a line of text into a checked hexadecimal record and back, with raw block encryption, a
 * checksum and built-in keys beside it. encryptText takes the checksum of the clear bytes,
 * enciphers them and wraps both behind a version byte; decryptText undoes this and compares the
 * checksum last. The length of the decoded bytes alone decides which of the two stored forms
 * decryptText assumes. Apart from the keys, nothing is kept between calls.
 */
#include "common/LogCipher.h"

#include <cstring>

#include "common/Assert.h"
#include "common/Crc32.h"
#include "common/HexText.h"
#include "common/TextUtils.h"

namespace common {

namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kBlock = BlowfishCbc::kBlockSize;

CipherKey keyFromText(const char* text) { return CipherKey(text, text + std::strlen(text)); }

// Drops each zero byte wherever it stands, not just the padding at the end, so a text with inner
// zeros comes back shorter than it went in.
std::string withoutZeroBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t byte : bytes) {
        if (byte != 0) {
            text.push_back(static_cast<char>(byte));
        }
    }
    return text;
}

}  // namespace

std::string encryptText(const std::string& text, const CipherKey& key) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::uint32_t crc = computeCrc32(crc32Table(), data, text.size());
    BlowfishCbc cipher(key);
    const std::vector<std::uint8_t> body = cipher.encrypt(data, text.size());
    std::vector<std::uint8_t> bytes;
    // A 10-byte line needs two blocks: 1 + (8 + 16) + 4 = 29 bytes, which become 58 digits.
    bytes.reserve(1 + body.size() + 4);
    bytes.push_back(kVersion);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::uint8_t crcBytes[4];
    storeLittleEndian32(crcBytes, crc);
    bytes.insert(bytes.end(), crcBytes, crcBytes + 4);
    return hexEncode(bytes.data(), bytes.size());
}

std::optional<std::string> decryptText(const std::string& text, const CipherKey& key) {
    const std::vector<std::uint8_t> bytes = hexDecode(text);
    // Version and checksum add 1 + 4 bytes to whole blocks, so 29 bytes leave remainder 5. That
    // remainder also guarantees at least five bytes, which keeps the reads of the first byte and
    // the last four in range.
    if (bytes.size() % kBlock == 5) {
        // Version, vector and ciphertext, checksum: the middle is whole blocks.
        if (bytes[0] != kVersion) {
            return std::nullopt;
        }
        const std::uint32_t crc = loadLittleEndian32(&bytes[bytes.size() - 4]);
        BlowfishCbc cipher(key);
        std::vector<std::uint8_t> clear(bytes.begin() + 1, bytes.end() - 4);
        cipher.decrypt(clear);
        // The checksum covers the line without its padding, so the trailing zeros have to go
        // before it is compared.
        while (!clear.empty() && clear.back() == 0) {
            clear.pop_back();
        }
        if (computeCrc32(crc32Table(), clear.data(), clear.size()) != crc) {
            return std::nullopt;
        }
        return withoutZeroBytes(clear);
    }
    // No bytes at all also land here and give an empty text, not an absent result.
    if (bytes.size() % kBlock == 0) {
        // The older form: ECB blocks, nothing to check.
        return withoutZeroBytes(ecbDecrypt(key, bytes));
    }
    return std::nullopt;
}

std::vector<std::uint8_t> ecbEncrypt(const CipherKey& key, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() % kBlock != 0) {
        Assert::fail("", 0, SV_TEXT_N(12, "bad ECB size").c_str());
    }
    const BlowfishCbc cipher(key);
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t at = 0; at < out.size(); at += kBlock) {
        // Each block passes through the cipher as two little-endian words with no link to its
        // neighbours, so equal clear blocks give equal cipher blocks under one key.
        std::uint32_t left = loadLittleEndian32(&out[at]);
        std::uint32_t right = loadLittleEndian32(&out[at + 4]);
        cipher.encryptBlock(left, right);
        storeLittleEndian32(&out[at], left);
        storeLittleEndian32(&out[at + 4], right);
    }
    return out;
}

std::vector<std::uint8_t> ecbDecrypt(const CipherKey& key, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    // decryptText tests the length before it calls this, so text from outside cannot trigger the
    // failure.
    if (bytes.size() % kBlock != 0) {
        Assert::fail("", 0, SV_TEXT_N(12, "bad ECB size").c_str());
    }
    const BlowfishCbc cipher(key);
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t at = 0; at < out.size(); at += kBlock) {
        std::uint32_t left = loadLittleEndian32(&out[at]);
        std::uint32_t right = loadLittleEndian32(&out[at + 4]);
        cipher.decryptBlock(left, right);
        storeLittleEndian32(&out[at], left);
        storeLittleEndian32(&out[at + 4], right);
    }
    return out;
}

std::vector<std::uint8_t> cbcEncryptBytes(const CipherKey& key,
                                          const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() % kBlock != 0) {
        Assert::fail("", 0, SV_TEXT_N(34, "CBC clear bytes not 8-byte blocks.").c_str());
    }
    BlowfishCbc cipher(key);
    return cipher.encrypt(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> cbcDecryptBytes(const CipherKey& key,
                                          const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() % kBlock != 0) {
        Assert::fail("", 0, SV_TEXT_N(35, "CBC cipher bytes not 8-byte blocks.").c_str());
    }
    BlowfishCbc cipher(key);
    std::vector<std::uint8_t> copy(bytes);
    // Works in place, hence the copy: the vector at the front is consumed, and 24 bytes give 16.
    cipher.decrypt(copy);
    return copy;
}

std::uint32_t xorChecksum32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        // Zeroed afresh on each pass, so a short last word is padded: 01 02 03 04 05 gives
        // 0x04030201 ^ 0x00000005 = 0x04030204.
        std::uint8_t word[4] = {};
        std::memcpy(word, &bytes[at], bytes.size() - at < 4 ? bytes.size() - at : 4);
        sum ^= loadLittleEndian32(word);
    }
    return sum;
}

// Each key is made once per process (thread-safe), from a scrambled text.
const CipherKey& logCipherKey() {
    static const CipherKey key = keyFromText(SV_TEXT_N(4, "Sv+L").c_str());
    return key;
}

const CipherKey& spareCipherKey1() {
    static const CipherKey key = keyFromText(SV_TEXT_N(6, "q7#Tm2").c_str());
    return key;
}

const CipherKey& spareCipherKey2() {
    static const CipherKey key = keyFromText(SV_TEXT_N(4, "k9Pw").c_str());
    return key;
}

const CipherKey& spareCipherKey3() {
    static const CipherKey key = keyFromText(SV_TEXT_N(6, "Zr4!eX").c_str());
    return key;
}

const CipherKey& spareCipherKey4() {
    static const CipherKey key = keyFromText(SV_TEXT_N(4, "u8Jd").c_str());
    return key;
}

const CipherKey& spareCipherKey5() {
    static const CipherKey key = keyFromText(SV_TEXT_N(6, "Hn3%vQ").c_str());
    return key;
}

}  // namespace common
