#include "api/SVApiImpl.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "api/CommandQueueDispatcher.h"
#include "api/DataQueueDispatcherSharedMem.h"
#include "api/DataQueueDispatcherUdp.h"
#include "api/ValidationValues.h"
#include "common/Assert.h"
#include "common/Log.h"
#include "common/Trace.h"
#include "display/CalibrationTargetAnimator.h"
#include "display/ScreenEnumeration.h"
#include "platform/SharedMemoryCleanup.h"
#include "platform/Threads.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"
#include "transport/ConnectInfoRequester.h"
#include "transport/Ipv4Address.h"

namespace svapi {

namespace {

constexpr std::size_t kMaxClientNameLength = 32;
constexpr std::uint32_t kLocalServerAddress = 0x7F000001;  // 127.0.0.1
constexpr common::Ticks kShowDuration{4000000};            // 0.4 s

// Server reply and notification codes the session acts on.
enum Code : std::int32_t {
    kReplyOk = 0,
    kReplyFailure = 1,
    kReplyRefused = 2,
    kReplyNotConnected = 3,
    kReplyRefusedA = 4,
    kReplyRefusedB = 5,
    kReplyRefusedC = 6,
    kReplyProcedureRefusedA = 7,
    kReplyValidationRefusedB = 8,
    kReplyCalibrationRefusedB = 9,
    kReplyProcedureBusy = 10,
    kReplyConnected = 11,
    kConfigCleared = 12,
    kConfigReceived = 13,
    kDeviceNotice = 14,
    kConnectionLost = 15,
    kScreenChanged = 16,
    kTargetShown = 17,
    kTargetMoved = 18,
    kTargetHidden = 19,
    kCalibrationSucceeded = 20,
    kCalibrationFailed = 21,
    kValidationSucceeded = 22,
    kValidationFailed = 23,
    kGazeEventA = 24,
    kGazeEventB = 25,
};

std::atomic<std::uint32_t> sessionAttemptCounter{0};

// The session whose gaze-sample or eye-image listener this thread is calling,
// if any: its data thread, which a disconnect made from there cannot join.
thread_local const void* dataDeliveryOf = nullptr;

class DataDelivery {
public:
    explicit DataDelivery(const void* session) : previous_(dataDeliveryOf) {
        dataDeliveryOf = session;
    }
    ~DataDelivery() { dataDeliveryOf = previous_; }
    DataDelivery(const DataDelivery&) = delete;
    DataDelivery& operator=(const DataDelivery&) = delete;

private:
    const void* previous_;
};

// Calls a listener on one of the session's threads. An exception that leaves
// the listener is dropped there: the thread goes on delivering and the
// listener stays registered. A thread being cancelled unwinds as it must.
template <typename Call>
void callListener(Call&& call) {
    try {
        call();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        SV_TRACE("callListener", "a listener threw; dropped");
    }
}

// Copies at most maxChars bytes of text up to its first NUL into a field of
// maxChars + 1 bytes, the rest NUL.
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

// The canonical form of an existing file's path; an empty path stays empty.
std::optional<std::string> resolveProcedurePath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return resolved.string();
}

}  // namespace

std::int32_t makeLocalSessionId() {
    const std::uint32_t pid = platform::currentProcessId();
    const std::uint32_t n = sessionAttemptCounter.fetch_add(1);
    if (pid > 0xFFFFFFu) {
        SV_LOG3F("process id %u does not fit in 24 bits", pid);
    }
    if (n > 255) {
        SV_TRACE("makeLocalSessionId", "session counter %u wraps", n);
    }
    return static_cast<std::int32_t>((n << 24) | (pid & 0xFFFFFFu));
}

SVGazeSample makeInvalidGazeSample() {
    SVGazeSample sample{};
    sample.stamp = 0;
    sample.integer = -1;
    double* groups[] = {sample.pair1, sample.pair2, sample.pair3, sample.pair4};
    for (double* pair : groups) {
        pair[0] = SVInvalidValue;
        pair[1] = SVInvalidValue;
    }
    for (int i = 0; i < 3; ++i) {
        sample.triple1[i] = SVInvalidValue;
        sample.triple2[i] = SVInvalidValue;
    }
    sample.single1 = SVInvalidValue;
    sample.single2 = SVInvalidValue;
    return sample;
}

