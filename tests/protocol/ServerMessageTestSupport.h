// Fully populated server messages for the encoder and decoder tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/ServerMessage.h"

namespace wiretest {

// The id is 32 bytes of raw storage, filled here with 12 name characters and one stray byte behind
// them.
inline common::ScreenConfigPart sampleScreen() {
    common::ScreenConfigPart p;
    const char id[] = "\\\\.\\DISPLAY1";
    // sizeof counts the terminator too, so the subtraction copies the characters alone.
    std::memcpy(p.screenId.data(), id, sizeof id - 1);
    p.screenId[20] = 'z';  // bytes after the first NUL travel too
    p.width = 1920;
    // A negative height shows that the field travels as a signed number.
    p.height = -1080;
    p.widthMm = 531.5;
    p.heightMm = 299.25;
    return p;
}

// The default texts are 10 and 6 bytes long, and the size and offset sums in the tests rely on
// that; changing them means changing those sums.
inline common::DeviceConfigPart sampleDevice(std::string first = "first text",
                                             std::string second = "second") {
    common::DeviceConfigPart p;
    p.value = 0x1122334455667788ull;
    p.firstText = std::move(first);
    p.secondText = std::move(second);
    p.flag = true;
    // 300 and 256 need their high byte while 255 and 1 do not, so a swapped or dropped byte
    // changes a value.
    p.values16 = {300, 255, 0, 1, 256};
    p.values8 = {1, 2, 3, 4, 5};
    return p;
}

// Every part engaged, with values that differ from each other and from the defaults.
inline common::ServerMessage fullMessage(std::int32_t code) {
    common::ServerMessage m(static_cast<common::ServerMessageCode>(code));
    m.deviceConfig = sampleDevice();
    m.screenConfig = sampleScreen();
    m.targetPosition = common::TargetPositionPart{960.5, -540.25};
    // Two different flags, so that exchanging them would alter the bytes.
    m.targetFlags = common::TargetFlagsPart{true, false};
    m.targetDuration = common::TargetDurationPart{-1234567890123ll};
    common::ValidationPart f;
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t j = 0; j < 12; ++j) {
            // Each entry encodes its own position: entries[2][5] is 205.5.
            f.entries[k][j] = static_cast<double>(k * 100 + j) + 0.5;
        }
    }
    m.validation = f;
    m.gazeEvent = common::GazeEventPart{1.5, -2.5, 7, -8, 1ll << 40, -(1ll << 41)};
    return m;
}

// The same message with only the parts its code carries.
inline common::ServerMessage carriedOnly(const common::ServerMessage& full) {
    // partsOfCode decides what is kept, so the expected message follows the same table of codes
    // for every test that uses it.
    const common::CodeParts parts = common::partsOfCode(static_cast<std::int32_t>(full.code));
    common::ServerMessage m(full.code);
    if (parts.deviceConfig) m.deviceConfig = full.deviceConfig;
    if (parts.screenConfig) m.screenConfig = full.screenConfig;
    if (parts.targetPosition) m.targetPosition = full.targetPosition;
    if (parts.targetFlags) m.targetFlags = full.targetFlags;
    if (parts.targetDuration) m.targetDuration = full.targetDuration;
    if (parts.validation) m.validation = full.validation;
    if (parts.gazeEvent) m.gazeEvent = full.gazeEvent;
    return m;
}

}  // namespace wiretest
