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

    // The last steps of shutdown(): marks the session stopping and ends the
    // notification thread.
    void endNotificationThread();

    // A name ending in Locked marks a function that expects mainLock held by
    // the calling thread; it checks that it is (a broken rule is fatal).
    void requireMainLock() const;

    // Connecting (SVApiConnection.cpp). The steps of connect after its
    // checks, under mainLock; may throw.
    ReturnConnect connectLocked(std::uint32_t address, std::uint16_t port);
    // The data channel of the attempt: UDP for a remote server (its local
    // port in udpPort), shared memory for the local one. False when the
    // shared-memory objects cannot be made.
    bool openDataChannelLocked(std::uint32_t address, std::int32_t sessionId,
                               std::uint16_t& udpPort);
    // Publishes the attempt's command dispatcher for disconnect and connects
    // it; false when the connection cannot be made.
    bool openCommandChannelLocked(std::uint32_t address, std::uint16_t port);
    // Takes the server's connect reply into the session and starts the data
    // thread: the connection is up.
    void startConnectionLocked(const common::ServerMessage& reply);
    // Takes back whatever a failed connect attempt had built: afterwards the
    // session is as it was before the attempt.
    void abandonConnectLocked();
    void setCurrentDispatcher(std::shared_ptr<CommandQueueDispatcher> dispatcher);
    void dropDispatchersLocked();

    // Disconnecting (SVApiConnection.cpp). What a disconnect takes out of
    // the session under mainLock and lets go of after releasing it.
    struct TakenConnection {
        std::shared_ptr<common::CalibrationTargetAnimator> animator;
        std::unique_ptr<common::WorkerThread> dataWorker;
        std::unique_ptr<impl::DataQueueDispatcher> dataDispatcher;
    };
    // Disconnect; with `lost`, the teardown of that connection after the
    // server or the network ended it, which leaves a newer connection alone.
    // Returns false when it left the session untouched for that reason.
    bool endConnection(const std::shared_ptr<CommandQueueDispatcher>& lost);
    // Stops the dispatcher a disconnect ends (`lost`, or the current one),
    // without mainLock; a plain disconnect counts itself as waiting.
    void stopEndingDispatcher(const std::shared_ptr<CommandQueueDispatcher>& lost);
    // Marks the session disconnected: a procedure in progress ends with
    // failure, and this waits until its call has returned.
    void markDisconnectedLocked(common::ScopedLock& lock);
    // Takes the connection's dispatchers, data thread and target out of the
    // session and closes the slots.
    TakenConnection takeConnectionLocked();
    // Outside every session lock: joins the data thread (or retires it when
    // this is that thread), then lets the data channel and the target go.
    void releaseConnection(TakenConnection taken);
    // Joins the data threads that a disconnect on their own thread left
    // running, except the caller's own; outside every session lock.
    void joinRetiredDataWorkers();

    // Requests (SVApiRequests.cpp). The server's reply to a request, nothing
    // when it gave none.
    std::optional<common::ServerMessage> sendLocked(const common::RequestMessage& request);
    // A server that broke the protocol: its connection counts as lost.
    void treatConnectionAsLost();
    void storeDeviceConfigLocked(const common::ServerMessage& message);
    void storeServerScreenLocked(const common::ServerMessage& message);

    // Calibration and validation (SVApiProcedures.cpp): the steps both
    // share, from the checks to the notification that ends the procedure.
    template <typename Result>
    struct ProcedureKind;
    template <typename Result>
    struct ProcedureRun;
    template <typename Result>
    ProcedureRun<Result> runProcedureLocked(common::ScopedLock& lock,
                                            const ProcedureKind<Result>& kind,
                                            common::RequestMessage request,
                                            const std::string& path,
                                            std::optional<Result>& outcome);
    // The procedure has started: waits, with mainLock released, until its
    // end (or the disconnect) sets `outcome`.
    template <typename Result>
    Result awaitProcedureEndLocked(common::ScopedLock& lock, std::optional<Result>& outcome);

    // The calibration target (SVApiTarget.cpp), driven by the notifications.
    double toMonitorXLocked(double x) const;
    double toMonitorYLocked(double y) const;
    void calibrationStart(double x, double y);
    void calibrationUpdate(double x, double y, bool firstFlag, bool secondFlag,
                           std::int64_t durationUs);
    void calibrationStop(bool firstFlag, bool secondFlag);
    void releaseTargetKeyboard();
    // The target shown, if any, taken out of the session (takes mainLock).
    std::shared_ptr<common::CalibrationTargetAnimator> takeAnimator();

    // Notifications (SVApiNotifications.cpp), on the notification thread.
    bool notificationLoop();
    // The dispatcher of the connection that is up; nothing once stopping.
    std::shared_ptr<CommandQueueDispatcher> waitForConnection();
    // Acts on one notification; false when it breaks the protocol. One
    // function per family of notifications.
    bool handleNotification(const common::ServerMessage& message);
    bool handleConfigurationNotification(const common::ServerMessage& message);
    bool handleEventNotification(const common::ServerMessage& message);
    bool handleTargetNotification(const common::ServerMessage& message);
    bool handleProcedureEnd(const common::ServerMessage& message);
    // The outcome a procedure-end notification gives the running procedure;
    // false when its validation part is missing or malformed.
    bool recordProcedureEndLocked(const common::ServerMessage& message);
    // A lost connection (code 15) from this dispatcher: ends it unless a newer
    // connection has replaced it, and reports ConnectionLost before any later
    // connect can complete.
    void handleConnectionLost(const std::shared_ptr<CommandQueueDispatcher>& lost);
    void reportDeviceEvent(DeviceEvent event);
    void storeDeviceEvent(DeviceEvent event);
    void deliverDeviceEvent(DeviceEvent event);
    void deliverGazeEvent(const common::ServerMessage& message);

    // The data stream, polling and listeners (SVApiPolling.cpp).
    bool dataLoop(impl::DataQueueDispatcher& dispatcher);
    // Stores the item for polls, then hands it to the data listener (read
    // under dataListenerLock), if one is registered.
    template <typename T, typename Listener>
    void deliverData(impl::LatestItemSlot<T>& slot, const T& item, Listener* const& listener,
                     void (Listener::*onItem)(const T&));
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