SVApi::Impl::Impl(const std::string& name)
    : gazeSampleSlot(makeInvalidGazeSample()), deviceEventSlot(ScreenChanged), clientName(name) {
    // Every byte of the two records is handed out: none of them is left unset.
    std::memset(&deviceConfig, 0, sizeof deviceConfig);
    std::memset(&activeScreen, 0, sizeof activeScreen);
    common::installDefaultFatalHandler();
    // The record of created names is made before the session, so that it is
    // still there when the C library releases the session at exit (the socket
    // registry, which reader threads may still use then, is never destroyed).
    platform::prepareCreatedObjects();
    if (clientName.empty()) {
        clientName = SV_TEXT("SVApi C++ Client").str();
    } else if (clientName.size() > kMaxClientNameLength) {
        clientName.resize(kMaxClientNameLength);
    }
    notificationWorker = std::make_unique<common::WorkerThread>(
        [this] { return notificationLoop(); }, SV_TEXT("sv-notification").str());
    notificationWorker->start();
}

SVApi::Impl::~Impl() {
    try {
        shutdown();
    } catch (...) {
        // Only a lock or an allocation that fails can get here; the members
        // below still end every thread they own.
    }
}

bool SVApi::Impl::shutdown() {
    if (shutDown) {
        return true;
    }
    if (mainLock.isLockedByCurrentThread()) {
        // The process is ending (exit() or the fatal path) from a session
        // call on this thread: nothing of the session can be taken down here.
        return false;
    }
    shutDown = true;
    registerDeviceEventListener(nullptr);
    registerGazeEventListener(nullptr);
    registerGazeSampleListener(nullptr);
    registerEyeImageListener(nullptr);

    disconnect();

    {
        common::ScopedLock lock(mainLock);
        if (calibrationRunning || !disconnected) {
            common::Assert::fail("", 0,
                                 (SV_TEXT("session destroyed ").str() +
                                  SV_TEXT("while still in service").c_str())
                                     .c_str());
        }
        stopping = true;
        dispatcherReady.notify_all();
    }
    if (!notificationWorker) {
        SV_FAIL("no notifier !");
    }
    // On the notification thread itself (the process ending from one of its
    // listeners) this only marks it stopped; its destructor then lets it go.
    notificationWorker->stop();
    {
        common::ScopedLock lock(mainLock);
        notificationWorker.reset();
        common::setFatalHandler(nullptr, 0);
    }
    joinRetiredDataWorkers();
    return true;
}

std::string SVApi::Impl::clientNameText() {
    common::ScopedLock lock(mainLock);
    return clientName;
}

// --- connecting, server list, disconnecting ---------------------------------

std::vector<common::ServerEndpoint> SVApi::Impl::requestServerList(common::Ticks timeout,
                                                                   int maxCount, bool broadcast) {
    SV_TRACE("requestServerList", "server search, broadcast %d", broadcast ? 1 : 0);
    common::ScopedLock lock(mainLock);
    return common::ConnectInfoRequester::requestServers(timeout.count(), maxCount, broadcast);
}

void SVApi::Impl::setCurrentDispatcher(std::shared_ptr<CommandQueueDispatcher> dispatcher) {
    std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
    currentDispatcher = std::move(dispatcher);
}

void SVApi::Impl::dropDispatchers() {
    setCurrentDispatcher(nullptr);
    commandDispatcher.reset();
    dataDispatcher.reset();
}

void SVApi::Impl::abandonConnect() {
    // A data thread is made last, parked, and never started by a failed
    // attempt: its destructor ends it at once.
    dataWorker.reset();
    dropDispatchers();
}

void SVApi::Impl::joinRetiredDataWorkers() {
    if (dataDeliveryOf == this) {
        // Inside a data listener: a retired thread may be waiting for the
        // listener lock this thread holds.
        return;
    }
    std::vector<std::unique_ptr<common::WorkerThread>> taken;
    {
        std::lock_guard<std::mutex> guard(retiredLock);
        for (auto& worker : retiredDataWorkers) {
            if (!worker->isCurrentThread()) {
                taken.push_back(std::move(worker));
            }
        }
        retiredDataWorkers.erase(
            std::remove(retiredDataWorkers.begin(), retiredDataWorkers.end(), nullptr),
            retiredDataWorkers.end());
    }
    taken.clear();
}

std::uint64_t SVApi::Impl::disconnectsSoFar() {
    std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
    return disconnectsBegun;
}

