/*
 * Checks how tuples of numbers, bools and a trailing text map to bytes without padding, counts or
 * terminators. The same broken input is looked at through three entries: decodeTupleInto tells
 * which rule failed, tryDecodeTuple gives an empty optional, and decodeTuple ends the process. The
 * handshake header is covered as one fixed shape with the same pair of decoders. Encoding is
 * compared with literal bytes first and then decoded back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "WireTestSupport.h"
#include "protocol/TupleCodec.h"

namespace {

using wiretest::hex;
using I32 = std::int32_t;

TEST(TupleCodec, DecodesFixedShapesAndIgnoresTrailingBytes) {
    const auto eight = hex("01 00 00 00 02 00 00 00");
    EXPECT_EQ((common::decodeTuple<I32, I32>(eight)), std::make_tuple(1, 2));
    const auto twelve = hex("01 00 00 00 02 00 00 00 03 00 00 00");
    EXPECT_EQ((common::decodeTuple<I32, I32>(twelve)), std::make_tuple(1, 2));
    // Three int32 need 12 bytes; the 3 left over are too few for another field and are ignored
    // just like a whole one.
    const auto fifteen = hex("01 00 00 00 02 00 00 00 03 00 00 00 AA BB CC");
    EXPECT_EQ((common::decodeTuple<I32, I32, I32>(fifteen)), std::make_tuple(1, 2, 3));
}

TEST(TupleCodec, TrailingTextTakesTheRestNulBytesIncluded) {
    const auto eight = hex("01 00 00 00 02 00 00 00");
    // When the numbers use up all bytes, the text is empty and the decode still succeeds.
    EXPECT_EQ((common::decodeTuple<I32, I32, std::string>(eight)), std::make_tuple(1, 2, std::string()));
    const auto withText = hex("01 00 00 00 02 00 00 00 41 00 42");
    // The text has no count, so it takes the 3 bytes left, and the zero byte does not end it. The
    // expected string needs its explicit length, as the literal would otherwise stop at the NUL.
    EXPECT_EQ((common::decodeTuple<I32, I32, std::string>(withText)),
              std::make_tuple(1, 2, std::string("A\0B", 3)));
}

TEST(TupleCodec, CheckedDecodeRefusesEveryBrokenRule) {
    struct Case {
        const char* bytes;
        common::WireError expected;
    };
    // int32, int32: 3 bytes do not fit the first field; 4 leave nothing for the
    // last; 6 leave too little.
    for (const Case& c : {Case{"", common::WireError::FieldFit},
                          Case{"01 00 00", common::WireError::FieldFit},
                          Case{"01 00 00 00", common::WireError::EmptyRange},
                          Case{"01 00 00 00 02 00", common::WireError::ShortRange},
                          Case{"01 00 00 00 02 00 00 00", common::WireError::None}}) {
        const auto bytes = hex(c.bytes);
        std::tuple<I32, I32> out;
        // Runs the same bytes through both forms: this one names the broken rule, the optional
        // below merely tells whether there was one.
        EXPECT_EQ(common::detail::decodeTupleInto(bytes.data(), bytes.data() + bytes.size(), out),
                  c.expected)
            << c.bytes;
        EXPECT_EQ((common::tryDecodeTuple<I32, I32>(bytes)).has_value(),
                  c.expected == common::WireError::None)
            << c.bytes;
    }
    // bool fields: a bad byte anywhere refuses the whole tuple.
    for (const char* bad : {"02 01", "01 02", "FF 00"}) {
        EXPECT_FALSE((common::tryDecodeTuple<bool, bool>(hex(bad))).has_value()) << bad;
    }
    // An empty optional never equals a tuple, so this also proves that the decode succeeded.
    EXPECT_EQ((common::tryDecodeTuple<bool, bool>(hex("01 00"))), std::make_tuple(true, false));
    // A single fixed field on no bytes is an empty range, not a field fit.
    std::tuple<I32> single;
    // The tuple of two int32 above reports FieldFit for no bytes; with one field, that field is
    // also the last one, and the last one reports EmptyRange.
    const std::vector<std::uint8_t> none;
    EXPECT_EQ(common::detail::decodeTupleInto(none.data(), none.data(), single),
              common::WireError::EmptyRange);
    // A text alone decodes from nothing to the empty text.
    EXPECT_EQ((common::tryDecodeTuple<std::string>(none)), std::make_tuple(std::string()));
}

TEST(TupleCodec, HandshakeHeaderReadsItsFieldsAtTheirOffsets) {
    // The two single bytes lie at 0 and 1, the int32 values 12 and 2 at 2 and 6, which makes 10
    // bytes without alignment gaps.
    const auto bytes = hex("53 56 0C 00 00 00 02 00 00 00");
    EXPECT_EQ(common::decodeHandshakeHeader(bytes), std::make_tuple(0x53, 0x56, 12, 2));
    EXPECT_EQ(common::tryDecodeHandshakeHeader(bytes), std::make_tuple(0x53, 0x56, 12, 2));
    // The value behind the header is not part of it.
    auto packet = bytes;
    packet.push_back(0);
    packet.push_back(0);
    EXPECT_EQ(common::tryDecodeHandshakeHeader(packet), std::make_tuple(0x53, 0x56, 12, 2));
    // Tries each length from 0 to one below the header size, so a cut inside any field must be
    // refused.
    for (std::size_t size = 0; size < common::handshakeHeaderSize; ++size) {
        const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + size);
        EXPECT_FALSE(common::tryDecodeHandshakeHeader(shorter).has_value()) << size;
    }
}

TEST(TupleCodec, EncodesFieldsBackToBackWithoutTerminator) {
    EXPECT_EQ((common::encodeTuple<I32, std::string>(4, "AB")), hex("04 00 00 00 41 42"));
    EXPECT_TRUE((common::encodeTuple<std::string>("")).empty());
    // 300 is 0x12C and appears as 2C 01 00 00 directly behind the first byte, 5 bytes in all.
    EXPECT_EQ((common::encodeTuple<std::uint8_t, std::uint32_t>(255, 300)), hex("FF 2C 01 00 00"));
    // Four int32, a 16-bit number and 4 characters make 22 bytes; 50000 is 0xC350 and appears as
    // 50 C3.
    EXPECT_EQ((common::encodeTuple<I32, I32, I32, I32, std::uint16_t, std::string>(0, 25, 1, 26, 50000,
                                                                                     "name")),
              hex("00 00 00 00 19 00 00 00 01 00 00 00 1A 00 00 00 50 C3 6E 61 6D 65"));
    EXPECT_EQ((common::encodeTuple<std::uint8_t, std::uint8_t, I32, I32, std::uint16_t>('S', 'V', 12, 2,
                                                                                       0)),
              hex("53 56 0C 00 00 00 02 00 00 00 00 00"));
    // The double starts at offset 1, and 1.0 ends in F0 3F because its high bytes come last.
    EXPECT_EQ((common::encodeTuple<bool, double, bool>(true, 1.0, false)),
              hex("01 00 00 00 00 00 00 F0 3F 00"));
}

TEST(TupleCodec, EncodeThenDecodeGivesTheValuesBack) {
    // The text must be the last field: without a count, nothing else would mark where it ends.
    const auto bytes = common::encodeTuple<std::uint8_t, std::uint64_t, std::int32_t, bool, double,
                                           std::string>(7, 0x1122334455667788ull, -5, true, -2.5,
                                                        std::string("x\0y", 3));
    // The sum of the field widths is 25, so padding or a terminator would show here.
    EXPECT_EQ(bytes.size(), 1u + 8 + 4 + 1 + 8 + 3);
    EXPECT_EQ((common::decodeTuple<std::uint8_t, std::uint64_t, std::int32_t, bool, double,
                                   std::string>(bytes)),
              std::make_tuple(std::uint8_t{7}, std::uint64_t{0x1122334455667788ull}, -5, true, -2.5,
                              std::string("x\0y", 3)));
}

using TupleCodecDeath = ::testing::Test;

TEST_F(TupleCodecDeath, OwnBytesBreakingADecodeRuleAreFatal) {
    // Three bytes cannot hold the first int32, the case that decodeTupleInto reports as FieldFit.
    const auto three = hex("01 00 00");
    EXPECT_FATAL("fatal<.*short tuple.*>", common::decodeTuple<I32, I32>(three));
    // The first field fits and 2 bytes remain for the last, which needs 4.
    const auto six = hex("01 00 00 00 02 00");
    EXPECT_FATAL("fatal<.*shorter than the value's width.*>", common::decodeTuple<I32, I32>(six));
    // The ninth byte is the bool, and 3 is neither 0 nor 1.
    const auto nine = hex("01 00 00 00 02 00 00 00 03");
    EXPECT_FATAL("fatal<.*bool byte.*>", common::decodeTuple<I32, I32, bool>(nine));
    // Two bytes and one int32 use up all 6 bytes, so nothing is left for the header's last field.
    EXPECT_FATAL("fatal<.*range is empty.*>", common::decodeHandshakeHeader(hex("53 56 0C 00 00 00")));
}

}  // namespace
