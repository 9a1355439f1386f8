// The enciphered log-line form, its decoder, the hexadecimal codec, CRC-32 and
// the key getters.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/Crc32.h"
#include "common/HexText.h"
#include "common/LogCipher.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the text's bytes in place as unsigned values. The length is passed separately, so a zero
// byte inside the text would count as well.
std::uint32_t crcOf(const std::string& text) {
    return common::computeCrc32(common::crc32Table(),
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string hexOf(const Bytes& bytes) { return common::hexEncode(bytes.data(), bytes.size()); }

// The casts to unsigned char matter because isxdigit and isupper are undefined for negative char
// values. An empty text counts as lower-case hexadecimal, since the loop finds nothing to reject.
bool isLowerHex(const std::string& text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

const common::CipherKey& key() { return common::logCipherKey(); }

TEST(Crc32, StandardCheckValues) {
    struct Case {
        const char* text;
        std::uint32_t crc;
    };
    // The CRC of nothing is 0, which the cipher tests below use for empty lines; the value for
    // "123456789" is the usual check value of CRC-32.
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crcOf(c.text), c.crc) << c.text;
    }
    // Three entries pin the table itself: entry 0 must be zero, and the other two hold only for
    // the reflected polynomial with the usual bit order.
    const common::Crc32Table table = common::crc32Table();
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
}

TEST(HexText, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(hexOf({}), "");
    EXPECT_EQ(hexOf({0x00, 0x0F, 0xAB, 0xFF}), "000fabff");
    EXPECT_EQ(common::hexDecode("000fABff"), (Bytes{0x00, 0x0F, 0xAB, 0xFF}));
    EXPECT_EQ(common::hexDecode(""), Bytes{});
    // Odd length or a pair that is not hexadecimal: no bytes at all.
    EXPECT_EQ(common::hexDecode("abc"), Bytes{});
    // One bad pair spoils the whole text: the valid pairs 00 and 11 around it are not returned
    // either.
    EXPECT_EQ(common::hexDecode("00zz11"), Bytes{});
    // The length is even here, so it is the x that fails; a 0x prefix gets no special treatment.
    EXPECT_EQ(common::hexDecode("0x"), Bytes{});
    // Covers every byte value once, so a wrong digit in either half of a pair would show.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(common::hexDecode(hexOf(all)), all);
}

TEST(XorChecksum32, LittleEndianWordsZeroPadded) {
    EXPECT_EQ(common::xorChecksum32({}), 0u);
    // The first byte is the lowest of the word, so 1, 2, 3, 4 reads as 0x04030201. With a fifth
    // byte the second word is 5, padded with zeros, and 0x01 ^ 0x05 changes the low byte to 0x04.
    // In the last case two equal words cancel to 0.
    EXPECT_EQ(common::xorChecksum32({1, 2, 3, 4}), 0x04030201u);
    EXPECT_EQ(common::xorChecksum32({1, 2, 3, 4, 5}), 0x04030204u);
    EXPECT_EQ(common::xorChecksum32({0xFF, 0, 0, 0, 0xFF}), 0u);
}

TEST(CipherKeys, BuiltOncePerProcessWithTheirLengths) {
    EXPECT_EQ(common::logCipherKey().size(), 4u);
    // Comparing addresses, not contents, shows that both calls hand out the same object.
    EXPECT_EQ(&common::logCipherKey(), &common::logCipherKey());
    const common::CipherKey* spares[] = {&common::spareCipherKey1(), &common::spareCipherKey2(),
                                         &common::spareCipherKey3(), &common::spareCipherKey4(),
                                         &common::spareCipherKey5()};
    const std::size_t lengths[] = {6, 4, 6, 4, 6};
    // The set starts with the log key, so a size of 6 at the end means the five spare keys differ
    // from it and from one another.
    std::set<common::CipherKey> distinct = {common::logCipherKey()};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(spares[i]->size(), lengths[i]) << i;
        distinct.insert(*spares[i]);
    }
    EXPECT_EQ(distinct.size(), 6u);
}

TEST(EncryptText, LengthsFollowTheBlockCount) {
    struct Case {
        std::size_t clearLength;
        std::size_t digits;
    };
    // A line takes 1 version byte, 8 vector bytes, whole blocks of 8 and 4 checksum bytes, each
    // written as two digits. For 9 characters that is 1 + 8 + 16 + 4 = 29 bytes, or 58 digits; 8
    // characters fill one block exactly and add no padding block.
    const Case cases[] = {{0, 26}, {1, 42}, {7, 42}, {8, 42}, {9, 58}, {16, 58}, {17, 74}};
    for (const Case& c : cases) {
        const std::string line(c.clearLength, 'q');
        const std::string text = common::encryptText(line, key());
        EXPECT_EQ(text.size(), c.digits) << c.clearLength;
        EXPECT_TRUE(isLowerHex(text)) << text;
        EXPECT_EQ(text.substr(0, 2), "01");
    }
    // An empty line: version, vector, no block, and the CRC-32 of nothing.
    const std::string empty = common::encryptText("", key());
    // Digit 18 is the first after the 2 version digits and the 16 vector digits.
    EXPECT_EQ(empty.substr(18), "00000000");
}

