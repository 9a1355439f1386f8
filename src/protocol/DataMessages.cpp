/*
 * Converts gaze samples and eye images between their wire bytes and in-memory records. Gaze
 * encoding flattens a record into one tuple of fields and hands it to the tuple codec; decoding
 * runs the reverse path, rebuilding each optional group from its presence flag, and a further step
 * fills the public API record. Eye images bypass the tuple codec except for their header: the
 * payload is copied as one block, and whole-message decoding goes through the split-message
 * decoder. The functions share no mutable state, so a result depends on the arguments alone.
 */
#include "protocol/DataMessages.h"

#include <cstring>
#include <string>
#include <tuple>

#include "common/Assert.h"
#include "protocol/TupleCodec.h"

namespace common {

namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// The gaze shape after the type byte.
#define SV_GAZE_FIELD_TYPES                                                                 \
    u64, i32, bool, double, double, bool, double, double, bool, double, double, bool, double, \
        double, double, double, bool, double, double, bool, double, double, double, double

using GazeFields = std::tuple<SV_GAZE_FIELD_TYPES>;

// The flag alone decides: doubles behind a false flag are dropped unread, and a true flag keeps
// the group even if its doubles equal the invalid value.
std::optional<GazePair> pairOf(bool present, double first, double second) {
    if (!present) {
        return std::nullopt;
    }
    return GazePair{first, second};
}

std::optional<GazeTriple> tripleOf(bool present, double first, double second, double third) {
    if (!present) {
        return std::nullopt;
    }
    return GazeTriple{first, second, third};
}

// Supplies the filler double for an absent group, so encoding and the public record use the same
// value. The index is not range-checked; callers stay below 2 here and below 3 in the triple
// overload.
double at(const std::optional<GazePair>& pair, std::size_t i) {
    return pair ? (*pair)[i] : svapi::SVInvalidValue;
}

double at(const std::optional<GazeTriple>& triple, std::size_t i) {
    return triple ? (*triple)[i] : svapi::SVInvalidValue;
}

// The order here must match SV_GAZE_FIELD_TYPES exactly. Most neighbouring fields are doubles, so
// two swapped ones would still compile and silently change the message.
GazeFields gazeFieldsOf(const GazeSampleRecord& r) {
    return GazeFields{static_cast<u64>(r.stamp), r.integer,
                      r.pair1.has_value(), at(r.pair1, 0), at(r.pair1, 1),
                      r.pair2.has_value(), at(r.pair2, 0), at(r.pair2, 1),
                      r.pair3.has_value(), at(r.pair3, 0), at(r.pair3, 1),
                      r.triple1.has_value(), at(r.triple1, 0), at(r.triple1, 1), at(r.triple1, 2),
                      r.single1,
                      r.pair4.has_value(), at(r.pair4, 0), at(r.pair4, 1),
                      r.triple2.has_value(), at(r.triple2, 0), at(r.triple2, 1), at(r.triple2, 2),
                      r.single2};
}

}  // namespace

GazeSampleRecord::GazeSampleRecord(std::int64_t stamp_, std::int32_t integer_,
                                   std::optional<GazePair> pair1_, std::optional<GazePair> pair2_,
                                   std::optional<GazePair> pair3_,
                                   std::optional<GazeTriple> triple1_, double single1_,
                                   std::optional<GazePair> pair4_,
                                   std::optional<GazeTriple> triple2_, double single2_)
    : stamp(stamp_),
      integer(integer_),
      pair1(pair1_),
      pair2(pair2_),
      pair3(pair3_),
      triple1(triple1_),
      single1(single1_),
      pair4(pair4_),
      triple2(triple2_),
      single2(single2_) {}

// Presence takes part in the comparison: an absent group differs from an engaged one holding
// invalid values. Doubles compare by value, so a record containing a NaN is not equal even to
// itself.
bool operator==(const GazeSampleRecord& a, const GazeSampleRecord& b) {
    return std::tie(a.stamp, a.integer, a.pair1, a.pair2, a.pair3, a.triple1, a.single1, a.pair4,
                    a.triple2, a.single2) ==
           std::tie(b.stamp, b.integer, b.pair1, b.pair2, b.pair3, b.triple1, b.single1, b.pair4,
                    b.triple2, b.single2);
}

std::optional<GazeSampleRecord> decodeGazeSample(const std::uint8_t* first,
                                                 const std::uint8_t* last) {
    // The whole length is compared, so no size can pass by truncation.
    if (last - first != static_cast<std::ptrdiff_t>(gazeSampleMessageSize)) {
        return std::nullopt;
    }
    const auto fields = tryDecodeTuple<u8, SV_GAZE_FIELD_TYPES>(first, last);
    if (!fields) {
        return std::nullopt;  // a presence byte other than 0 or 1
    }
    // These 25 names bind by position: the type byte, then the 24 fields of the macro. A field
    // added to the macro needs a name here and a value in gazeFieldsOf.
    const auto& [type, stamp, integer,
                 p1, p1a, p1b, p2, p2a, p2b, p3, p3a, p3b,
                 t1, t1a, t1b, t1c, s1,
                 p4, p4a, p4b, t2, t2a, t2b, t2c, s2] = *fields;
    if (type != gazeSampleType) {
        return std::nullopt;
    }
    return GazeSampleRecord(static_cast<std::int64_t>(stamp), integer, pairOf(p1, p1a, p1b),
                            pairOf(p2, p2a, p2b), pairOf(p3, p3a, p3b),
                            tripleOf(t1, t1a, t1b, t1c), s1, pairOf(p4, p4a, p4b),
                            tripleOf(t2, t2a, t2b, t2c), s2);
}