SVApi::ReturnConnect SVApi::Impl::connect(std::uint32_t address, std::uint16_t port,
                                          std::optional<std::uint64_t> disconnectsSince) {
    SV_TRACE("connect", "connect to %08x port %u", address, static_cast<unsigned>(port));
    joinRetiredDataWorkers();
    common::ScopedLock lock(mainLock);
    // The ConnectionLost of the connection before reaches the application
    // before this one can be up (unless it is that delivery that connects).
    while (connectionLostPending &&
           !(notificationWorker && notificationWorker->isCurrentThread())) {
        common::wait(connectionLostReported, lock);
    }
    if (commandDispatcher) {
        return ConnectFailure;
    }
    if (disconnectsSince && disconnectsSoFar() != *disconnectsSince) {
        // Disconnected while the server was being searched for.
        return ConnectFailure;
    }
    try {
        return connectLocked(address, port);
    } catch (...) {
        // Memory, or a thread the system would not make: the attempt is taken
        // back whole and fails like any other.
        SV_TRACE("connect", "connect attempt abandoned");
        abandonConnect();
        return ConnectFailure;
    }
}

SVApi::ReturnConnect SVApi::Impl::connectLocked(std::uint32_t address, std::uint16_t port) {
    if (calibrationRunning) {
        SV_FAIL("connect in procedure");
    }
    remote = address != kLocalServerAddress;
    const std::int32_t sessionId = makeLocalSessionId();

    std::uint16_t udpPort = 0;
    if (remote) {
        auto udp = std::make_unique<impl::DataQueueDispatcherUdp>(address);
        udpPort = udp->localPort();
        dataDispatcher = std::move(udp);
    } else {
        auto shared = std::make_unique<impl::DataQueueDispatcherSharedMem>(sessionId);
        if (!shared->isValid()) {
            // The session's shared-memory objects could not be made (the name
            // is taken, or the system refused): no data channel, no connect.
            SV_TRACE("connect", "shared memory for session %d unavailable", sessionId);
            return ConnectFailure;
        }
        dataDispatcher = std::move(shared);
    }

    // Published for disconnect before it connects: a disconnect from another
    // thread stops the connection attempt as it stops a request that waits
    // here. One that began before the dispatcher was published stops it now.
    commandDispatcher = std::make_shared<CommandQueueDispatcher>();
    bool disconnectWaits = false;
    {
        std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
        currentDispatcher = commandDispatcher;
        disconnectWaits = disconnectsWaiting > 0;
    }
    if (disconnectWaits) {
        commandDispatcher->stop();
    }
    if (!commandDispatcher->connect(address, port) || !commandDispatcher->isConnected()) {
        abandonConnect();
        return ConnectFailure;
    }

    const common::RequestMessage request =
        remote ? common::makeConnectRequestUdp(udpPort, clientName)
               : common::makeConnectRequestSharedMem(sessionId, clientName);
    const std::optional<common::ServerMessage> reply = commandDispatcher->sendRequest(request);
    if (!reply) {
        abandonConnect();
        return ConnectFailure;
    }
    const std::int32_t code = static_cast<std::int32_t>(reply->code);
    if (code != kReplyConnected || !reply->deviceConfig || !reply->screenConfig) {
        abandonConnect();
        // Codes other than 1, 2, 3 and 11, and a reply 11 without its parts,
        // are a server that breaks the protocol: the connect fails the same way.
        return code == kReplyRefused ? ConnectRefused : ConnectFailure;
    }

    // The data thread works on this connection's dispatcher, which stays alive
    // until the thread is joined. It is made before anything of the session
    // changes, so that a thread the system will not make fails the attempt
    // with nothing to take back but what the attempt built.
    impl::DataQueueDispatcher* data = dataDispatcher.get();
    dataWorker = std::make_unique<common::WorkerThread>([this, data] { return dataLoop(*data); },
                                                        SV_TEXT("sv-data-stream").str());
    storeDeviceConfig(*reply);
    storeServerScreen(*reply);
    disconnected = false;
    reopenSlot(gazeSampleSlot);
    reopenSlot(eyeImageSlot);
    reopenSlot(deviceEventSlot);
    dataWorker->start();
    dispatcherReady.notify_all();
    return ConnectSuccess;
}

template <typename T>
void SVApi::Impl::reopenSlot(impl::LatestItemSlot<T>& slot) {
    common::ScopedLock lock(slot.lock);
    slot.closed = false;
}

template <typename T>
void SVApi::Impl::closeSlot(impl::LatestItemSlot<T>& slot) {
    common::ScopedLock lock(slot.lock);
    slot.closed = true;
    slot.changed.notify_all();
}

void SVApi::Impl::disconnect() { endConnection(nullptr); }

