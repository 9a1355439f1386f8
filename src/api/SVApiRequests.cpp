// Requests: tracking, eye images, screens and the device configuration.
#include "api/SVApiImpl.h"

#include <cstring>

#include "api/CommandQueueDispatcher.h"
#include "api/ReplyCode.h"
#include "common/Assert.h"
#include "common/Trace.h"
#include "display/ScreenEnumeration.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace svapi {

namespace {

// Copies text up to its first NUL, at most textSize bytes and at most
// fieldSize - 1, into a field of fieldSize bytes; the rest of the field is NUL.
void copyTextField(char* field, std::size_t fieldSize, const char* text, std::size_t textSize) {
    std::memset(field, 0, fieldSize);
    std::size_t n = 0;
    while (n < textSize && n + 1 < fieldSize && text[n] != '\0') {
        ++n;
    }
    std::memcpy(field, text, n);
}

SVApi::ScreenConfig makeLocalScreenRecord(const common::ScreenRecord& screen) {
    SVApi::ScreenConfig record{};
    record.localScreen = 1;
    copyTextField(record.id, sizeof record.id, screen.id.data(), screen.id.size());
    copyTextField(record.name, sizeof record.name, screen.name.data(), screen.name.size());
    record.pixelWidth = screen.pixelWidth;
    record.pixelHeight = screen.pixelHeight;
    record.widthMm = static_cast<double>(screen.widthMm);
    record.heightMm = static_cast<double>(screen.heightMm);
    return record;
}

// The screen setActiveScreen names: the one with that id, or the primary one
// for a null id. A monitor the display reports without a name cannot be named
// to the server, whose request needs the id.
const common::ScreenRecord* findScreen(const std::vector<common::ScreenRecord>& screens,
                                       const char* screenId) {
    for (const auto& screen : screens) {
        if (screen.id.empty()) {
            continue;
        }
        if (screenId == nullptr ? screen.primary : screen.id == screenId) {
            return &screen;
        }
    }
    return nullptr;
}

// The tracking request's result for a reply code; nothing for a code the
// request does not know.
std::optional<SVApi::ReturnStart> trackingResult(std::int32_t code) {
    switch (code) {
        case impl::kReplyOk: return SVApi::StartSuccess;
        case impl::kReplyFailure: return SVApi::StartFailure;
        case impl::kReplyNotConnected: return SVApi::StartNotConnected;
        case impl::kReplyRefusedA: return SVApi::StartRefusedA;
        case impl::kReplyRefusedB: return SVApi::StartRefusedB;
        case impl::kReplyRefusedC: return SVApi::StartRefusedC;
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<common::ServerMessage> SVApi::Impl::sendLocked(
    const common::RequestMessage& request) {
    requireMainLock();
    return commandDispatcher->sendRequest(request);
}

void SVApi::Impl::treatConnectionAsLost() {
    std::shared_ptr<CommandQueueDispatcher> dispatcher;
    {
        common::ScopedLock guard(currentDispatcherLock);
        dispatcher = currentDispatcher;
    }
    if (dispatcher) {
        dispatcher->treatAsLost();
    }
}

// --- tracking and eye images -------------------------------------------------

SVApi::ReturnStart SVApi::Impl::requestTracking(int trackingValue) {
    SV_TRACE("requestTracking", "tracking value %d", trackingValue);
    common::ScopedLock lock(mainLock);
    if (!commandDispatcher) {
        return StartNotConnected;
    }
    while (calibrationRunning) {
        common::wait(procedureDone, lock);
    }
    if (!commandDispatcher) {
        return StartNotConnected;
    }
    const auto reply = sendLocked(
        common::makeRequest(common::RequestKind::RequestTracking, trackingValue));
    if (!reply) {
        return StartNotConnected;
    }
    const std::optional<ReturnStart> result = trackingResult(impl::replyCode(*reply));
    if (!result) {
        treatConnectionAsLost();
        return StartNotConnected;
    }
    return *result;
}

void SVApi::Impl::unrequestTracking() {
    SV_TRACE("unrequestTracking", "stop tracking");
    common::ScopedLock lock(mainLock);
    if (commandDispatcher) {
        sendLocked(common::makeRequest(common::RequestKind::UnrequestTracking, std::nullopt));
    }
}

SVApi::ReturnStreamEyeImages SVApi::Impl::streamEyeImages(bool enable) {
    SV_TRACE("streamEyeImages", "eye images %d", enable ? 1 : 0);
    common::ScopedLock lock(mainLock);
    if (!commandDispatcher) {
        return StreamNotConnected;
    }
    if (remote) {
        return StreamUnavailable;
    }
    const auto reply =
        sendLocked(common::makeRequest(common::RequestKind::StreamEyeImages, enable ? 1 : 0));
    return reply ? StreamSuccess : StreamNoReply;
}

// --- screens -----------------------------------------------------------------

// The enumeration talks to the X server, which may be slow to answer: it
// reads no session state and runs without mainLock.
int SVApi::Impl::getAvailableScreens(ScreenConfig* list, int maxCount) {
    if (list == nullptr || maxCount < 1) {
        return 0;
    }
    const std::vector<common::ScreenRecord> screens = common::enumerateScreens();
    int written = 0;
    for (const auto& screen : screens) {
        if (written >= maxCount) {
            break;
        }
        list[written++] = makeLocalScreenRecord(screen);
    }
    return written;
}

// Whole records, alignment bytes included.
void SVApi::Impl::getActiveScreen(ScreenConfig& screen) {
    common::ScopedLock lock(mainLock);
    std::memcpy(&screen, &activeScreen, sizeof screen);
}

SVApi::ReturnSetActiveScreen SVApi::Impl::setActiveScreen(const char* screenId,
                                                          DeviceGeometry geometry) {
    SV_TRACE("setActiveScreen", "set the active screen");
    // The screens are read before mainLock is taken (the X server may be
    // slow to answer), and read again when a procedure ended meanwhile.
    std::vector<common::ScreenRecord> screens = common::enumerateScreens();
    common::ScopedLock lock(mainLock);
    while (calibrationRunning) {
        while (calibrationRunning) {
            common::wait(procedureDone, lock);
        }
        lock.unlock();
        screens = common::enumerateScreens();
        lock.lock();
    }
    if (!commandDispatcher) {
        return SetScreenFailure;
    }
    const common::ScreenRecord* chosen = findScreen(screens, screenId);
    if (chosen == nullptr) {
        return SetScreenNotFound;
    }
    const ScreenConfig record = makeLocalScreenRecord(*chosen);
    const auto reply = sendLocked(common::makeSetActiveScreenRequest(
        chosen->id, chosen->pixelWidth, chosen->pixelHeight, static_cast<double>(chosen->widthMm),
        static_cast<double>(chosen->heightMm), geometry.first, geometry.second));
    if (!reply || impl::replyCode(*reply) != impl::kReplyOk) {
        return SetScreenFailure;
    }
    activeScreen = record;
    monitorRect = MonitorRect{chosen->x, chosen->y, chosen->horzRes, chosen->vertRes, chosen->id};
    return SetScreenSuccess;
}

void SVApi::Impl::storeServerScreenLocked(const common::ServerMessage& message) {
    requireMainLock();
    if (!message.screenConfig) {
        SV_FAIL("screen part gone");
    }
    const auto& part = *message.screenConfig;
    // Copied by hand, not as a C text: the part's id is NUL-padded, but one of
    // all 32 characters fills it with no terminator, so a text copy would read
    // past its end. Such an id fills our 32-byte field just as it stands.
    std::memset(activeScreen.id, 0, sizeof activeScreen.id);
    for (std::size_t i = 0; i < sizeof activeScreen.id && part.screenId[i] != '\0'; ++i) {
        activeScreen.id[i] = part.screenId[i];
    }
    activeScreen.pixelWidth = part.width;
    activeScreen.pixelHeight = part.height;
    activeScreen.widthMm = part.widthMm;
    activeScreen.heightMm = part.heightMm;
    // No local monitor is known for this screen until setActiveScreen names one.
    monitorRect.left = -1;
    monitorRect.top = -1;
}

// --- device configuration ----------------------------------------------------

void SVApi::Impl::getDeviceConfig(DeviceConfig& config) {
    common::ScopedLock lock(mainLock);
    std::memcpy(&config, &deviceConfig, sizeof config);
}

void SVApi::Impl::storeDeviceConfigLocked(const common::ServerMessage& message) {
    requireMainLock();
    if (!message.deviceConfig) {
        SV_FAIL("device part gone");
    }
    const auto& part = *message.deviceConfig;
    DeviceConfig config;
    std::memset(&config, 0, sizeof config);
    config.value = part.value;
    copyTextField(config.shortText, sizeof config.shortText, part.secondText.data(),
                  part.secondText.size());
    copyTextField(config.longText, sizeof config.longText, part.firstText.data(),
                  part.firstText.size());
    config.flag = part.flag ? 1 : 0;
    for (int i = 0; i < 5 && part.values16[i] != 0; ++i) {
        config.values16[config.count16++] = part.values16[i];
    }
    for (int i = 0; i < 5 && part.values8[i] != 0; ++i) {
        config.values8[config.count8++] = part.values8[i];
    }
    std::memcpy(&deviceConfig, &config, sizeof deviceConfig);
}

}  // namespace svapi