std::optional<GazeSampleRecord> decodeGazeSample(const std::vector<std::uint8_t>& bytes) {
    return decodeGazeSample(bytes.data(), bytes.data() + bytes.size());
}

std::vector<std::uint8_t> encodeGazeSample(const GazeSampleRecord& record) {
    return std::apply(
        [](auto... fields) { return encodeTuple<u8, SV_GAZE_FIELD_TYPES>(gazeSampleType, fields...); },
        gazeFieldsOf(record));
}

// Without the type byte every offset moves down by one, so the stamp starts at 0 and the integer
// at 8. decodeGazeSample rejects this form, since 146 is not 147.
std::vector<std::uint8_t> encodeGazeSampleFields(const GazeSampleRecord& record) {
    return std::apply([](auto... fields) { return encodeTuple<SV_GAZE_FIELD_TYPES>(fields...); },
                      gazeFieldsOf(record));
}

svapi::SVGazeSample toSVGazeSample(const GazeSampleRecord& r) {
    svapi::SVGazeSample s;
    // Clears the whole record first, so any padding between its members holds zeros rather than
    // leftover stack bytes.
    std::memset(&s, 0, sizeof s);
    s.stamp = r.stamp;
    s.integer = r.integer;
    for (std::size_t i = 0; i < 2; ++i) {
        s.pair1[i] = at(r.pair1, i);
        s.pair2[i] = at(r.pair2, i);
        s.pair3[i] = at(r.pair3, i);
        s.pair4[i] = at(r.pair4, i);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        s.triple1[i] = at(r.triple1, i);
        s.triple2[i] = at(r.triple2, i);
    }
    s.single1 = r.single1;
    s.single2 = r.single2;
    return s;
}

std::optional<DataMessageHeader> decodeDataMessageHeader(const std::uint8_t* first,
                                                         const std::uint8_t* last) {
    const auto fields = tryDecodeTuple<u8, u64>(first, last);
    if (!fields) {
        return std::nullopt;
    }
    DataMessageHeader header;
    header.type = std::get<0>(*fields);
    // The stamp travels as unsigned 64-bit and regains its sign here: a field with all 64 bits set
    // becomes -1.
    header.stamp = static_cast<std::int64_t>(std::get<1>(*fields));
    return header;
}

std::vector<std::uint8_t> encodeDataMessageHeader(std::uint8_t type, std::int64_t stamp) {
    return encodeTuple<u8, u64>(type, static_cast<u64>(stamp));
}

std::optional<std::int64_t> decodeEyeImageHead(const std::uint8_t* first, const std::uint8_t* last,
                                               std::size_t messageSize, std::uint8_t* destination,
                                               int destinationSize) {
    const std::ptrdiff_t headSize = last - first;
    if (messageSize != eyeImageMessageSize || headSize < 0 ||
        static_cast<std::size_t>(headSize) > messageSize) {
        return std::nullopt;
    }
    // Reached only once the message sizes have passed, so a malformed message returns nothing even
    // when the caller's destination size is wrong too.
    if (destinationSize != static_cast<int>(eyeImageSize)) {
        const int expected = static_cast<int>(eyeImageSize);
        Assert::assertEqualLocal<int>(expected, destinationSize, "", 0,
                                      SV_TEXT("eye image block in bytes").c_str(),
                                      SV_TEXT("given size").c_str());
    }
    // Fewer than 9 bytes yield no header, which also keeps the subtraction in the copy below from
    // wrapping around.
    const auto header = decodeDataMessageHeader(first, last);
    if (!header || header->type != eyeImageType) {
        return std::nullopt;
    }
    // With 1,009 bytes in first..last, 1,000 image bytes land at the start of destination, and the
    // caller's other 80,000 must already sit from offset 1,000. A head of just 9 bytes copies
    // nothing.
    std::memcpy(destination, first + dataMessageHeaderSize,
                static_cast<std::size_t>(headSize) - dataMessageHeaderSize);
    return header->stamp;
}

std::optional<std::int64_t> decodeEyeImage(const std::uint8_t* first, const std::uint8_t* last,
                                           std::uint8_t* destination, int destinationSize) {
    // The split decoder accepts a partial head, so completeness has to be tested here; otherwise
    // the tail of destination could keep old bytes while a stamp is returned.
    if (last - first != static_cast<std::ptrdiff_t>(eyeImageMessageSize)) {
        return std::nullopt;
    }
    return decodeEyeImageHead(first, last, eyeImageMessageSize, destination, destinationSize);
}

std::optional<std::int64_t> decodeEyeImage(const std::vector<std::uint8_t>& bytes,
                                           svapi::SVEyeImage& destination) {
    return decodeEyeImage(bytes.data(), bytes.data() + bytes.size(), destination.data,
                          static_cast<int>(sizeof destination.data));
}

// Reads 81,000 bytes from image unconditionally, so the caller must provide at least that many.
// The single reservation covers both the header and the payload.
std::vector<std::uint8_t> encodeEyeImage(std::int64_t stamp, const std::uint8_t* image) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(eyeImageMessageSize);
    const std::vector<std::uint8_t> header = encodeDataMessageHeader(eyeImageType, stamp);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), image, image + eyeImageSize);
    return bytes;
}

std::vector<std::uint8_t> encodeEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image) {
    return encodeEyeImage(stamp, image.data);
}

}  // namespace common
