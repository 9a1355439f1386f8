// The session's life: construction, the client name and the teardown.
#include "api/SVApiImpl.h"

#include <cstring>

#include "common/Assert.h"
#include "platform/SharedMemoryCleanup.h"

namespace svapi {

namespace {
constexpr std::size_t kMaxClientNameLength = 32;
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
    endNotificationThread();
    joinRetiredDataWorkers();
    return true;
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
