// The enciphered form of a log-file line.
//
// encryptText gives one line of hexadecimal digits of these bytes:
//
//   offset      size    field
//   0           1       version, 0x01
//   1           8       random vector: two little-endian words
//   9           8 * k   Blowfish-CBC ciphertext of the line, last block zero-padded
//   9 + 8 * k   4       CRC-32 of the clear line (without padding), little-endian
//
// with k = ceil(n / 8) for a line of n bytes: 2 * (13 + 8 * k) digits, 26 for an
// empty line. decryptText reads it back, and also the older form: the hex text
// of the Blowfish-ECB ciphertext of the zero-padded line, without version,
// vector or checksum. decryptText takes text from outside and never reaches the
// fatal path because of it; it reports every defect as an absent result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/BlowfishCbc.h"

namespace common {

std::string encryptText(const std::string& text, const CipherKey& key);
std::optional<std::string> decryptText(const std::string& text, const CipherKey& key);

// Every 8-byte block on its own; empty gives empty, other lengths must be
// multiples of 8.
std::vector<std::uint8_t> ecbEncrypt(const CipherKey& key, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ecbDecrypt(const CipherKey& key, const std::vector<std::uint8_t>& bytes);

// CBC with a fresh random vector written first; both take whole blocks (the
// decryption takes vector and ciphertext) or nothing.
std::vector<std::uint8_t> cbcEncryptBytes(const CipherKey& key,
                                          const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> cbcDecryptBytes(const CipherKey& key,
                                          const std::vector<std::uint8_t>& bytes);

// XOR of the little-endian 32-bit words of the bytes, zero-padded to whole
// words; 0 for no bytes.
std::uint32_t xorChecksum32(const std::vector<std::uint8_t>& bytes);

// The built-in key of the log file: the default of the logger's file-key
// setting (Logger's constructor). Made once per process.
const CipherKey& logCipherKey();
// Further built-in keys of the same form, for other readers of the format.
const CipherKey& spareCipherKey1();
const CipherKey& spareCipherKey2();
const CipherKey& spareCipherKey3();
const CipherKey& spareCipherKey4();
const CipherKey& spareCipherKey5();

}  // namespace common
