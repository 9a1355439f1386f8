// Copies between the C++ records and their C twins: texts up to their NUL with
// the caller's bytes behind it kept, full-width texts whole, numbers as they
// are, gaps untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "capi/CRecordCopies.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"

namespace {

using svapi::SVApi;

// Neither zero nor one of the characters the tests write, so an untouched byte can be told from a
// copied terminator or text.
constexpr unsigned char kFill = 0xA5;

template <typename Record>
Record filled() {
    Record record;
    // Fills the gaps between fields as well, which lets a test see whether a copy wrote to them.
    std::memset(&record, kFill, sizeof record);
    return record;
}

template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
    // Zeroes the whole field first, so a text shorter than N ends in a NUL. A text of exactly N
    // characters fills the field and leaves none, and a longer one is cut at N.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

// The bytes of field from index `from` on are all still kFill.
template <std::size_t N>
bool keptFrom(const char (&field)[N], std::size_t from) {
    for (std::size_t i = from; i < N; ++i) {
        // The cast matters where char is signed: there the byte 0xA5 reads as a negative number
        // and would never equal kFill. If `from` is N or more the loop does not run and the answer
        // is true.
        if (static_cast<unsigned char>(field[i]) != kFill) {
            return false;
        }
    }
    return true;
}

TEST(RecordCopies, ScreenIdsAndNamesStopAtTheirTerminator) {
    struct Case {
        std::size_t idLength;
        std::size_t nameLength;
    };
    // 32 characters: a server-reported id without terminator, copied whole.
    const Case cases[] = {{0, 0}, {1, 5}, {31, 31}, {32, 31}, {32, 0}};
    for (const Case& c : cases) {
        SVApi::ScreenConfig from{};
        from.localScreen = 1;
        setText(from.id, std::string(c.idLength, 'i'));
        setText(from.name, std::string(c.nameLength, 'n'));
        from.pixelWidth = 2560;
        // A negative size and the invalid value below must come through unchanged, as the copy
        // does not judge the numbers.
        from.pixelHeight = -1440;
        from.widthMm = 597.5;
        from.heightMm = svapi::SVInvalidValue;

        SVCScreenConfig to = filled<SVCScreenConfig>();
        svcapi::copyScreenConfig(from, to);
        SCOPED_TRACE(testing::Message() << "id " << c.idLength << " name " << c.nameLength);
        EXPECT_EQ(to.localScreen, 1);
        EXPECT_EQ(std::memcmp(to.id, from.id, c.idLength), 0);
        // With 32 characters there is no terminator, and index 32 would lie outside the field.
        // Shorter ids must end in a NUL at idLength, with the caller's bytes kept from the next
        // index on.
        if (c.idLength < sizeof to.id) {
            EXPECT_EQ(to.id[c.idLength], '\0');
            EXPECT_TRUE(keptFrom(to.id, c.idLength + 1));
        }
        EXPECT_EQ(std::memcmp(to.name, from.name, c.nameLength), 0);
        // Needs no guard like the one for the id, because the longest name in the cases has 31
        // characters and leaves room for its NUL.
        EXPECT_EQ(to.name[c.nameLength], '\0');
        EXPECT_TRUE(keptFrom(to.name, c.nameLength + 1));
        EXPECT_EQ(to.pixelWidth, 2560);
        EXPECT_EQ(to.pixelHeight, -1440);
        EXPECT_EQ(to.widthMm, 597.5);
        EXPECT_EQ(to.heightMm, SVCInvalidValue);
        // The gaps carry no value and are not written.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&to);
        // localScreen and two texts of 32 bytes end at offset 65, and the pixel sizes start at 68,
        // the next multiple of 4. They end at 76, and the doubles start at 80, which gives the
        // second gap.
        for (std::size_t gap : {65u, 66u, 67u, 76u, 77u, 78u, 79u}) {
            EXPECT_EQ(bytes[gap], kFill) << gap;
        }
    }
}

TEST(RecordCopies, ServerRecordsBothWays) {
    SVApi::ServerInfo from{};
    setText(from.address, "192.168.100.200");  // 15 characters, the longest address
    // The highest port; it would turn negative if it passed through a signed 16-bit type.
    from.port = 65535;
    SVCServerInfo to = filled<SVCServerInfo>();
    svcapi::copyServerInfo(from, to);
    // The target was filled with kFill, so this comparison also needs the terminator to have been
    // copied.
    EXPECT_STREQ(to.address, "192.168.100.200");
    EXPECT_EQ(to.port, 65535);

    SVApi::ServerInfo shortFrom{};
    setText(shortFrom.address, "10.0.0.1");
    shortFrom.port = 4444;
    SVCServerInfo back = filled<SVCServerInfo>();
    svcapi::copyServerInfo(shortFrom, back);
    EXPECT_STREQ(back.address, "10.0.0.1");
    // The address has 8 characters and its NUL sits at index 8, so the caller's bytes are kept
    // from index 9.
    EXPECT_TRUE(keptFrom(back.address, 9));
    EXPECT_EQ(back.port, 4444);

    // Into the session's record: the C record's text, and the port.
    SVCServerInfo shortAddress = filled<SVCServerInfo>();
    setText(shortAddress.address, "10.0.0.1");
    shortAddress.port = 4444;
    SVApi::ServerInfo cpp{};
    // The argument types select the overload for the other direction, from the C record to the C++
    // one.
    svcapi::copyServerInfo(shortAddress, cpp);
    EXPECT_STREQ(cpp.address, "10.0.0.1");
    EXPECT_EQ(cpp.port, 4444);
}

TEST(RecordCopies, DeviceConfigIsCopiedWholeFieldByField) {
    SVApi::DeviceConfig from;
    // Zeroes the gaps of the source too. The target's gaps hold kFill, so copying the record as
    // one block would show up there as zeros.
    std::memset(&from, 0, sizeof from);
    from.value = 0xFEDCBA9876543210ull;
    // Texts are whole byte fields: bytes behind a NUL travel too.
    for (std::size_t i = 0; i < sizeof from.shortText; ++i) {
        // The NUL at index 3 is followed by more letters, which a copy that stops at the
        // terminator would lose. The long text goes further and starts with its NUL.
        from.shortText[i] = static_cast<char>(i == 3 ? 0 : 'a' + i % 26);
    }
    for (std::size_t i = 0; i < sizeof from.longText; ++i) {
        from.longText[i] = static_cast<char>(i == 0 ? 0 : 'A' + i % 26);
    }
    from.flag = 1;
    from.count16 = 5;
    for (int i = 0; i < 16; ++i) {
        // The largest values are 15001 and 215: both fit their types, and those from 128 up show a
        // byte treated as signed.
        from.values16[i] = static_cast<std::uint16_t>(1000 * i + 1);
        from.values8[i] = static_cast<std::uint8_t>(200 + i);
    }
    from.count8 = -3;

    SVCDeviceConfig to = filled<SVCDeviceConfig>();
    svcapi::copyDeviceConfig(from, to);
    EXPECT_EQ(to.value, from.value);
    EXPECT_EQ(std::memcmp(to.shortText, from.shortText, 32), 0);
    EXPECT_EQ(std::memcmp(to.longText, from.longText, 64), 0);
    EXPECT_EQ(to.flag, 1);
    EXPECT_EQ(to.count16, 5);
    EXPECT_EQ(std::memcmp(to.values16, from.values16, sizeof to.values16), 0);
    EXPECT_EQ(to.count8, -3);
    EXPECT_EQ(std::memcmp(to.values8, from.values8, sizeof to.values8), 0);
    // Every field lines up with its twin: apart from the gaps the bytes agree.
    const auto* a = reinterpret_cast<const unsigned char*>(&from);
    const auto* b = reinterpret_cast<const unsigned char*>(&to);
    for (std::size_t i = 0; i < sizeof to; ++i) {
        // The value, the two texts and the flag take 8 + 32 + 64 + 1 = 105 bytes, and count16
        // starts at 108. The last field ends at 164, and what follows is padding at the end of the
        // record.
        const bool gap = (i >= 105 && i < 108) || i >= 164;
        if (gap) {
            EXPECT_EQ(b[i], kFill) << i;
        } else {
            EXPECT_EQ(a[i], b[i]) << i;
        }
    }
}

TEST(RecordCopies, GeometryAndValidationValuesKeepEveryBit) {
    // Both values are easily lost: negative zero through arithmetic, the smallest subnormal
    // through a conversion to float.
    const SVCDeviceGeometry geometry{-0.0, std::numeric_limits<double>::denorm_min()};
    const SVApi::DeviceGeometry cpp = svcapi::toDeviceGeometry(geometry);
    // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
    EXPECT_TRUE(std::signbit(cpp.first));
    EXPECT_EQ(cpp.second, std::numeric_limits<double>::denorm_min());

    SVApi::SVValidationResult from;
    for (int point = 0; point < 4; ++point) {
        for (int k = 0; k < 6; ++k) {
            // Gives each cell its own value, from 0.5 at [0][0] to 35.5 at [3][5], so swapped rows
            // or columns are noticed.
            from.values[point][k] = point * 10 + k + 0.5;
        }
    }
    from.values[2][5] = svapi::SVInvalidValue;
    SVCValidationResult to = filled<SVCValidationResult>();
    svcapi::fillValidationResult(from, to);
    for (int point = 0; point < 4; ++point) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(to.values[point][k], from.values[point][k]) << point << " " << k;
        }
    }
    EXPECT_EQ(to.values[2][5], SVCInvalidValue);
}

TEST(RecordCopies, InvalidValueIsTheLowestFiniteDouble) {
    // lowest() is the most negative finite double; min() would be the smallest positive normal
    // one.
    EXPECT_EQ(SVCInvalidValue, std::numeric_limits<double>::lowest());
    std::uint64_t bits;
    // Copying the bytes is the well-defined way to read the bit pattern. The expected one has the
    // sign set, the largest finite exponent and a mantissa of all ones.
    std::memcpy(&bits, &SVCInvalidValue, sizeof bits);
    EXPECT_EQ(bits, 0xFFEFFFFFFFFFFFFFull);
    EXPECT_EQ(SVCInvalidValue, svapi::SVInvalidValue);
}

}  // namespace
