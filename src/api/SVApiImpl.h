// The session object behind svapi::SVApi: everything one client session owns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/DataQueueDispatcher.h"
#include "api/LatestItemSlot.h"
#include "common/Mutex.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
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
                                                          bool broadcast) SV_EXCLUDES(mainLock);
    // disconnectsSince: a count read by disconnectsSoFar(); a disconnect begun
    // since then fails the connect.
    ReturnConnect connect(std::uint32_t address, std::uint16_t port,
                          std::optional<std::uint64_t> disconnectsSince = std::nullopt) SV_EXCLUDES(mainLock);
    std::uint64_t disconnectsSoFar() SV_EXCLUDES(currentDispatcherLock);
    void disconnect() SV_EXCLUDES(mainLock);
    bool isConnected() SV_EXCLUDES(mainLock);

    // Tracking, eye images, screens and device configuration.
    ReturnStart requestTracking(int trackingValue) SV_EXCLUDES(mainLock);
    void unrequestTracking() SV_EXCLUDES(mainLock);
    ReturnStreamEyeImages streamEyeImages(bool enable) SV_EXCLUDES(mainLock);
    int getAvailableScreens(ScreenConfig* list, int maxCount);
    void getActiveScreen(ScreenConfig& screen) SV_EXCLUDES(mainLock);
    ReturnSetActiveScreen setActiveScreen(const char* screenId, DeviceGeometry geometry)
        SV_EXCLUDES(mainLock);
    void getDeviceConfig(DeviceConfig& config) SV_EXCLUDES(mainLock);

    // Calibration and validation.
    ReturnCalibrate calibrate(int calibrationValue, int procedureValue, const std::string& path)
        SV_EXCLUDES(mainLock);
    ReturnValidate validate(int procedureValue, const std::string& path, SVValidationResult& result)
        SV_EXCLUDES(mainLock);
    void abortCalibValidation() SV_EXCLUDES(mainLock);

    // Polling and listeners.
    ReturnNextData getNextGazeSample(SVGazeSample& out, int timeoutMs);
    ReturnNextData getNextEyeImage(SVEyeImage& out, int timeoutMs);
    ReturnNextData getNextDeviceEvent(DeviceEvent& out, int timeoutMs);
    // Under the lock that the listener's deliveries hold: once one returns,
    // the listener replaced is no longer being called (unless this is done
    // from inside its own call).
    void registerGazeSampleListener(SVGazeSampleCallback* listener);
    void registerEyeImageListener(SVEyeImageCallback* listener);
    void registerDeviceEventListener(SVDeviceEventCallback* listener);
    void registerGazeEventListener(SVGazeEventCallback* listener);

    // The client name sent in every connect request.
    std::string clientNameText() SV_EXCLUDES(mainLock);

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
        std::string id;  // the chosen screen's id: the monitor the target window fills
    };

    // The last steps of shutdown(): marks the session stopping and ends the
    // notification thread.
    void endNotificationThread() SV_EXCLUDES(mainLock);

    // A name ending in Locked marks a function that expects mainLock held by
    // the calling thread (SV_REQUIRES, for the compiler); it checks that it is
    // (a broken rule is fatal), as lambdas and other threads escape the
    // compiler's analysis.
    void requireMainLock() const;

    // Connecting (SVApiConnection.cpp). The steps of connect after its
    // checks, under mainLock; may throw.
    ReturnConnect connectLocked(std::uint32_t address, std::uint16_t port) SV_REQUIRES(mainLock);
    // The data channel of the attempt: UDP for a remote server (its local
    // port in udpPort), shared memory for the local one. False when the
    // shared-memory objects cannot be made.
    bool openDataChannelLocked(std::uint32_t address, std::int32_t sessionId,
                               std::uint16_t& udpPort) SV_REQUIRES(mainLock);
    // Publishes the attempt's command dispatcher for disconnect and connects
    // it; false when the connection cannot be made.
    bool openCommandChannelLocked(std::uint32_t address, std::uint16_t port)
        SV_REQUIRES(mainLock);
    // Takes the server's connect reply into the session and starts the data
    // thread: the connection is up.
    void startConnectionLocked(const common::ServerMessage& reply) SV_REQUIRES(mainLock);
    // Takes back whatever a failed connect attempt had built: afterwards the
    // session is as it was before the attempt.
    void abandonConnectLocked() SV_REQUIRES(mainLock);
    void setCurrentDispatcher(std::shared_ptr<CommandQueueDispatcher> dispatcher)
        SV_EXCLUDES(currentDispatcherLock);
    void dropDispatchersLocked() SV_REQUIRES(mainLock);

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
    bool endConnection(const std::shared_ptr<CommandQueueDispatcher>& lost) SV_EXCLUDES(mainLock);
    // Stops the dispatcher a disconnect ends (`lost`, or the current one),
    // without mainLock; a plain disconnect counts itself as waiting.
    void stopEndingDispatcher(const std::shared_ptr<CommandQueueDispatcher>& lost)
        SV_EXCLUDES(currentDispatcherLock);
    // Marks the session disconnected: a procedure in progress ends with
    // failure, and this waits until its call has returned.
    void markDisconnectedLocked(common::ScopedLock& lock) SV_REQUIRES(mainLock);
    // Takes the connection's dispatchers, data thread and target out of the
    // session and closes the slots.
    TakenConnection takeConnectionLocked() SV_REQUIRES(mainLock);
    // Outside every session lock: joins the data thread (or retires it when
    // this is that thread), then lets the data channel and the target go.
    void releaseConnection(TakenConnection taken) SV_EXCLUDES(mainLock, retiredLock);
    // Joins the data threads that a disconnect on their own thread left
    // running, except the caller's own; outside every session lock.
    void joinRetiredDataWorkers() SV_EXCLUDES(retiredLock);

    // Requests (SVApiRequests.cpp). The server's reply to a request, nothing
    // when it gave none.
    std::optional<common::ServerMessage> sendLocked(const common::RequestMessage& request)
        SV_REQUIRES(mainLock);
    // A server that broke the protocol: its connection counts as lost.
    void treatConnectionAsLost() SV_EXCLUDES(currentDispatcherLock);
    void storeDeviceConfigLocked(const common::ServerMessage& message) SV_REQUIRES(mainLock);
    void storeServerScreenLocked(const common::ServerMessage& message) SV_REQUIRES(mainLock);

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
                                            std::optional<Result>& outcome)
        SV_REQUIRES(mainLock);
    // The procedure has started: waits, with mainLock released, until its
    // end (or the disconnect) sets `outcome`.
    template <typename Result>
    Result awaitProcedureEndLocked(common::ScopedLock& lock, std::optional<Result>& outcome)
        SV_REQUIRES(mainLock);

    // The calibration target (SVApiTarget.cpp), driven by the notifications.
    double toMonitorXLocked(double x) const SV_REQUIRES(mainLock);
    double toMonitorYLocked(double y) const SV_REQUIRES(mainLock);
    void calibrationStart(double x, double y) SV_EXCLUDES(mainLock);
    void calibrationUpdate(double x, double y, bool firstFlag, bool secondFlag,
                           std::int64_t durationUs) SV_EXCLUDES(mainLock);
    void calibrationStop(bool firstFlag, bool secondFlag) SV_EXCLUDES(mainLock);
    void releaseTargetKeyboard() SV_EXCLUDES(mainLock);
    // The target shown, if any, taken out of the session (takeAnimator takes
    // mainLock itself).
    std::shared_ptr<common::CalibrationTargetAnimator> takeAnimator() SV_EXCLUDES(mainLock);
    std::shared_ptr<common::CalibrationTargetAnimator> takeAnimatorLocked() SV_REQUIRES(mainLock);

    // Notifications (SVApiNotifications.cpp), on the notification thread.
    bool notificationLoop();
    // The dispatcher of the connection that is up; nothing once stopping.
    std::shared_ptr<CommandQueueDispatcher> waitForConnection() SV_EXCLUDES(mainLock);
    // Acts on one notification; false when it breaks the protocol. One
    // function per family of notifications.
    bool handleNotification(const common::ServerMessage& message);
    bool handleConfigurationNotification(const common::ServerMessage& message);
    bool handleEventNotification(const common::ServerMessage& message);
    bool handleTargetNotification(const common::ServerMessage& message);
    bool handleProcedureEnd(const common::ServerMessage& message);
    // The outcome a procedure-end notification gives the running procedure;
    // false when its validation part is missing or malformed.
    bool recordProcedureEndLocked(const common::ServerMessage& message) SV_REQUIRES(mainLock);
    // A lost connection (code 15) from this dispatcher: ends it unless a newer
    // connection has replaced it, and reports ConnectionLost before any later
    // connect can complete.
    void handleConnectionLost(const std::shared_ptr<CommandQueueDispatcher>& lost) SV_EXCLUDES(mainLock);
    void reportDeviceEvent(DeviceEvent event);
    void storeDeviceEvent(DeviceEvent event);
    void deliverDeviceEvent(DeviceEvent event) SV_EXCLUDES(mainLock);
    void deliverGazeEvent(const common::ServerMessage& message) SV_EXCLUDES(mainLock);

    // The data stream, polling and listeners (SVApiPolling.cpp).
    bool dataLoop(impl::DataQueueDispatcher& dispatcher);
    // Stores the item for polls, then hands it to the data listener (the
    // member `registered`, read under dataListenerLock), if one is registered.
    template <typename T, typename Listener>
    void deliverData(impl::LatestItemSlot<T>& slot, const T& item, Listener* Impl::*registered,
                     void (Listener::*onItem)(const T&)) SV_EXCLUDES(mainLock);
    template <typename T>
    static ReturnNextData pollSlot(impl::LatestItemSlot<T>& slot, T& out, int timeoutMs);

    // Members in their order of construction. A listener lock is held while
    // its listeners are called, and a listener may call into the session: it
    // is taken before mainLock.
    common::RecursiveMutex eventListenerLock SV_ACQUIRED_BEFORE(mainLock);
    SVDeviceEventCallback* deviceEventListener SV_GUARDED_BY(eventListenerLock) = nullptr;
    SVGazeEventCallback* gazeEventListener SV_GUARDED_BY(eventListenerLock) = nullptr;
    common::RecursiveMutex dataListenerLock SV_ACQUIRED_BEFORE(mainLock);
    SVGazeSampleCallback* gazeSampleListener SV_GUARDED_BY(dataListenerLock) = nullptr;
    SVEyeImageCallback* eyeImageListener SV_GUARDED_BY(dataListenerLock) = nullptr;
    impl::LatestItemSlot<SVGazeSample> gazeSampleSlot;
    impl::LatestItemSlot<SVEyeImage> eyeImageSlot;
    impl::LatestItemSlot<DeviceEvent> deviceEventSlot;
    common::OwnerTrackingMutex mainLock;
    common::ConditionVariable procedureDone;
    common::ConditionVariable dispatcherReady;
    // The members from here to validationValues are under mainLock.
    std::string clientName SV_GUARDED_BY(mainLock);
    std::unique_ptr<impl::DataQueueDispatcher> dataDispatcher SV_GUARDED_BY(mainLock);
    bool remote SV_GUARDED_BY(mainLock) = false;
    bool disconnected SV_GUARDED_BY(mainLock) = false;
    std::shared_ptr<CommandQueueDispatcher> commandDispatcher SV_GUARDED_BY(mainLock);
    std::unique_ptr<common::WorkerThread> dataWorker SV_GUARDED_BY(mainLock);
    std::unique_ptr<common::WorkerThread> notificationWorker SV_GUARDED_BY(mainLock);
    bool stopping SV_GUARDED_BY(mainLock) = false;
    DeviceConfig deviceConfig SV_GUARDED_BY(mainLock){};
    ScreenConfig activeScreen SV_GUARDED_BY(mainLock){};
    MonitorRect monitorRect SV_GUARDED_BY(mainLock);
    std::shared_ptr<common::CalibrationTargetAnimator> animator SV_GUARDED_BY(mainLock);
    bool calibrationRunning SV_GUARDED_BY(mainLock) = false;
    std::optional<ReturnCalibrate> calibrateResult SV_GUARDED_BY(mainLock);
    std::optional<ReturnValidate> validateResult SV_GUARDED_BY(mainLock);
    std::optional<SVValidationResult> validationValues SV_GUARDED_BY(mainLock);

    // Data threads stopped on their own thread (a listener that disconnected,
    // or the process ending there): each ends once its delivery returns and is
    // joined by the next disconnect or connect elsewhere, or by shutdown.
    // Under retiredLock, never mainLock: a disconnect that has done its part
    // must not wait behind a request or a connect that holds mainLock.
    common::Mutex retiredLock;
    std::vector<std::unique_ptr<common::WorkerThread>> retiredDataWorkers SV_GUARDED_BY(retiredLock);
    // Set while the ConnectionLost of a connection the server ended is being
    // delivered; a connect made meanwhile on another thread waits for
    // connectionLostReported. Under mainLock.
    bool connectionLostPending SV_GUARDED_BY(mainLock) = false;
    common::ConditionVariable connectionLostReported;
    // shutdown() has run; touched by the destroying thread only.
    bool shutDown = false;

    // The command dispatcher of the current connection or connect attempt,
    // reachable without mainLock, so that disconnect can stop it while a
    // request holds mainLock and waits for a reply that never comes.
    // Taken under mainLock, never the other way round.
    common::OwnerTrackingMutex currentDispatcherLock SV_ACQUIRED_AFTER(mainLock);
    std::shared_ptr<CommandQueueDispatcher> currentDispatcher SV_GUARDED_BY(currentDispatcherLock);
    // Under currentDispatcherLock: disconnects that have begun and not yet
    // taken mainLock. A connect that publishes its dispatcher while one waits
    // stops it, as that disconnect would have, had it been published already.
    int disconnectsWaiting SV_GUARDED_BY(currentDispatcherLock) = 0;
    // Under currentDispatcherLock: disconnects begun so far. connect() reads
    // it before its server search, and a disconnect begun during the search
    // ends the connect that follows it.
    std::uint64_t disconnectsBegun SV_GUARDED_BY(currentDispatcherLock) = 0;
};

}  // namespace svapi
