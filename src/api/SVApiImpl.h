// The session object behind svapi::SVApi: everything one client session owns.
//
// The session's threads and what each may wait for
// -------------------------------------------------
// A  application threads: whoever calls a member. A listener's call into the
//    session is made on the thread delivering it (N or D) and keeps to that
//    thread's row.
// N  the notification thread, "sv-notification": one per session, from
//    construction to destruction. Device-event and gaze-event listeners, the
//    target's commands, the end of a procedure, the teardown of a lost
//    connection.
// D  a data thread, "sv-data-stream": one per connection. Gaze-sample and
//    eye-image listeners. Retired (stopped, not joined) by a disconnect on a
//    session thread, until it has ended.
// R  the command connection's reader, "SVApi TCP read ", and its pump,
//    "SVApi msg pump ": socket to frames to the dispatcher's reply slot and
//    notification queue.
// P  the data channel's receiver: "sv-shm-poll" (local) or "SVApi UDP recv "
//    (remote): shared memory or datagrams to the data queue.
// T  the calibration target: the animator's thread "sv-animator" and the
//    window's thread "sv-calwindow" (with its set-up helper "sv-x-setup"),
//    and the X server behind them; their own waits are listed at the head of
//    display/CalibrationTargetAnimator.h.
//
// The order: A -> D -> N -> T, and each of A, D and N -> R, P. A thread
// waits only for threads to its right (locks they hold, joins, condition
// variables they signal), never for one to its left, so no wait closes a
// cycle. In detail:
// A  mainLock; the reply to a request (R: ended by a disconnect, which stops
//    the dispatcher without mainLock); the end of a procedure (N) in
//    calibrate, validate, and requestTracking and setActiveScreen behind a
//    running one; a ConnectionLost until N calls its listener (connect); a
//    registration for the delivery in progress of its kind (N or D); joins:
//    D (disconnect, destruction), N and every retired D (destruction), R and
//    P (stopping the dispatchers, each within its stop grace).
// D  as A, except that it joins no running N or D: its disconnect retires
//    itself, and it must not register N's kinds. Its waits for N (a procedure's end,
//    a ConnectionLost's delivery, a brief mainLock) are safe because N never
//    waits for D.
// N  mainLock, which nobody holds across a wait for N or D (the waits for a
//    procedure's end and for a ConnectionLost release it); the next
//    notification (R); joins of R and P when a connection ends; T (commands,
//    and the target's destruction, bounded by the window's teardown grace).
//    N never joins a running D (a lost connection's teardown and a
//    disconnect from its listener retire D) and must not register D's kinds. One wait of N ends
//    with D's progress and is no edge: a disconnect waits for a procedure's
//    caller (maybe on D) to leave, after it has ended that procedure, so the
//    caller waits for nothing but mainLock, which that wait releases.
// T  the X server, each wait with a deadline, and their own short locks
//    (none held across an X call); the window thread also mainLock and the
//    reply of the abort request when Escape is pressed (like A's request,
//    ended by a disconnect). The animator's thread is joined within a round;
//    the window's within 250 ms, past which its X socket is shut and it is
//    joined at once (unless it is in that abort request: then at the
//    request's end).
// Any of A, D, N joins retired data threads that have ended (they take no
// lock any more: the join waits for nothing), and takes mainLock and
// retiredLock briefly when its own session thread ends.
// R, P  only their own short locks, the socket and the semaphore (P waits
//    200 ms at a time); a stop ends them within its grace.
// Locks: eventListenerLock and dataListenerLock are held across the
// listeners' calls, so they rank with N and D; mainLock comes after both,
// currentDispatcherLock and retiredLock after mainLock, the dispatchers'
// own locks last. Only a request's wait for its reply holds mainLock.
//
// Ending. On A the destruction waits for the listeners' deliveries and joins
// N and every D. On N or D (a listener destroys the session, exit() or the
// fatal path inside one) it joins neither: the connection ends as in a
// disconnect from a listener, both are told to stop, and the last of the
// session's threads to end deletes the session (liveThreads, orphaned); the
// process may end first, and nothing then waits for them. exit() inside a C
// callback destroys nothing (other threads may be inside a call); the names
// in /dev/shm go at exit either way (platform/SharedMemoryCleanup.h). In a
// child of fork() nothing of an inherited session is touched: no lock, no
// join, no socket, no name (inheritedByFork).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/DataQueue.h"
#include "api/DataQueueDispatcher.h"
#include "api/LatestItemSlot.h"
#include "common/Mutex.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"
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
    // the object must not be deleted by the caller:
    // - on one of the session's own threads (a listener destroys the session,
    //   or exit() runs inside one): the connection is ended and the threads
    //   are told to stop, nothing waits for them, and the last of them to end
    //   deletes the object (never, when the process ends first);
    // - in a child of fork(), or on a thread that holds mainLock (the process
    //   ending inside a session call): nothing is done at all.
    bool shutdown();

    // Made in another process: this is a child of fork() and the session's
    // threads, sockets and names are the parent's. Every call then gives its
    // not-connected result without touching any of them (or any lock, which
    // a thread of the parent may have held at the fork).
    bool inheritedByFork() const noexcept;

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
    // shutdown() on one of the session's own threads: see shutdown().
    void shutdownFromSessionThread() SV_EXCLUDES(mainLock);

    // The session's own threads (the notification thread and the data
    // threads): each is counted in liveThreads from its making to the end of
    // its loop, and knows itself as this session's (onSessionThread).
    std::unique_ptr<common::WorkerThread> makeSessionThread(common::WorkerThread::Body body,
                                                            const std::string& name);
    // The last step of a session thread; deletes the session when it is the
    // last one and the session was destroyed from one of them.
    void leaveSessionThread();
    bool onSessionThread() const noexcept;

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
    // Outside every session lock: joins the data thread (on a session thread:
    // retires it instead), then lets the data channel and the target go.
    void releaseConnection(TakenConnection taken) SV_EXCLUDES(mainLock, retiredLock);
    // Joins the retired data threads that have ended (a join that waits for
    // nothing), on any thread; outside every session lock.
    void joinEndedDataWorkers() SV_EXCLUDES(retiredLock);
    // Joins every retired data thread, waiting for those still in a
    // listener: for the destruction on an application thread only.
    void joinAllRetiredDataWorkers() SV_EXCLUDES(retiredLock);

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

    // The data stream, polling and listeners (SVApiPolling.cpp). The queue
    // is the data dispatcher's, shared so that it outlives a dispatcher that
    // is let go while a retired data thread still waits on it.
    bool dataLoop(impl::DataQueue& queue);
    // Stores the item for polls (held: the item itself, or for an eye image
    // the item's shared record, so that storing copies nothing), then hands
    // it to the data listener (the member `registered`, read under
    // dataListenerLock), if one is registered.
    template <typename Held, typename T, typename Listener>
    void deliverData(impl::LatestItemSlot<Held>& slot, const Held& held, const T& item,
                     Listener* Impl::*registered, void (Listener::*onItem)(const T&))
        SV_EXCLUDES(mainLock);
    template <typename Held, typename T>
    static ReturnNextData pollSlot(impl::LatestItemSlot<Held>& slot, T& out, int timeoutMs);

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
    // The newest image as delivered (shared with the data queue's item, never
    // written again), all zeros before the first.
    impl::LatestItemSlot<std::shared_ptr<const SVEyeImage>> eyeImageSlot;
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

    // Data threads stopped on a session thread (a listener that disconnected,
    // the teardown of a lost connection, the process ending there): none of
    // them is joined there, as it may be waiting for that thread. Each ends
    // once its delivery returns and is joined, once ended, by the next
    // connect, disconnect or notification of the session, on whatever thread,
    // or by the destruction. Under retiredLock, never mainLock: a disconnect
    // that has done its part must not wait behind a request or a connect
    // that holds mainLock.
    common::Mutex retiredLock;
    std::vector<std::unique_ptr<common::WorkerThread>> retiredDataWorkers SV_GUARDED_BY(retiredLock);
    // Set from the teardown of a connection the server ended until the
    // notification thread is about to call the device-event listener with
    // its ConnectionLost; a connect on another thread waits for
    // connectionLostReported meanwhile (not for the listener's return).
    bool connectionLostPending SV_GUARDED_BY(mainLock) = false;
    common::ConditionVariable connectionLostReported;
    // shutdown() has run; touched by the destroying thread only.
    bool shutDown = false;
    // The fork generation the session was made in (inheritedByFork).
    const std::uint64_t madeInGeneration = platform::forkGeneration();
    // The session's own threads not yet ended, and whether the session was
    // destroyed from one of them, so that the last one deletes it.
    std::atomic<int> liveThreads{0};
    std::atomic<bool> orphaned{false};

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
