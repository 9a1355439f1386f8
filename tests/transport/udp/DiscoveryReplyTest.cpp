/*
 * Checks the byte layout of the discovery exchange without any socket: the reply is three fixed
 * letters and a 16-bit port, five bytes in all, and the request is plain text turned into bytes. A
 * reply of any other tested size, or with a changed letter, yields no port.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/ConnectInfoRequester.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DiscoveryReply, PortIsReadLittleEndian) {
    // The low byte comes first: 0x5B + 0x1A * 256 = 91 + 6656 = 6747.
    EXPECT_EQ(common::discoveryReplyPort(Bytes{'S', 'V', 'p', 0x5B, 0x1A}), 6747);
    // Port 0 comes back as a value, so callers can tell it from a refused reply.
    EXPECT_EQ(common::discoveryReplyPort(Bytes{'S', 'V', 'p', 0x00, 0x00}), 0);
    EXPECT_EQ(common::discoveryReplyPort(Bytes{'S', 'V', 'p', 0xFF, 0xFF}), 65535);
    const Bytes reply{'S', 'V', 'p', 0x5B, 0x1A};
    const auto fields = common::decodeDiscoveryReply(reply.data(), reply.data() + reply.size());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*fields, std::make_tuple(std::uint8_t{'S'}, std::uint8_t{'V'}, std::uint8_t{'p'},
                                       std::uint16_t{6747}));
}

TEST(DiscoveryReply, OtherSizesAndWrongMagicAreRefused) {
    // Sizes 0, 4 and 6 surround the valid 5; the other entries have the right size but a wrong
    // letter, wrong case or swapped order.
    const Bytes refused[] = {
        {},
        {'S', 'V', 'p', 0x5B},
        {'S', 'V', 'p', 0x5B, 0x1A, 0x00},
        {'S', 'V', 'q', 0x5B, 0x1A},
        {'s', 'V', 'p', 0x5B, 0x1A},
        {'S', 'v', 'p', 0x5B, 0x1A},
        {'V', 'S', 'p', 0x5B, 0x1A},
    };
    for (const Bytes& b : refused) {
        EXPECT_EQ(common::discoveryReplyPort(b), std::nullopt) << "size " << b.size();
    }
    const Bytes shortReply{'S', 'V', 'p', 1};
    EXPECT_EQ(common::decodeDiscoveryReply(shortReply.data(), shortReply.data() + 4), std::nullopt);
    EXPECT_EQ(common::decodeDiscoveryReply(shortReply.data(), shortReply.data()), std::nullopt);
}

TEST(DiscoveryRequest, TextBecomesExactlyItsBytes) {
    EXPECT_EQ(common::stringToBytes("SVfind"), (Bytes{'S', 'V', 'f', 'i', 'n', 'd'}));
    // The length argument keeps the zero byte inside the string, and the conversion must not stop
    // there.
    EXPECT_EQ(common::stringToBytes(std::string("a\0b", 3)), (Bytes{'a', 0, 'b'}));
    EXPECT_TRUE(common::stringToBytes("").empty());
    EXPECT_EQ(common::discoveryPort(), 6746);
}

}  // namespace