bool SVApi::Impl::endConnection(const std::shared_ptr<CommandQueueDispatcher>& lost) {
    SV_TRACE("disconnect", "disconnect");
    // Reach the dispatcher without mainLock: a request that waits for its reply
    // holds mainLock, and only stopping the dispatcher ends that wait. The
    // teardown of a lost connection stops that connection's dispatcher only.
    std::shared_ptr<CommandQueueDispatcher> dispatcher = lost;
    if (!dispatcher) {
        std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
        dispatcher = currentDispatcher;
        ++disconnectsWaiting;
        ++disconnectsBegun;
    }
    if (dispatcher) {
        dispatcher->stop();
        dispatcher.reset();
    }

    std::shared_ptr<common::CalibrationTargetAnimator> takenAnimator;
    std::unique_ptr<common::WorkerThread> takenWorker;
    std::unique_ptr<impl::DataQueueDispatcher> takenData;
    {
        common::ScopedLock lock(mainLock);
        if (!lost) {
            std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
            --disconnectsWaiting;
        }
        if (lost && commandDispatcher && commandDispatcher != lost) {
            // The application has disconnected and connected again meanwhile:
            // the end of the old connection is nobody's news.
            return false;
        }
        disconnected = true;
        calibrateResult = CalibrationFailure;
        validateResult = ValidationFailure;
        procedureDone.notify_all();
        while (calibrationRunning) {
            common::wait(procedureDone, lock);
        }
        takenAnimator = std::move(animator);
        animator.reset();
        if (commandDispatcher) {
            if (!dataDispatcher) {
                SV_FAIL("command without data !");
            }
            setCurrentDispatcher(nullptr);
            commandDispatcher.reset();
            dispatcherReady.notify_all();
            dataDispatcher->stop();
            takenWorker = std::move(dataWorker);
            takenData = std::move(dataDispatcher);
            closeSlot(gazeSampleSlot);
            closeSlot(eyeImageSlot);
            closeSlot(deviceEventSlot);
        }
        if (calibrationRunning) {
            SV_FAIL("procedure restarted!");
        }
        if (lost) {
            // Stored while no later connect can have completed; the listener
            // gets it before one can (connect waits for the mark's release).
            storeDeviceEvent(ConnectionLost);
            connectionLostPending = true;
        }
    }
    // The data thread is joined outside mainLock: a gaze-sample or eye-image
    // listener may be inside a session call that waits for mainLock, and the
    // join would otherwise wait for that listener for ever. The stopped
    // dispatcher hands the thread nothing more, so it ends after the delivery
    // in progress. On the data thread itself (a data listener that
    // disconnects, or the process ending there) it cannot be joined: it is
    // marked stopped, leaves its loop when the listener returns, and is
    // joined later.
    if (takenWorker && (dataDeliveryOf == this || takenWorker->isCurrentThread())) {
        takenWorker->stop();
        std::lock_guard<std::mutex> guard(retiredLock);
        retiredDataWorkers.push_back(std::move(takenWorker));
    }
    takenWorker.reset();
    takenData.reset();
    if (takenAnimator) {
        takenAnimator->command(common::DrawCommand{common::kDrawHideTarget, 0.0, 0.0, 0, 0, 0});
        takenAnimator.reset();
    }
    joinRetiredDataWorkers();
    return true;
}

bool SVApi::Impl::isConnected() {
    common::ScopedLock lock(mainLock);
    return commandDispatcher != nullptr;
}

void SVApi::Impl::storeDeviceConfig(const common::ServerMessage& message) {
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

void SVApi::Impl::storeServerScreen(const common::ServerMessage& message) {
    if (!message.screenConfig) {
        SV_FAIL("screen part gone");
    }
    const auto& part = *message.screenConfig;
    std::memset(activeScreen.id, 0, sizeof activeScreen.id);
    for (std::size_t i = 0; i < sizeof activeScreen.id && part.screenId[i] != '\0'; ++i) {
        activeScreen.id[i] = part.screenId[i];
    }
    activeScreen.pixelWidth = part.width;
    activeScreen.pixelHeight = part.height;
    activeScreen.widthMm = part.widthMm;
    activeScreen.heightMm = part.heightMm;
    monitorRect.left = -1;
    monitorRect.top = -1;
}

void SVApi::Impl::treatConnectionAsLost() {
    std::shared_ptr<CommandQueueDispatcher> dispatcher;
    {
        std::lock_guard<common::OwnerTrackingMutex> guard(currentDispatcherLock);
        dispatcher = currentDispatcher;
    }
    if (dispatcher) {
        dispatcher->treatAsLost();
    }
}

std::optional<common::ServerMessage> SVApi::Impl::sendLocked(
    const common::RequestMessage& request) {
    return commandDispatcher->sendRequest(request);
}

// --- tracking, eye images, screens, device configuration --------------------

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
    switch (static_cast<std::int32_t>(reply->code)) {
        case kReplyOk: return StartSuccess;
        case kReplyFailure: return StartFailure;
        case kReplyNotConnected: return StartNotConnected;
        case kReplyRefusedA: return StartRefusedA;
        case kReplyRefusedB: return StartRefusedB;
        case kReplyRefusedC: return StartRefusedC;
        default:
            treatConnectionAsLost();
            return StartNotConnected;
    }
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
    const common::ScreenRecord* chosen = nullptr;
    for (const auto& screen : screens) {
        // A monitor the display reports without a name cannot be named to the
        // server, whose request needs the id.
        if (screen.id.empty()) {
            continue;
        }
        if (screenId == nullptr ? screen.primary : screen.id == screenId) {
            chosen = &screen;
            break;
        }
    }
    if (chosen == nullptr) {
        return SetScreenNotFound;
    }
    const ScreenConfig record = makeLocalScreenRecord(*chosen);
    const auto reply = sendLocked(common::makeSetActiveScreenRequest(
        chosen->id, chosen->pixelWidth, chosen->pixelHeight, static_cast<double>(chosen->widthMm),
        static_cast<double>(chosen->heightMm), geometry.first, geometry.second));
    if (!reply || static_cast<std::int32_t>(reply->code) != kReplyOk) {
        return SetScreenFailure;
    }
    activeScreen = record;
    monitorRect = MonitorRect{chosen->x, chosen->y, chosen->horzRes,
                              chosen->vertRes};
    return SetScreenSuccess;
}

