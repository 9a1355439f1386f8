/*
 * Converts bytes to hexadecimal text and back, treating a result of unexpected length as a broken
 * internal rule, but malformed input as an empty result.
 */
#include "common/HexText.h"

#include "common/Assert.h"
#include "common/TextFormat.h"
#include "common/TextUtils.h"

namespace common {

namespace {

[[noreturn]] void failWrongLength() {
    Assert::fail("", 0, SV_TEXT_N(32, "hexadecimal text of wrong length").c_str());
}

}  // namespace

std::string hexEncode(const std::uint8_t* data, std::size_t n) {
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text += formatText(SV_TEXT_N(6, "%02hhx"), static_cast<unsigned char>(data[i]));
    }
    if (text.size() != 2 * n) {
        failWrongLength();
    }
    return text;
}

// "0aFF" gives the bytes 10 and 255. Empty text also gives no bytes, so a caller that must tell it
// from malformed text has to check the text itself.
std::vector<std::uint8_t> hexDecode(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (text.size() % 2 != 0) {
        return bytes;
    }
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::int32_t value = 0;
        if (!parseInt32(text.substr(i, 2), value, 16)) {
            return {};
        }
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    if (bytes.size() != text.size() / 2) {
        failWrongLength();
    }
    return bytes;
}

}  // namespace common
