// Known answers for the Blowfish of the log-line cipher.
//
// The published vectors (Eric Young's ECB set, the variable-key set and the CBC
// example) are written in the usual big-endian block reading: a block's left
// half is bytes 0-3 read big-endian. Our format reads each half little-endian.
// So the vectors are checked twice:
//   - on words: encryptBlock(BE(plain[0..3]), BE(plain[4..7])) must give
//     (BE(cipher[0..3]), BE(cipher[4..7])): the algorithm itself, with the key
//     bytes read big-endian as published;
//   - on bytes: each 4-byte half of the published plain and cipher blocks is
//     byte-reversed, and ecbEncrypt / ecbDecrypt must map one to the other.
//     CBC XORs bytes, which commutes with that reversal, so the CBC vector is
//     adapted the same way (vector and ciphertext halves reversed).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/BlowfishCbc.h"
#include "common/BlowfishConstants.h"
#include "common/Globals.h"
#include "common/LogCipher.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::uint32_t bigEndian(const Bytes& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The published big-endian block reading turned into ours: every 4-byte half
// byte-reversed.
Bytes reverseHalves(Bytes bytes) {
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        std::swap(bytes[at], bytes[at + 3]);
        std::swap(bytes[at + 1], bytes[at + 2]);
    }
    return bytes;
}

struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Eric Young's ECB test set.
const Vector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The variable-key set: key = the first 1 to 24 bytes of kLongKey, plain text
// FEDCBA9876543210.
const char kLongKey[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
const char* const kVariableKeyCiphers[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

void expectWords(const Bytes& key, const Bytes& plain, const Bytes& cipher) {
    const common::BlowfishCbc blowfish(key);
    std::uint32_t left = bigEndian(plain, 0);
    std::uint32_t right = bigEndian(plain, 4);
    blowfish.encryptBlock(left, right);
    EXPECT_EQ(left, bigEndian(cipher, 0));
    EXPECT_EQ(right, bigEndian(cipher, 4));
    blowfish.decryptBlock(left, right);
    EXPECT_EQ(left, bigEndian(plain, 0));
    EXPECT_EQ(right, bigEndian(plain, 4));
}

void expectBytes(const Bytes& key, const Bytes& plain, const Bytes& cipher) {
    EXPECT_EQ(common::ecbEncrypt(key, reverseHalves(plain)), reverseHalves(cipher));
    EXPECT_EQ(common::ecbDecrypt(key, reverseHalves(cipher)), reverseHalves(plain));
}

TEST(Blowfish, TablesAreTheDigitsOfPi) {
    EXPECT_EQ(common::blowfishInitialPArray[0], 0x243F6A88u);
    EXPECT_EQ(common::blowfishInitialPArray[17], 0x8979FB1Bu);
    EXPECT_EQ(common::blowfishInitialSBoxes[0], 0xD1310BA6u);
    EXPECT_EQ(common::blowfishInitialSBoxes[256], 0x4B7A70E9u);
    EXPECT_EQ(common::blowfishInitialSBoxes[1023], 0x3AC372E6u);
    // The load-time copy: the same words, each stored little-endian.
    ASSERT_EQ(common::blowfishSBoxTable.size(), 4096u);
    for (std::size_t i = 0; i < 1024; ++i) {
        const std::uint32_t word = common::blowfishInitialSBoxes[i];
        ASSERT_EQ(common::blowfishSBoxTable[4 * i], word & 0xFF) << i;
        ASSERT_EQ(common::blowfishSBoxTable[4 * i + 3], word >> 24) << i;
    }
    EXPECT_EQ(common::copyBlowfishSBoxTable(), common::blowfishSBoxTable);
}

TEST(Blowfish, EcbVectorsOnWordsAndOnLittleEndianBytes) {
    for (const Vector& v : kEcbVectors) {
        SCOPED_TRACE(v.key);
        expectWords(fromHex(v.key), fromHex(v.plain), fromHex(v.cipher));
        expectBytes(fromHex(v.key), fromHex(v.plain), fromHex(v.cipher));
    }
}

TEST(Blowfish, VariableKeyLengthVectors) {
    const Bytes longKey = fromHex(kLongKey);
    const Bytes plain = fromHex("FEDCBA9876543210");
    for (std::size_t n = 1; n <= 24; ++n) {
        SCOPED_TRACE(n);
        const Bytes key(longKey.begin(), longKey.begin() + static_cast<std::ptrdiff_t>(n));
        expectWords(key, plain, fromHex(kVariableKeyCiphers[n - 1]));
        expectBytes(key, plain, fromHex(kVariableKeyCiphers[n - 1]));
    }
}

TEST(Blowfish, TheFormatReadsHalvesLittleEndian) {
    // Zero key, zero block: the published 4EF99745 6198DD78 stands in the bytes
    // least significant first.
    const Bytes zeros(8, 0);
    EXPECT_EQ(common::ecbEncrypt(zeros, zeros), fromHex("4597F94E78DD9861"));
    // A key of 72 bytes is the longest; it is read cyclically like any other.
    const Bytes key72(72, 0x5A);
    const Bytes key8(8, 0x5A);
    EXPECT_EQ(common::ecbEncrypt(key72, zeros), common::ecbEncrypt(key8, zeros));
    // Blocks are enciphered independently in ECB.
    const Bytes two = fromHex("00000000000000000000000000000000");
    EXPECT_EQ(common::ecbEncrypt(zeros, two), fromHex("4597F94E78DD98614597F94E78DD9861"));
}

TEST(Blowfish, CbcVector) {
    // key 0123456789ABCDEFF0E1D2C3B4A59687, vector FEDCBA9876543210, clear text
    // "7654321 Now is the time for " zero-padded to 32 bytes.
    const Bytes key = fromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    const Bytes iv = fromHex("FEDCBA9876543210");
    Bytes plain = fromHex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    const Bytes cipher =
        fromHex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    Bytes input = iv;
    input.insert(input.end(), cipher.begin(), cipher.end());

    EXPECT_EQ(common::cbcDecryptBytes(key, reverseHalves(input)), reverseHalves(plain));

    common::BlowfishCbc blowfish(key);
    Bytes inPlace = reverseHalves(input);
    blowfish.decrypt(inPlace);
    EXPECT_EQ(inPlace, reverseHalves(plain));
    EXPECT_EQ(blowfish.decryptCopy(reverseHalves(input).data(), input.size()),
              reverseHalves(plain));
}

TEST(Blowfish, EncryptChainsFromAFreshRandomVector) {
    const Bytes key = fromHex("0123456789ABCDEF");
    const std::string clear = "nine byte";  // one full block and a padded one
    common::BlowfishCbc blowfish(key);
    const Bytes out =
        blowfish.encrypt(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size());
    ASSERT_EQ(out.size(), 8u + 16u);

    // Rebuild the chain from ECB: C1 = E(V ^ P1), C2 = E(C1 ^ P2).
    Bytes p(16, 0);
    std::copy(clear.begin(), clear.end(), p.begin());
    Bytes block(8);
    for (int i = 0; i < 8; ++i)
        block[i] = out[i] ^ p[i];
    const Bytes c1 = common::ecbEncrypt(key, block);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), c1);
    for (int i = 0; i < 8; ++i)
        block[i] = c1[i] ^ p[8 + i];
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), common::ecbEncrypt(key, block));

    const Bytes again =
        blowfish.encrypt(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size());
    EXPECT_NE(Bytes(again.begin(), again.begin() + 8), Bytes(out.begin(), out.begin() + 8));
    EXPECT_EQ(common::cbcDecryptBytes(key, out), p);

    // An empty input is the vector alone.
    EXPECT_EQ(blowfish.encrypt(nullptr, 0).size(), 8u);
}