void SVApi::Impl::getDeviceConfig(DeviceConfig& config) {
    common::ScopedLock lock(mainLock);
    std::memcpy(&config, &deviceConfig, sizeof config);
}

// --- calibration and validation ---------------------------------------------

SVApi::ReturnCalibrate SVApi::Impl::calibrate(int calibrationValue, int procedureValue,
                                              const std::string& path) {
    SV_TRACE("calibrate", "calibrate %d %d", calibrationValue, procedureValue);
    common::ScopedLock lock(mainLock);
    if (!commandDispatcher || disconnected) {
        return CalibrationNotConnected;
    }
    if (calibrationRunning) {
        return CalibrationBusy;
    }
    common::RequestMessage request =
        common::makeRequest(common::RequestKind::Calibrate, calibrationValue);
    const std::optional<std::string> resolved = resolveProcedurePath(path);
    if (!resolved) {
        return CalibrationFailure;
    }
    request.procedureValue = procedureValue;
    request.procedurePath = *resolved;
    const auto reply = sendLocked(request);
    if (!reply) {
        return CalibrationNotConnected;
    }
    switch (static_cast<std::int32_t>(reply->code)) {
        case kReplyOk: break;
        case kReplyFailure: return CalibrationFailure;
        case kReplyNotConnected: return CalibrationNotConnected;
        case kReplyProcedureRefusedA: return CalibrationRefusedA;
        case kReplyCalibrationRefusedB: return CalibrationRefusedB;
        case kReplyProcedureBusy: return CalibrationBusy;
        default:
            treatConnectionAsLost();
            return CalibrationFailure;
    }
    calibrateResult.reset();
    calibrationRunning = true;
    while (!calibrateResult) {
        common::wait(procedureDone, lock);
    }
    calibrationRunning = false;
    procedureDone.notify_all();
    return *calibrateResult;
}

SVApi::ReturnValidate SVApi::Impl::validate(int procedureValue, const std::string& path,
                                            SVValidationResult& out) {
    SV_TRACE("validate", "validate %d", procedureValue);
    common::ScopedLock lock(mainLock);
    if (!commandDispatcher || disconnected) {
        out = impl::makeInvalidValidationResult();
        return ValidationNotConnected;
    }
    if (calibrationRunning) {
        return ValidationBusy;
    }
    common::RequestMessage request =
        common::makeRequest(common::RequestKind::Validate, std::nullopt);
    const std::optional<std::string> resolved = resolveProcedurePath(path);
    if (!resolved) {
        return ValidationFailure;
    }
    request.procedureValue = procedureValue;
    request.procedurePath = *resolved;
    const auto reply = sendLocked(request);
    if (!reply) {
        out = impl::makeInvalidValidationResult();
        return ValidationNotConnected;
    }
    ReturnValidate refusal;
    switch (static_cast<std::int32_t>(reply->code)) {
        case kReplyOk: refusal = ValidationSuccess; break;
        case kReplyFailure: refusal = ValidationFailure; break;
        case kReplyNotConnected: refusal = ValidationNotConnected; break;
        case kReplyProcedureRefusedA: refusal = ValidationRefusedA; break;
        case kReplyValidationRefusedB: refusal = ValidationRefusedB; break;
        case kReplyProcedureBusy: refusal = ValidationBusy; break;
        default:
            treatConnectionAsLost();
            refusal = ValidationFailure;
            break;
    }
    if (static_cast<std::int32_t>(reply->code) != kReplyOk) {
        out = impl::makeInvalidValidationResult();
        return refusal;
    }
    validateResult.reset();
    validationValues.reset();
    calibrationRunning = true;
    while (!validateResult) {
        common::wait(procedureDone, lock);
    }
    calibrationRunning = false;
    procedureDone.notify_all();
    if (validationValues) {
        out = *validationValues;
    }
    return *validateResult;
}

