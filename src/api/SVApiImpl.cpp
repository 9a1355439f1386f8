// The session's life: construction, the client name and the teardown.
#include "api/SVApiImpl.h"

#include <cstring>

#include "common/Assert.h"
#include "platform/SharedMemoryCleanup.h"

namespace svapi {

namespace {
constexpr std::size_t kMaxClientNameLength = 32;

// The session whose notification or data thread this thread is, if any.
thread_local const void* sessionOfThisThread = nullptr;
}  // namespace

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
    : gazeSampleSlot(makeInvalidGazeSample()),
      eyeImageSlot(std::make_shared<const SVEyeImage>()),
      deviceEventSlot(ScreenChanged),
      clientName(name) {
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
    notificationWorker =
        makeSessionThread([this] { return notificationLoop(); }, SV_TEXT("sv-notification").str());
    notificationWorker->start();
}

std::unique_ptr<common::WorkerThread> SVApi::Impl::makeSessionThread(
    common::WorkerThread::Body body, const std::string& name) {
    // Counted before the thread exists, so that the count never reaches 0
    // while a thread is about to start; a thread that never ran its finish
    // step (its making failed) is taken off again here.
    auto counted = std::make_shared<std::atomic<bool>>(true);
    liveThreads.fetch_add(1);
    try {
        return std::make_unique<common::WorkerThread>(
            [this] {
                sessionOfThisThread = this;
                return true;
            },
            std::move(body),
            [this, counted] {
                if (counted->exchange(false)) {
                    leaveSessionThread();
                }
            },
            name);
    } catch (...) {
        if (counted->exchange(false)) {
            liveThreads.fetch_sub(1);
        }
        throw;
    }
}

void SVApi::Impl::leaveSessionThread() {
    sessionOfThisThread = nullptr;
    {
        // Nobody joins the threads of a session destroyed from one of them
        // (the process may be ending on one that never returns): once the
        // session is orphaned each lets itself go. One that leaves before
        // shows that it has ended, under the same lock as the orphaning, so
        // that the orphaning thread joins it (see shutdownFromSessionThread).
        // Only after that is it no longer counted, so the deletion below
        // never meets a worker whose thread still lets itself go.
        common::ScopedLock lock(mainLock);
        const bool letGo = orphaned.load();
        const auto leave = [letGo](common::WorkerThread* worker) {
            if (worker != nullptr && worker->isCurrentThread()) {
                if (letGo) {
                    worker->detachSelf();
                } else {
                    worker->markEnded();
                }
            }
        };
        leave(notificationWorker.get());
        leave(dataWorker.get());
        common::MutexLock guard(retiredLock);
        for (const auto& worker : retiredDataWorkers) {
            leave(worker.get());
        }
    }
    if (liveThreads.fetch_sub(1) == 1 && orphaned.load()) {
        // Destroyed from one of its own threads, and this is the last one:
        // nothing of the session runs any more. Each worker has let its
        // thread go above, or ended before the session was orphaned and was
        // joined by then.
        delete this;
    }
}

bool SVApi::Impl::onSessionThread() const noexcept { return sessionOfThisThread == this; }

bool SVApi::Impl::inheritedByFork() const noexcept {
    return platform::forkGeneration() != madeInGeneration;
}

SVApi::Impl::~Impl() {
    if (orphaned.load()) {
        // Deleted by its last thread (see leaveSessionThread); an inherited
        // session is never deleted. The teardown has run as far as it may.
        common::setFatalHandler(nullptr, 0);
        return;
    }
    try {
        shutdown();
    } catch (...) {
        // Only a lock or an allocation that fails can get here; the members
        // below still end every thread they own.
    }
}

bool SVApi::Impl::shutdown() {
    if (shutDown) {
        return !orphaned.load();
    }
    if (inheritedByFork()) {
        // A child of fork(): the threads, the sockets and the names are the
        // parent's, and a lock may be held by a parent's thread that does not
        // exist here. Nothing is touched; the memory goes with the process.
        shutDown = true;
        orphaned = true;
        return false;
    }
    if (mainLock.isLockedByCurrentThread()) {
        // The process is ending (exit() or the fatal path) from a session
        // call on this thread: nothing of the session can be taken down here.
        return false;
    }
    shutDown = true;
    if (onSessionThread()) {
        shutdownFromSessionThread();
        return false;
    }
    registerDeviceEventListener(nullptr);
    registerGazeEventListener(nullptr);
    registerGazeSampleListener(nullptr);
    registerEyeImageListener(nullptr);

    disconnect();
    endNotificationThread();
    joinAllRetiredDataWorkers();
    return true;
}

void SVApi::Impl::shutdownFromSessionThread() {
    // A listener destroys the session, or the process ends inside one (exit()
    // or the fatal path). The other thread may be in a listener that waits
    // for this one, so nothing here waits for it: the connection ends as a
    // disconnect from a listener ends it (the data thread retired, not
    // joined), the notification thread is told to stop, and the last session
    // thread to end deletes the session. No new delivery starts; one in
    // progress on the other thread finishes. The listeners are not
    // unregistered: that would wait for the other thread's delivery.
    // Orphaned first, so that every session thread that ends from now on
    // lets itself go; connects fail from now on.
    common::WorkerThread* worker = nullptr;
    {
        common::ScopedLock lock(mainLock);
        orphaned = true;
        stopping = true;
        dispatcherReady.notify_all();
        connectionLostReported.notify_all();
        worker = notificationWorker.get();
    }
    disconnect();
    if (worker != nullptr) {
        worker->requestStop();
    }
    // Retired data threads that ended before: joined now (they take no lock
    // any more), as nobody may come back for them.
    joinEndedDataWorkers();
}

void SVApi::Impl::endNotificationThread() {
    // Only this thread, the destroying one, replaces the notification thread.
    common::WorkerThread* worker = nullptr;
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
        worker = notificationWorker.get();
    }
    if (worker == nullptr) {
        SV_FAIL("no notifier !");
    }
    // On the notification thread itself (the process ending from one of its
    // listeners) this only marks it stopped; its destructor then lets it go.
    worker->stop();
    {
        common::ScopedLock lock(mainLock);
        notificationWorker.reset();
        common::setFatalHandler(nullptr, 0);
    }
}

std::string SVApi::Impl::clientNameText() {
    common::ScopedLock lock(mainLock);
    return clientName;
}

void SVApi::Impl::requireMainLock() const {
    SV_CHECK(mainLock.isLockedByCurrentThread(), "session lock not held");
}

}  // namespace svapi