TEST(EncryptText, FreshVectorPerLineSameVersionAndChecksum) {
    const std::string line = "sv-reader       [warn  ] socket closed";
    const std::string a = common::encryptText(line, key());
    const std::string b = common::encryptText(line, key());
    // The same line under the same key must differ each time, and the next checks place the
    // difference: the vector changes, while version and checksum stay.
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(2, 16), b.substr(2, 16));
    EXPECT_EQ(a.substr(0, 2), b.substr(0, 2));
    EXPECT_EQ(a.substr(a.size() - 8), b.substr(b.size() - 8));
    // The checksum is the CRC-32 of the clear line, least significant byte first.
    const std::uint32_t crc = crcOf(line);
    // A CRC of 0xCBF43926, for instance, would end the line as 2639f4cb.
    const Bytes crcBytes = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                            static_cast<std::uint8_t>(crc >> 16),
                            static_cast<std::uint8_t>(crc >> 24)};
    EXPECT_EQ(a.substr(a.size() - 8), hexOf(crcBytes));
    EXPECT_EQ(a.find("socket"), std::string::npos);
}

TEST(DecryptText, RoundTripsEveryLengthWithTheSameKey) {
    // Lengths 0 to 33 run from no block to five and pass each block boundary on both sides. The
    // letters contain no zero byte, which decryption would drop.
    for (std::size_t n = 0; n <= 33; ++n) {
        std::string line;
        for (std::size_t i = 0; i < n; ++i)
            line.push_back(static_cast<char>('A' + i % 26));
        const std::optional<std::string> back =
            common::decryptText(common::encryptText(line, key()), key());
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, line) << n;
    }
    // Digits in upper case are read as well.
    std::string upper = common::encryptText("shout", key());
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(common::decryptText(upper, key()), std::optional<std::string>("shout"));
}

TEST(DecryptText, RejectsAnotherKeyAndEveryChangedDigit) {
    const std::string line = "12345 [error ] mapping failed";
    const std::string text = common::encryptText(line, key());
    // A wrong key still yields bytes, but their CRC-32 does not match the stored one, so the
    // result is nullopt and not garbled text.
    EXPECT_EQ(common::decryptText(text, common::spareCipherKey1()), std::nullopt);
    EXPECT_EQ(common::decryptText(text, common::CipherKey{'S', 'v', '+', 'M'}), std::nullopt);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string changed = text;
        // The new digit is always different and still hexadecimal, so the refusal comes from the
        // version or the checksum and not from the hexadecimal decoder.
        changed[i] = changed[i] == '0' ? '1' : '0';
        EXPECT_EQ(common::decryptText(changed, key()), std::nullopt) << "digit " << i;
    }
}

TEST(DecryptText, OlderFormIsPlainEcbWithoutChecks) {
    const std::string line = "old style line";
    // The 14 characters are padded with zeros to two blocks of 8. The older form has no version,
    // vector or checksum, so its byte count is a multiple of 8, whereas the newer form leaves a
    // remainder of 5; decryption drops the two padding bytes.
    Bytes padded(line.begin(), line.end());
    padded.resize(16, 0);
    const std::string text = hexOf(common::ecbEncrypt(key(), padded));
    EXPECT_EQ(common::decryptText(text, key()), std::optional<std::string>(line));
    // No check: another key still gives a text (of other bytes, zero bytes removed).
    const std::optional<std::string> other = common::decryptText(text, common::spareCipherKey2());
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, line);
    EXPECT_EQ(other->find('\0'), std::string::npos);
}

TEST(DecryptText, MalformedTextsByTheirByteCount) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // An empty text is a success with an empty line, while nullopt means refusal. Text that the
    // hexadecimal decoder turns into no bytes therefore ends as a success too.
    const Case cases[] = {
        {"", std::string()},                   // no bytes: the older form, empty
        {"abc", std::string()},                // odd length: no bytes
        {"0g", std::string()},                 // not hexadecimal: no bytes
        {"0100000000", std::string()},         // 5 bytes: version, CRC-32 of nothing
        {"0100000001", std::nullopt},          // 5 bytes, wrong checksum
        {"0200000000", std::nullopt},          // 5 bytes, wrong version
        {std::string(26, '0'), std::nullopt},  // 13 bytes, version 0
        {"00", std::nullopt},                  // 1 byte
        {"0000", std::nullopt},                // 2 bytes
        {"000000", std::nullopt},              // 3 bytes
        {"00000000", std::nullopt},            // 4 bytes
        {std::string(12, '0'), std::nullopt},  // 6 bytes
        {std::string(14, '0'), std::nullopt},  // 7 bytes
        {std::string(18, '0'), std::nullopt},  // 9 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::decryptText(c.text, key()), c.expected) << c.text;
    }
    // A line cut short by one byte fits neither form.
    const std::string valid = common::encryptText("abcdefgh", key());
    // Eight characters give 21 bytes; 20 remain, and 20 leaves a remainder of 4 when divided by 8.
    EXPECT_EQ(common::decryptText(valid.substr(0, valid.size() - 2), key()), std::nullopt);
}

TEST(DecryptText, ZeroBytesInsideTheLineAreDropped) {
    // The explicit length keeps the zero byte, at which a plain literal would end.
    const std::string line("a\0b", 3);
    EXPECT_EQ(common::decryptText(common::encryptText(line, key()), key()),
              std::optional<std::string>("ab"));
}

}  // namespace