void SVApi::Impl::abortCalibValidation() {
    SV_TRACE("abortCalibValidation", "abort the procedure");
    common::ScopedLock lock(mainLock);
    if (commandDispatcher && calibrationRunning) {
        sendLocked(common::makeRequest(common::RequestKind::AbortCalibValidation, std::nullopt));
    }
}

double impl::scaleToMonitor(double value, std::int32_t monitorPixels, std::int32_t screenPixels) {
    return static_cast<double>(monitorPixels) * value / static_cast<double>(screenPixels);
}

std::int64_t impl::moveDurationTicks(std::int64_t microseconds) {
    // The server's value is taken as it comes; one that does not fit in ticks
    // lasts as long as ticks can say.
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(microseconds, std::int64_t{10}, &ticks)) {
        return microseconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min();
    }
    return ticks;
}

double SVApi::Impl::toMonitorX(double x) const {
    return impl::scaleToMonitor(x, monitorRect.width, activeScreen.pixelWidth);
}

double SVApi::Impl::toMonitorY(double y) const {
    return impl::scaleToMonitor(y, monitorRect.height, activeScreen.pixelHeight);
}

void SVApi::Impl::calibrationStart(double x, double y) {
    {
        std::shared_ptr<common::CalibrationTargetAnimator> old;
        {
            common::ScopedLock lock(mainLock);
            old = std::move(animator);
            animator.reset();
        }
        // The old animator and its window go before a new one exists.
    }
    std::shared_ptr<common::CalibrationTargetAnimator> created;
    double targetX = 0.0;
    double targetY = 0.0;
    bool procedure = false;
    {
        common::ScopedLock lock(mainLock);
        if (disconnected) {
            return;
        }
        if (monitorRect.left == -1) {
            // No local monitor is known since the last connect or screen
            // change: there is nowhere to show the target.
            SV_TRACE("calibrationStart", "no active screen, target not shown");
            return;
        }
        created = std::make_shared<common::CalibrationTargetAnimator>(
            [this] { abortCalibValidation(); }, monitorRect.left, monitorRect.top);
        animator = created;
        targetX = toMonitorX(x);
        targetY = toMonitorY(y);
        procedure = calibrationRunning;
    }
    created->command(
        common::DrawCommand{common::kDrawShow, targetX, targetY, 1, 1, kShowDuration.count()});
    // The keyboard, so that Escape reaches the target, only while Escape can
    // abort something.
    created->holdKeyboard(procedure);
}

// The procedure has ended: a target still shown gives the keyboard back.
void SVApi::Impl::releaseTargetKeyboard() {
    std::shared_ptr<common::CalibrationTargetAnimator> current;
    {
        common::ScopedLock lock(mainLock);
        current = animator;
    }
    if (current) {
        current->holdKeyboard(false);
    }
}

void SVApi::Impl::calibrationUpdate(double x, double y, bool firstFlag, bool secondFlag,
                                    std::int64_t durationUs) {
    std::shared_ptr<common::CalibrationTargetAnimator> current;
    double targetX = 0.0;
    double targetY = 0.0;
    {
        common::ScopedLock lock(mainLock);
        current = animator;
        targetX = toMonitorX(x);
        targetY = toMonitorY(y);
    }
    if (current) {
        current->command(common::DrawCommand{common::kDrawMove, targetX, targetY,
                                             static_cast<std::uint8_t>(firstFlag),
                                             static_cast<std::uint8_t>(secondFlag),
                                             impl::moveDurationTicks(durationUs)});
    }
}

void SVApi::Impl::calibrationStop(bool firstFlag, bool secondFlag) {
    std::shared_ptr<common::CalibrationTargetAnimator> current;
    {
        common::ScopedLock lock(mainLock);
        current = std::move(animator);
        animator.reset();
    }
    if (current) {
        current->command(common::DrawCommand{common::kDrawHideTarget, 0.0, 0.0,
                                             static_cast<std::uint8_t>(firstFlag),
                                             static_cast<std::uint8_t>(secondFlag), 0});
    }
}

