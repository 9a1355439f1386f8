// Connecting, the server list and disconnecting.
#include "api/SVApiImpl.h"

#include <algorithm>
#include <atomic>

#include "api/CommandQueueDispatcher.h"
#include "api/DataQueueDispatcherSharedMem.h"
#include "api/DataQueueDispatcherUdp.h"
#include "api/ReplyCode.h"
#include "common/Assert.h"
#include "common/Log.h"
#include "common/Trace.h"
#include "display/CalibrationTargetAnimator.h"
#include "platform/Threads.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"
#include "transport/ConnectInfoRequester.h"

namespace svapi {

namespace {

constexpr std::uint32_t kLocalServerAddress = 0x7F000001;  // 127.0.0.1
// Session ids a local connect tries before it fails for want of its names.
constexpr int kSessionIdAttempts = 8;

std::atomic<std::uint32_t> sessionAttemptCounter{0};

// The connect's result from the server's reply. Codes other than 1, 2, 3 and
// 11, and a reply 11 without its parts, are a server that breaks the protocol:
// the connect fails the same way.
SVApi::ReturnConnect connectResult(const std::optional<common::ServerMessage>& reply) {
    if (!reply) {
        return SVApi::ConnectFailure;
    }
    if (reply->code == common::ServerMessageCode::ConnectAccepted && reply->deviceConfig &&
        reply->screenConfig) {
        return SVApi::ConnectSuccess;
    }
    return impl::replyCode(*reply) == impl::kReplyRefused ? SVApi::ConnectRefused
                                                          : SVApi::ConnectFailure;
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

std::vector<common::ServerEndpoint> SVApi::Impl::requestServerList(common::Ticks timeout,
                                                                   int maxCount, bool broadcast) {
    SV_TRACE("requestServerList", "server search, broadcast %d", broadcast ? 1 : 0);
    common::ScopedLock lock(mainLock);
    return common::ConnectInfoRequester::requestServers(timeout.count(), maxCount, broadcast);
}

void SVApi::Impl::setCurrentDispatcher(std::shared_ptr<CommandQueueDispatcher> dispatcher) {
    common::ScopedLock guard(currentDispatcherLock);
    currentDispatcher = std::move(dispatcher);
}

void SVApi::Impl::dropDispatchersLocked() {
    requireMainLock();
    setCurrentDispatcher(nullptr);
    commandDispatcher.reset();
    dataDispatcher.reset();
}

void SVApi::Impl::abandonConnectLocked() {
    requireMainLock();
    // A data thread is made last, parked, and never started by a failed
    // attempt: its destructor ends it at once.
    dataWorker.reset();
    dropDispatchersLocked();
}

void SVApi::Impl::joinEndedDataWorkers() {
    std::vector<std::unique_ptr<common::WorkerThread>> taken;
    {
        common::MutexLock guard(retiredLock);
        for (auto& worker : retiredDataWorkers) {
            if (worker->hasEnded()) {
                taken.push_back(std::move(worker));
            }
        }
        retiredDataWorkers.erase(
            std::remove(retiredDataWorkers.begin(), retiredDataWorkers.end(), nullptr),
            retiredDataWorkers.end());
    }
    // Each has left its loop: the joins wait for nothing.
    taken.clear();
}

void SVApi::Impl::joinAllRetiredDataWorkers() {
    std::vector<std::unique_ptr<common::WorkerThread>> taken;
    {
        common::MutexLock guard(retiredLock);
        taken.swap(retiredDataWorkers);
    }
    taken.clear();
}

std::uint64_t SVApi::Impl::disconnectsSoFar() {
    common::ScopedLock guard(currentDispatcherLock);
    return disconnectsBegun;
}

// --- connect -----------------------------------------------------------------

SVApi::ReturnConnect SVApi::Impl::connect(std::uint32_t address, std::uint16_t port,
                                          std::optional<std::uint64_t> disconnectsSince) {
    SV_TRACE("connect", "connect to %08x port %u", address, static_cast<unsigned>(port));
    joinEndedDataWorkers();
    common::ScopedLock lock(mainLock);
    // The ConnectionLost of the connection before reaches the application
    // before this one can be up: this waits until the notification thread
    // calls the listener with it (not for the listener's return). That thread
    // waits for no data thread, so a data listener may wait here too.
    while (connectionLostPending && !stopping &&
           !(notificationWorker && notificationWorker->isCurrentThread())) {
        common::wait(connectionLostReported, lock);
    }
    if (commandDispatcher || stopping) {
        // Connected already, or the session is being destroyed from one of
        // its listeners.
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
        abandonConnectLocked();
        return ConnectFailure;
    }
}

SVApi::ReturnConnect SVApi::Impl::connectLocked(std::uint32_t address, std::uint16_t port) {
    requireMainLock();
    if (calibrationRunning) {
        SV_FAIL("connect in procedure");
    }
    remote = address != kLocalServerAddress;
    // A local session's names may be held under its id by a live session of
    // another pid namespace or another copy of the library (their ids are
    // made alike), or by someone else's object: the next id is tried, and
    // each is a name of its own, left alone when taken.
    std::int32_t sessionId = 0;
    std::uint16_t udpPort = 0;
    bool dataChannel = false;
    for (int attempt = 0; attempt < kSessionIdAttempts && !dataChannel; ++attempt) {
        sessionId = makeLocalSessionId();
        dataChannel = openDataChannelLocked(address, sessionId, udpPort);
    }
    if (!dataChannel) {
        return ConnectFailure;
    }
    if (!openCommandChannelLocked(address, port)) {
        abandonConnectLocked();
        return ConnectFailure;
    }
    const std::optional<common::ServerMessage> reply =
        sendLocked(remote ? common::makeConnectRequestUdp(udpPort, clientName)
                          : common::makeConnectRequestSharedMem(sessionId, clientName));
    const ReturnConnect result = connectResult(reply);
    if (result != ConnectSuccess) {
        abandonConnectLocked();
        return result;
    }
    startConnectionLocked(*reply);
    return ConnectSuccess;
}

bool SVApi::Impl::openDataChannelLocked(std::uint32_t address, std::int32_t sessionId,
                                        std::uint16_t& udpPort) {
    requireMainLock();
    if (remote) {
        auto udp = std::make_unique<impl::DataQueueDispatcherUdp>(address);
        udpPort = udp->localPort();
        dataDispatcher = std::move(udp);
        return true;
    }
    auto shared = std::make_unique<impl::DataQueueDispatcherSharedMem>(sessionId);
    if (!shared->isValid()) {
        // The session's shared-memory objects could not be made (the name
        // is taken, or the system refused): no data channel, no connect.
        SV_TRACE("connect", "shared memory for session %d unavailable", sessionId);
        return false;
    }
    dataDispatcher = std::move(shared);
    return true;
}

bool SVApi::Impl::openCommandChannelLocked(std::uint32_t address, std::uint16_t port) {
    requireMainLock();
    // Published for disconnect before it connects: a disconnect from another
    // thread stops the connection attempt as it stops a request that waits
    // here. One that began before the dispatcher was published stops it now.
    commandDispatcher = std::make_shared<CommandQueueDispatcher>();
    bool disconnectWaits = false;
    {
        common::ScopedLock guard(currentDispatcherLock);
        currentDispatcher = commandDispatcher;
        disconnectWaits = disconnectsWaiting > 0;
    }
    if (disconnectWaits) {
        commandDispatcher->stop();
    }
    return commandDispatcher->connect(address, port) && commandDispatcher->isConnected();
}

void SVApi::Impl::startConnectionLocked(const common::ServerMessage& reply) {
    requireMainLock();
    // The data thread works on this connection's dispatcher, which stays alive
    // until the thread is joined. It is made before anything of the session
    // changes, so that a thread the system will not make fails the attempt
    // with nothing to take back but what the attempt built.
    std::shared_ptr<impl::DataQueue> queue = dataDispatcher->sharedQueue();
    dataWorker = makeSessionThread([this, queue] { return dataLoop(*queue); },
                                   SV_TEXT("sv-data-stream").str());
    storeDeviceConfigLocked(reply);
    storeServerScreenLocked(reply);
    disconnected = false;
    impl::reopenSlot(gazeSampleSlot);
    impl::reopenSlot(eyeImageSlot);
    impl::reopenSlot(deviceEventSlot);
    dataWorker->start();
    dispatcherReady.notify_all();
}

bool SVApi::Impl::isConnected() {
    common::ScopedLock lock(mainLock);
    return commandDispatcher != nullptr;
}

// --- disconnect --------------------------------------------------------------

void SVApi::Impl::disconnect() { endConnection(nullptr); }

bool SVApi::Impl::endConnection(const std::shared_ptr<CommandQueueDispatcher>& lost) {
    SV_TRACE("disconnect", "disconnect");
    stopEndingDispatcher(lost);
    TakenConnection taken;
    {
        common::ScopedLock lock(mainLock);
        if (!lost) {
            common::ScopedLock guard(currentDispatcherLock);
            --disconnectsWaiting;
        }
        if (lost && commandDispatcher && commandDispatcher != lost) {
            // The application has disconnected and connected again meanwhile:
            // the end of the old connection is nobody's news.
            return false;
        }
        markDisconnectedLocked(lock);
        taken = takeConnectionLocked();
        if (lost) {
            // Stored while no later connect can have completed; the listener
            // gets it before one can (connect waits for the mark's release).
            storeDeviceEvent(ConnectionLost);
            connectionLostPending = true;
        }
    }
    releaseConnection(std::move(taken));
    joinEndedDataWorkers();
    return true;
}

void SVApi::Impl::stopEndingDispatcher(const std::shared_ptr<CommandQueueDispatcher>& lost) {
    // Reach the dispatcher without mainLock: a request that waits for its reply
    // holds mainLock, and only stopping the dispatcher ends that wait. The
    // teardown of a lost connection stops that connection's dispatcher only.
    std::shared_ptr<CommandQueueDispatcher> dispatcher = lost;
    if (!dispatcher) {
        common::ScopedLock guard(currentDispatcherLock);
        dispatcher = currentDispatcher;
        ++disconnectsWaiting;
        ++disconnectsBegun;
    }
    if (dispatcher) {
        dispatcher->stop();
    }
}

void SVApi::Impl::markDisconnectedLocked(common::ScopedLock& lock) {
    requireMainLock();
    disconnected = true;
    calibrateResult = CalibrationFailure;
    validateResult = ValidationFailure;
    procedureDone.notify_all();
    while (calibrationRunning) {
        common::wait(procedureDone, lock);
    }
}

SVApi::Impl::TakenConnection SVApi::Impl::takeConnectionLocked() {
    requireMainLock();
    TakenConnection taken;
    taken.animator = takeAnimatorLocked();
    if (commandDispatcher) {
        if (!dataDispatcher) {
            SV_FAIL("command without data !");
        }
        setCurrentDispatcher(nullptr);
        commandDispatcher.reset();
        dispatcherReady.notify_all();
        dataDispatcher->stop();
        taken.dataWorker = std::move(dataWorker);
        taken.dataDispatcher = std::move(dataDispatcher);
        impl::closeSlot(gazeSampleSlot);
        impl::closeSlot(eyeImageSlot);
        impl::closeSlot(deviceEventSlot);
    }
    if (calibrationRunning) {
        SV_FAIL("procedure restarted!");
    }
    return taken;
}

void SVApi::Impl::releaseConnection(TakenConnection taken) {
    // The data thread is joined outside mainLock: a gaze-sample or eye-image
    // listener may be inside a session call that waits for mainLock, and the
    // join would otherwise wait for that listener for ever. The stopped queue
    // hands the thread nothing more, so it ends after the delivery in
    // progress. On a session thread it is not joined at all: on the data
    // thread itself it cannot be, and the notification thread must not wait
    // for a data listener that may be waiting for it (a request behind a
    // running procedure, a connect behind this ConnectionLost). It is retired
    // instead, leaves its loop when its listener returns, and is joined once
    // it has ended. The data channel goes now either way (its receiving
    // thread is joined, its names removed): the data thread holds only the
    // stopped queue.
    std::unique_ptr<common::WorkerThread>& worker = taken.dataWorker;
    if (worker && onSessionThread()) {
        worker->requestStop();
        common::MutexLock guard(retiredLock);
        retiredDataWorkers.push_back(std::move(worker));
    }
    worker.reset();
    taken.dataDispatcher.reset();
    if (taken.animator) {
        taken.animator->command(
            common::DrawCommand{common::kDrawHideTarget, 0.0, 0.0, 0, 0, 0});
        taken.animator.reset();
    }
}

}  // namespace svapi
