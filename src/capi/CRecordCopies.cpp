/*
 * Converts the session's records into their C twins and, for a server address or a device
 * geometry, back again. Size assertions tie the twins together at build time; the functions then
 * copy each field by name and keep no state. Target records belong to the caller and must already
 * exist.
 */
#include "capi/CRecordCopies.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "capi/NumericCast.h"
#include "common/Assert.h"

namespace svcapi {

using svapi::SVApi;

namespace {

// One N is deduced from both arrays, so fields of different lengths do not compile. With "ab" in a
// field of 8, three bytes are written and five stay as they were.
template <std::size_t N>
void copyText(const char (&from)[N], char (&to)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        to[i] = from[i];
        // Tested after the store, so the NUL itself reaches the target.
        if (from[i] == '\0') {
            return;
        }
    }
}

}  // namespace

// The C records are twins of the C++ ones.
static_assert(sizeof(SVCServerInfo) == sizeof(SVApi::ServerInfo), "server record");
static_assert(sizeof(SVCScreenConfig) == sizeof(SVApi::ScreenConfig), "screen record");
static_assert(sizeof(SVCDeviceConfig) == sizeof(SVApi::DeviceConfig), "device record");
static_assert(sizeof(SVCDeviceGeometry) == sizeof(SVApi::DeviceGeometry), "geometry record");
static_assert(sizeof(SVCValidationResult) == sizeof(SVApi::SVValidationResult), "result record");
// Compares the inner dimension only; the number of points is checked in fillValidationResult.
static_assert(std::extent<decltype(SVCValidationResult::values), 1>::value ==
                  std::extent<decltype(SVApi::SVValidationResult::values), 1>::value,
              "six values per validation point");

void copyServerInfo(const SVApi::ServerInfo& from, SVCServerInfo& to) {
    copyText(from.address, to.address);
    to.port = from.port;
}

void copyServerInfo(const SVCServerInfo& from, SVApi::ServerInfo& to) {
    copyText(from.address, to.address);
    to.port = from.port;
}

void copyScreenConfig(const SVApi::ScreenConfig& from, SVCScreenConfig& to) {
    to.localScreen = from.localScreen;
    copyText(from.id, to.id);
    copyText(from.name, to.name);
    to.pixelWidth = from.pixelWidth;
    to.pixelHeight = from.pixelHeight;
    to.widthMm = from.widthMm;
    to.heightMm = from.heightMm;
}

void copyDeviceConfig(const SVApi::DeviceConfig& from, SVCDeviceConfig& to) {
    to.value = from.value;
    // The length is the target's, so the source field must not be the smaller one.
    std::memcpy(to.shortText, from.shortText, sizeof to.shortText);
    std::memcpy(to.longText, from.longText, sizeof to.longText);
    to.flag = from.flag;
    to.count16 = from.count16;
    // The whole array is copied whatever count16 says, so the count is never used as a bound here.
    std::memcpy(to.values16, from.values16, sizeof to.values16);
    to.count8 = from.count8;
    std::memcpy(to.values8, from.values8, sizeof to.values8);
}

SVApi::DeviceGeometry toDeviceGeometry(const SVCDeviceGeometry& from) {
    SVApi::DeviceGeometry geometry{};
    geometry.first = from.first;
    geometry.second = from.second;
    return geometry;
}

void fillValidationResult(const SVApi::SVValidationResult& from, SVCValidationResult& to) {
    const int cppPoints = numeric_cast<int, unsigned long long>(
        std::extent<decltype(SVApi::SVValidationResult::values)>::value);
    const int cPoints =
        numeric_cast<int, unsigned long long>(std::extent<decltype(SVCValidationResult::values)>::value);
    // The loop below is bounded by the C record's points but also indexes the session's, so the
    // two counts must agree first.
    SV_CHECK_EQ(int, cppPoints, cPoints);
    constexpr std::size_t kValues = std::extent<decltype(SVCValidationResult::values), 1>::value;
    for (int point = 0; point < cPoints; ++point) {
        for (std::size_t k = 0; k < kValues; ++k) {
            to.values[point][k] = from.values[point][k];
        }
    }
}

}  // namespace svcapi