// --- notification loop ------------------------------------------------------

void SVApi::Impl::reportDeviceEvent(DeviceEvent event) {
    storeDeviceEvent(event);
    deliverDeviceEvent(event);
}

void SVApi::Impl::storeDeviceEvent(DeviceEvent event) {
    common::ScopedLock lock(deviceEventSlot.lock);
    deviceEventSlot.value = event;
    deviceEventSlot.fresh = true;
    deviceEventSlot.changed.notify_all();
}

void SVApi::Impl::deliverDeviceEvent(DeviceEvent event) {
    std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
    if (deviceEventListener) {
        callListener([&] { deviceEventListener->onDeviceEvent(event); });
    }
}

void SVApi::Impl::handleConnectionLost(const std::shared_ptr<CommandQueueDispatcher>& lost) {
    if (!endConnection(lost)) {
        return;
    }
    struct ReleaseMark {
        SVApi::Impl& session;
        ~ReleaseMark() {
            common::ScopedLock lock(session.mainLock);
            session.connectionLostPending = false;
            session.connectionLostReported.notify_all();
        }
    } release{*this};
    deliverDeviceEvent(ConnectionLost);
}

bool SVApi::Impl::notificationLoop() {
    std::shared_ptr<CommandQueueDispatcher> dispatcher;
    {
        common::ScopedLock lock(mainLock);
        while (!commandDispatcher) {
            if (stopping) {
                return false;
            }
            common::wait(dispatcherReady, lock);
        }
        if (stopping) {
            return false;
        }
        dispatcher = commandDispatcher;
    }
    const std::optional<common::ServerMessage> message = dispatcher->nextNotification();
    if (!message) {
        // The dispatcher has closed and holds nothing more: wait until the
        // disconnect in progress (or a later connect) replaces it instead of
        // asking it again at once.
        common::ScopedLock lock(mainLock);
        while (commandDispatcher == dispatcher && !stopping) {
            common::wait(dispatcherReady, lock);
        }
        return true;
    }
    if (static_cast<std::int32_t>(message->code) == kConnectionLost) {
        handleConnectionLost(dispatcher);
        return true;
    }
    if (!handleNotification(*message)) {
        // A notification that breaks the protocol: the server can no longer
        // be trusted, so the connection counts as lost.
        SV_TRACE("notificationLoop", "malformed notification %d",
                 static_cast<int>(message->code));
        dispatcher->treatAsLost();
    }
    return true;
}

bool SVApi::Impl::handleNotification(const common::ServerMessage& message) {
    switch (static_cast<std::int32_t>(message.code)) {
        case kConfigCleared:
            {
                common::ScopedLock lock(mainLock);
                std::memset(&deviceConfig, 0, sizeof deviceConfig);
            }
            reportDeviceEvent(DeviceConfigCleared);
            return true;
        case kConfigReceived:
            if (!message.deviceConfig) {
                return false;
            }
            {
                common::ScopedLock lock(mainLock);
                storeDeviceConfig(message);
            }
            reportDeviceEvent(DeviceConfigReceived);
            return true;
        case kDeviceNotice:
            reportDeviceEvent(DeviceNotice);
            return true;
        case kConnectionLost:
            // Handled by the loop, which knows the connection it came from.
            return true;
        case kScreenChanged:
            if (!message.screenConfig) {
                return false;
            }
            {
                common::ScopedLock lock(mainLock);
                storeServerScreen(message);
            }
            reportDeviceEvent(ScreenChanged);
            return true;
        case kTargetShown:
            if (!message.targetPosition) {
                return false;
            }
            calibrationStart(message.targetPosition->x, message.targetPosition->y);
            return true;
        case kTargetMoved:
            if (!message.targetPosition || !message.targetFlags || !message.targetDuration) {
                return false;
            }
            calibrationUpdate(message.targetPosition->x, message.targetPosition->y, message.targetFlags->firstFlag,
                              message.targetFlags->secondFlag, message.targetDuration->duration);
            return true;
        case kTargetHidden:
            if (!message.targetFlags) {
                return false;
            }
            calibrationStop(message.targetFlags->firstFlag, message.targetFlags->secondFlag);
            return true;
        case kCalibrationSucceeded:
        case kCalibrationFailed:
            {
                common::ScopedLock lock(mainLock);
                if (calibrationRunning) {
                    calibrateResult = static_cast<std::int32_t>(message.code) ==
                                              kCalibrationSucceeded
                                          ? CalibrationSuccess
                                          : CalibrationFailure;
                }
                procedureDone.notify_all();
            }
            releaseTargetKeyboard();
            return true;
        case kValidationSucceeded:
            {
                common::ScopedLock lock(mainLock);
                if (calibrationRunning) {
                    if (!message.validation) {
                        return false;
                    }
                    const std::optional<SVValidationResult> values =
                        impl::computeValidationValues(message.validation->entries);
                    if (!values) {
                        return false;
                    }
                    validateResult = ValidationSuccess;
                    validationValues = *values;
                }
                procedureDone.notify_all();
            }
            releaseTargetKeyboard();
            return true;
        case kValidationFailed:
            {
                common::ScopedLock lock(mainLock);
                if (calibrationRunning) {
                    validateResult = ValidationFailure;
                }
                procedureDone.notify_all();
            }
            releaseTargetKeyboard();
            return true;
        case kGazeEventA:
        case kGazeEventB:
            {
                if (!message.gazeEvent) {
                    return false;
                }
                const auto& g = *message.gazeEvent;
                std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
                if (gazeEventListener) {
                    if (static_cast<std::int32_t>(message.code) == kGazeEventA) {
                        const GazeEventA event{g.stamp1, g.integer1, g.real1,
                                               g.real2};
                        callListener([&] { gazeEventListener->onGazeEventA(event); });
                    } else {
                        const GazeEventB event{g.stamp2, g.stamp1,  g.integer2,
                                               g.integer1, g.real1, g.real2};
                        callListener([&] { gazeEventListener->onGazeEventB(event); });
                    }
                }
            }
            return true;
        default:
            return false;
    }
}

