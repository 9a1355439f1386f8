// The session object behind svapi::SVApi: everything one client session owns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/DataQueueDispatcher.h"
#include "api/LatestItemSlot.h"
#include "common/OwnerTrackingMutex.h"
#include "common/WorkerThread.h"
#include "svapi/SVApi.h"
#include "transport/ServerEndpoint.h"

namespace common {
class CalibrationTargetAnimator;
struct RequestMessage;
struct ServerMessage;
}

namespace svapi {

class CommandQueueDispatcher;

// The invalid sample held before any sample arrived.
SVGazeSample makeInvalidGazeSample();

namespace impl {
// A target coordinate in pixels of the server's screen (screenPixels wide or
// high) as pixels of the local monitor (monitorPixels).
double scaleToMonitor(double value, std::int32_t monitorPixels, std::int32_t screenPixels);
// The server's move duration in microseconds as 100-ns ticks, saturated at
// the ends of the 64-bit range.
std::int64_t moveDurationTicks(std::int64_t microseconds);
}  // namespace impl

// Names the shared memory of one local connect attempt: the low 8 bits of the
// process-wide attempt counter, then the low 24 bits of the process id.
std::int32_t makeLocalSessionId();

// Internal: hidden although the enclosing class is exported.
class __attribute__((visibility("hidden"))) SVApi::Impl {
public:
    explicit Impl(const std::string& clientName);
    // shutdown(), when it has not run yet.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Connecting, server list and disconnecting.
    std::vector<common::ServerEndpoint> requestServerList(common::Ticks timeout, int maxCount,
                                                          bool broadcast);
    // disconnectsSince: a count read by disconnectsSoFar(); a disconnect begun
    // since then fails the connect.
    ReturnConnect connect(std::uint32_t address, std::uint16_t port,
                          std::optional<std::uint64_t> disconnectsSince = std::nullopt);
    std::uint64_t disconnectsSoFar();
    void disconnect();
    bool isConnected();

    // Tracking, eye images, screens and device configuration.
    ReturnStart requestTracking(int trackingValue);
    void unrequestTracking();
    ReturnStreamEyeImages streamEyeImages(bool enable);
    int getAvailableScreens(ScreenConfig* list, int maxCount);
    void getActiveScreen(ScreenConfig& screen);
    ReturnSetActiveScreen setActiveScreen(const char* screenId, DeviceGeometry geometry);
    void getDeviceConfig(DeviceConfig& config);

    // Calibration and validation.
    ReturnCalibrate calibrate(int calibrationValue, int procedureValue, const std::string& path);
    ReturnValidate validate(int procedureValue, const std::string& path, SVValidationResult& result);
    void abortCalibValidation();

    // Polling and listeners.
    ReturnNextData getNextGazeSample(SVGazeSample& out, int timeoutMs);
    ReturnNextData getNextEyeImage(SVEyeImage& out, int timeoutMs);
    ReturnNextData getNextDeviceEvent(DeviceEvent& out, int timeoutMs);
    void registerGazeSampleListener(SVGazeSampleCallback* listener);
    void registerEyeImageListener(SVEyeImageCallback* listener);
    void registerDeviceEventListener(SVDeviceEventCallback* listener);
    void registerGazeEventListener(SVGazeEventCallback* listener);

    // The client name sent in every connect request.
    std::string clientNameText();

    // The destruction order: unregister the listeners (waiting for the
    // deliveries in progress), disconnect, end the notification thread, leave
    // the process without a fatal handler. The object stays usable for the
    // calls a listener makes meanwhile; a second call does nothing. False when
    // the teardown cannot run on this thread (it holds mainLock: the process
    // is ending from inside the session); nothing was done then.
    bool shutdown();

private:
    struct MonitorRect {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    bool notificationLoop();
    // Acts on one notification; false when it breaks the protocol.
    bool handleNotification(const common::ServerMessage& message);
    void reportDeviceEvent(DeviceEvent event);
    void storeDeviceEvent(DeviceEvent event);
    void deliverDeviceEvent(DeviceEvent event);
    // A lost connection (code 15) from this dispatcher: ends it unless a newer
    // connection has replaced it, and reports ConnectionLost before any later
    // connect can complete.
    void handleConnectionLost(const std::shared_ptr<CommandQueueDispatcher>& lost);
    bool dataLoop(impl::DataQueueDispatcher& dispatcher);