TEST(Blowfish, WriteBlockStreamsVersionVectorAndChain) {
    const Bytes key = fromHex("F0E1D2C3");
    common::BlowfishCbc blowfish(key);
    std::ostringstream out;
    blowfish.writeBlock(out, 0x64636261u, 0x68676665u);  // "abcdefgh"
    blowfish.writeBlock(out, 0x00000069u, 0);            // "i" and padding
    const std::string text = out.str();
    ASSERT_EQ(text.size(), 1u + 8u + 16u);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0x01);
    const Bytes chain(text.begin() + 1, text.end());
    Bytes expected = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(common::cbcDecryptBytes(key, chain), expected);
}

TEST(Blowfish, EmptyInputsGiveEmptyOutputs) {
    const Bytes key = {1};
    EXPECT_TRUE(common::ecbEncrypt(key, {}).empty());
    EXPECT_TRUE(common::ecbDecrypt(key, {}).empty());
    EXPECT_TRUE(common::cbcEncryptBytes(key, {}).empty());
    EXPECT_TRUE(common::cbcDecryptBytes(key, {}).empty());
    Bytes none;
    common::BlowfishCbc(key).decrypt(none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(common::cbcEncryptBytes(key, Bytes(16, 7)).size(), 24u);
}

class BlowfishFatal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BlowfishFatal, KeyLengthsAndBlockLengthsAreTheCallersRule) {
    EXPECT_EXIT(common::BlowfishCbc(Bytes{}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::BlowfishCbc(Bytes(73, 1)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::encryptText("x", Bytes(73, 1)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::encryptText("x", Bytes{}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::ecbEncrypt(Bytes{1}, Bytes(7, 0)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::ecbDecrypt(Bytes{1}, Bytes(9, 0)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::cbcEncryptBytes(Bytes{1}, Bytes(5, 0)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(common::cbcDecryptBytes(Bytes{1}, Bytes(12, 0)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            Bytes odd(15, 0);
            common::BlowfishCbc(Bytes{1}).decrypt(odd);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