// --- data loop, polling and listeners ---------------------------------------

bool SVApi::Impl::dataLoop(impl::DataQueueDispatcher& dispatcher) {
    impl::DataQueueItem item = dispatcher.nextData();
    if (item.gazeSample) {
        {
            common::ScopedLock lock(gazeSampleSlot.lock);
            gazeSampleSlot.value = *item.gazeSample;
            gazeSampleSlot.fresh = true;
            gazeSampleSlot.changed.notify_all();
        }
        std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
        if (gazeSampleListener) {
            const DataDelivery delivery(this);
            callListener([&] { gazeSampleListener->onGazeSample(*item.gazeSample); });
        }
    }
    if (item.eyeImage) {
        {
            common::ScopedLock lock(eyeImageSlot.lock);
            std::memcpy(eyeImageSlot.value.data, item.eyeImage->data, sizeof eyeImageSlot.value.data);
            eyeImageSlot.fresh = true;
            eyeImageSlot.changed.notify_all();
        }
        std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
        if (eyeImageListener) {
            const DataDelivery delivery(this);
            callListener([&] { eyeImageListener->onEyeImage(*item.eyeImage); });
        }
    }
    return true;
}

template <typename T>
SVApi::ReturnNextData SVApi::Impl::pollSlot(impl::LatestItemSlot<T>& slot, T& out, int timeoutMs) {
    common::ScopedLock lock(slot.lock);
    ReturnNextData result = NextDataNone;
    auto take = [&slot, &result]() {
        if (slot.closed) {
            result = NextDataClosed;
            return true;
        }
        if (slot.fresh) {
            slot.fresh = false;
            result = NextDataNew;
            return true;
        }
        return false;
    };
    if (!take() && timeoutMs >= 1) {
        common::waitFor(slot.changed, lock,
                        common::Ticks{static_cast<std::int64_t>(timeoutMs) *
                                      common::kTicksPerMillisecond});
        take();
    }
    out = slot.value;
    return result;
}

SVApi::ReturnNextData SVApi::Impl::getNextGazeSample(SVGazeSample& out, int timeoutMs) {
    return pollSlot(gazeSampleSlot, out, timeoutMs);
}

SVApi::ReturnNextData SVApi::Impl::getNextEyeImage(SVEyeImage& out, int timeoutMs) {
    return pollSlot(eyeImageSlot, out, timeoutMs);
}

SVApi::ReturnNextData SVApi::Impl::getNextDeviceEvent(DeviceEvent& out, int timeoutMs) {
    return pollSlot(deviceEventSlot, out, timeoutMs);
}

void SVApi::Impl::registerGazeSampleListener(SVGazeSampleCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
    gazeSampleListener = listener;
}

void SVApi::Impl::registerEyeImageListener(SVEyeImageCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
    eyeImageListener = listener;
}

void SVApi::Impl::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
    deviceEventListener = listener;
}

void SVApi::Impl::registerGazeEventListener(SVGazeEventCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
    gazeEventListener = listener;
}

}  // namespace svapi