    void storeDeviceConfig(const common::ServerMessage& message);
    void storeServerScreen(const common::ServerMessage& message);
    void setCurrentDispatcher(std::shared_ptr<CommandQueueDispatcher> dispatcher);
    void dropDispatchers();
    // Takes back whatever a failed connect attempt had built, under mainLock:
    // afterwards the session is as it was before the attempt.
    void abandonConnect();
    // The connect steps after the checks, under mainLock; may throw.
    ReturnConnect connectLocked(std::uint32_t address, std::uint16_t port);
    // Disconnect; with `lost`, the teardown of that connection after the
    // server or the network ended it, which leaves a newer connection alone.
    // Returns false when it left the session untouched for that reason.
    bool endConnection(const std::shared_ptr<CommandQueueDispatcher>& lost);
    // Joins the data threads that a disconnect on their own thread left
    // running, except the caller's own; outside every session lock.
    void joinRetiredDataWorkers();
    // A server that broke the protocol: its connection counts as lost.
    void treatConnectionAsLost();
    std::optional<common::ServerMessage> sendLocked(const common::RequestMessage& request);

    double toMonitorX(double x) const;
    double toMonitorY(double y) const;
    void calibrationStart(double x, double y);
    void calibrationUpdate(double x, double y, bool firstFlag, bool secondFlag,
                           std::int64_t durationUs);
    void calibrationStop(bool firstFlag, bool secondFlag);
    void releaseTargetKeyboard();

    template <typename T>
    static void reopenSlot(impl::LatestItemSlot<T>& slot);
    template <typename T>
    static void closeSlot(impl::LatestItemSlot<T>& slot);

    template <typename T>
    static ReturnNextData pollSlot(impl::LatestItemSlot<T>& slot, T& out, int timeoutMs);

    // Members in their order of construction.
    std::recursive_mutex eventListenerLock;
    SVDeviceEventCallback* deviceEventListener = nullptr;
    SVGazeEventCallback* gazeEventListener = nullptr;
    std::recursive_mutex dataListenerLock;
    SVGazeSampleCallback* gazeSampleListener = nullptr;
    SVEyeImageCallback* eyeImageListener = nullptr;
    impl::LatestItemSlot<SVGazeSample> gazeSampleSlot;
    impl::LatestItemSlot<SVEyeImage> eyeImageSlot;
    impl::LatestItemSlot<DeviceEvent> deviceEventSlot;
    common::OwnerTrackingMutex mainLock;
    common::ConditionVariable procedureDone;
    common::ConditionVariable dispatcherReady;
    std::string clientName;
    std::unique_ptr<impl::DataQueueDispatcher> dataDispatcher;
    bool remote = false;
    bool disconnected = false;
    std::shared_ptr<CommandQueueDispatcher> commandDispatcher;
    std::unique_ptr<common::WorkerThread> dataWorker;
    std::unique_ptr<common::WorkerThread> notificationWorker;
    bool stopping = false;
    DeviceConfig deviceConfig{};
    ScreenConfig activeScreen{};
    MonitorRect monitorRect;
    std::shared_ptr<common::CalibrationTargetAnimator> animator;
    bool calibrationRunning = false;
    std::optional<ReturnCalibrate> calibrateResult;
    std::optional<ReturnValidate> validateResult;
    std::optional<SVValidationResult> validationValues;

    // Data threads stopped on their own thread (a listener that disconnected,
    // or the process ending there): each ends once its delivery returns and is
    // joined by the next disconnect or connect elsewhere, or by shutdown.
    // Under retiredLock, never mainLock: a disconnect that has done its part
    // must not wait behind a request or a connect that holds mainLock.
    std::mutex retiredLock;
    std::vector<std::unique_ptr<common::WorkerThread>> retiredDataWorkers;
    // Set while the ConnectionLost of a connection the server ended is being
    // delivered; a connect made meanwhile on another thread waits for
    // connectionLostReported. Under mainLock.
    bool connectionLostPending = false;
    common::ConditionVariable connectionLostReported;
    // shutdown() has run; touched by the destroying thread only.
    bool shutDown = false;

    // The command dispatcher of the current connection or connect attempt,
    // reachable without mainLock, so that disconnect can stop it while a
    // request holds mainLock and waits for a reply that never comes.
    common::OwnerTrackingMutex currentDispatcherLock;
    std::shared_ptr<CommandQueueDispatcher> currentDispatcher;
    // Under currentDispatcherLock: disconnects that have begun and not yet
    // taken mainLock. A connect that publishes its dispatcher while one waits
    // stops it, as that disconnect would have, had it been published already.
    int disconnectsWaiting = 0;
    // Under currentDispatcherLock: disconnects begun so far. connect() reads
    // it before its server search, and a disconnect begun during the search
    // ends the connect that follows it.
    std::uint64_t disconnectsBegun = 0;
};

}  // namespace svapi
