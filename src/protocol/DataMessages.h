// The data-stream messages the server sends while a client is connected: gaze
// samples (147 bytes) and eye images (81,009 bytes), over shared memory or as
// UDP datagrams. Both start with the same 9-byte header:
//   0  type (0 gaze sample, 1 eye image)   1  stamp (64-bit)
//
// Gaze sample, 147 bytes: header, then
//   9  integer (int32)
//   13 pair 1 (presence byte, 2 doubles)    30 pair 2    47 pair 3
//   64 triple 1 (presence byte, 3 doubles)  89 single 1 (double)
//   97 pair 4 (presence byte, 2 doubles)    114 triple 2 (presence, 3 doubles)
//   139 single 2 (double)
// An absent group is written as presence 0 and the invalid value
// -1.7976931348623157e308 in each of its doubles; a reader takes presence, not
// the value, as the sign of absence.
//
// Eye image, 81,009 bytes: header, then 81,000 opaque payload bytes.
//
// The decoders see bytes from the server: a message of the wrong length, a
// presence byte other than 0 or 1 or the wrong type byte gives an absent
// result, never a fatal report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "svapi/SVApi.h"

namespace common {

inline constexpr std::size_t dataMessageHeaderSize = 9;
inline constexpr std::size_t gazeSampleMessageSize = 147;
inline constexpr std::size_t gazeSampleFieldsSize = 146;  // without the type byte
inline constexpr std::size_t eyeImageSize = 81000;
inline constexpr std::size_t eyeImageMessageSize = dataMessageHeaderSize + eyeImageSize;
inline constexpr std::uint8_t gazeSampleType = 0;
inline constexpr std::uint8_t eyeImageType = 1;

struct DataMessageHeader {
    std::uint8_t type = 0;
    std::int64_t stamp = 0;  // compared as signed by the receivers
};

using GazePair = std::array<double, 2>;
using GazeTriple = std::array<double, 3>;

// A decoded gaze-sample message; the groups keep the wire's order, and an
// optional group is engaged exactly when its presence byte was 1.
struct GazeSampleRecord {
    std::int64_t stamp = 0;
    std::int32_t integer = 0;
    std::optional<GazePair> pair1;
    std::optional<GazePair> pair2;
    std::optional<GazePair> pair3;
    std::optional<GazeTriple> triple1;
    double single1 = 0;
    std::optional<GazePair> pair4;
    std::optional<GazeTriple> triple2;
    double single2 = 0;

    GazeSampleRecord() = default;
    GazeSampleRecord(std::int64_t stamp, std::int32_t integer, std::optional<GazePair> pair1,
                     std::optional<GazePair> pair2, std::optional<GazePair> pair3,
                     std::optional<GazeTriple> triple1, double single1,
                     std::optional<GazePair> pair4, std::optional<GazeTriple> triple2,
                     double single2);
};

bool operator==(const GazeSampleRecord& a, const GazeSampleRecord& b);

// The message must be exactly 147 bytes, every presence byte 0 or 1 and the
// type byte 0 (checked in this order); otherwise nothing.
std::optional<GazeSampleRecord> decodeGazeSample(const std::uint8_t* first,
                                                 const std::uint8_t* last);
std::optional<GazeSampleRecord> decodeGazeSample(const std::vector<std::uint8_t>& bytes);

// 147 bytes; absent groups as presence 0 and the invalid value.
std::vector<std::uint8_t> encodeGazeSample(const GazeSampleRecord& record);
// The same fields without the leading type byte, 146 bytes.
std::vector<std::uint8_t> encodeGazeSampleFields(const GazeSampleRecord& record);

// The public record: the sixteen doubles in wire order, every double of an
// absent group svapi::SVInvalidValue, the single values as they are.
svapi::SVGazeSample toSVGazeSample(const GazeSampleRecord& record);

// The message must be exactly 81,009 bytes with type byte 1; then its 81,000
// payload bytes are copied into destination and its stamp returned. Otherwise
// nothing is copied and nothing returned. destinationSize must be 81,000 (a
// rule for the calling code; anything else is fatal).
std::optional<std::int64_t> decodeEyeImage(const std::uint8_t* first, const std::uint8_t* last,
                                           std::uint8_t* destination, int destinationSize);
std::optional<std::int64_t> decodeEyeImage(const std::vector<std::uint8_t>& bytes,
                                           svapi::SVEyeImage& destination);
// The same for a message of messageSize bytes read in two places: first..last
// holds its first bytes (at least the header, at most the whole message) and
// the caller has already put the image bytes behind them into destination,
// right after the place of the ones in first..last. With messageSize 81,009,
// a header that decodes and type byte 1, the image bytes of first..last are
// copied to the start of destination and the stamp returned; otherwise
// nothing is copied and nothing returned.
std::optional<std::int64_t> decodeEyeImageHead(const std::uint8_t* first, const std::uint8_t* last,
                                               std::size_t messageSize, std::uint8_t* destination,
                                               int destinationSize);

// The header followed by the 81,000 bytes of image.
std::vector<std::uint8_t> encodeEyeImage(std::int64_t stamp, const std::uint8_t* image);
std::vector<std::uint8_t> encodeEyeImage(std::int64_t stamp, const svapi::SVEyeImage& image);

// At least 9 bytes, or nothing; bytes behind the header are not looked at.
std::optional<DataMessageHeader> decodeDataMessageHeader(const std::uint8_t* first,
                                                         const std::uint8_t* last);
std::vector<std::uint8_t> encodeDataMessageHeader(std::uint8_t type, std::int64_t stamp);

}  // namespace common
