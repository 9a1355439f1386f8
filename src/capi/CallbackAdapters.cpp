#include "capi/CallbackAdapters.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace svcapi {

using svapi::SVApi;

namespace {

// How deep this thread is in C callbacks (a callback may register, and so on).
thread_local int callbackDepth = 0;

struct InsideCallback {
    InsideCallback() noexcept { ++callbackDepth; }
    ~InsideCallback() { --callbackDepth; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};

// What every adapter shares: its interface and its C function pointer(s),
// NULL for none. Every delivery reads the pointer first and touches nothing of
// the adapter after the function has returned: the function may register a
// new callback of its kind, which destroys the adapter that is calling it.
template <typename Listener, typename... Functions>
class CallbackAdapter : public Listener {
public:
    explicit CallbackAdapter(Functions... functions) : functions_(functions...) {}

protected:
    // Calls function number I with arguments when it is set.
    template <std::size_t I = 0, typename... Arguments>
    void forward(Arguments... arguments) const {
        const auto function = std::get<I>(functions_);
        if (function != nullptr) {
            const InsideCallback inside;
            function(arguments...);
        }
    }

private:
    const std::tuple<Functions...> functions_;
};

class SVDeviceEventCallbackImpl final
    : public CallbackAdapter<SVApi::SVDeviceEventCallback, SVCDeviceEventCallback> {
public:
    using CallbackAdapter::CallbackAdapter;

    // Only the five values of the enumeration pass.
    void onDeviceEvent(SVApi::DeviceEvent event) override {
        if (event >= SVApi::ScreenChanged && event <= SVApi::DeviceNotice) {
            forward(static_cast<SVCDeviceEvent>(event));
        }
    }
};

// The C records of samples and images are the session's own: both have the
// same layout.
class SVGazeSampleCallbackImpl final
    : public CallbackAdapter<SVApi::SVGazeSampleCallback, SVCGazeSampleCallback> {
public:
    using CallbackAdapter::CallbackAdapter;

    void onGazeSample(const svapi::SVGazeSample& sample) override {
        forward(reinterpret_cast<const SVCGazeSample*>(&sample));
    }
};

class SVEyeImageCallbackImpl final
    : public CallbackAdapter<SVApi::SVEyeImageCallback, SVCEyeImageCallback> {
public:
    using CallbackAdapter::CallbackAdapter;

    void onEyeImage(const svapi::SVEyeImage& image) override {
        forward(reinterpret_cast<const SVCEyeImage*>(&image));
    }
};

// Gaze events are copied field by field into a C record on the stack.
class SVGazeEventCallbackImpl final
    : public CallbackAdapter<SVApi::SVGazeEventCallback, SVCGazeEventACallback,
                             SVCGazeEventBCallback> {
public:
    using CallbackAdapter::CallbackAdapter;

    void onGazeEventA(const SVApi::GazeEventA& event) override {
        SVCGazeEventA record;
        record.stamp = event.stamp;
        record.integer = event.integer;
        record.real1 = event.real1;
        record.real2 = event.real2;
        forward<0>(&record);
    }

    void onGazeEventB(const SVApi::GazeEventB& event) override {
        SVCGazeEventB record;
        record.stamp2 = event.stamp2;
        record.stamp1 = event.stamp1;
        record.integer2 = event.integer2;
        record.integer1 = event.integer1;
        record.real1 = event.real1;
        record.real2 = event.real2;
        forward<1>(&record);
    }
};

// Before the session's register call: the new adapter (or none) joins the
// earlier ones, its registration not finished yet. Gives the registration's
// start on the clock.
template <typename Listener>
std::uint64_t admit(CApiState& state, std::recursive_mutex& lock,
                    EarlierAdapters<Listener>& earlier, std::unique_ptr<Listener> adapter) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Room first: once the adapter is in the list, nothing here throws.
    earlier.entries.reserve(earlier.entries.size() + 2);
    const std::uint64_t started = ++state.registrationClock;
    if (adapter) {
        earlier.entries.push_back({std::move(adapter), 0});
    }
    return started;
}

// After the session's register call: mine (or none) moves from the earlier
// adapters into the holder, the holder's previous adapter joins the earlier
// ones with its finish, and those whose registration finished before this
// one started are handed back, to be destroyed outside the lock.
template <typename Listener>
std::vector<std::unique_ptr<Listener>> settle(CApiState& state, std::recursive_mutex& lock,
                                              std::unique_ptr<Listener>& holder,
                                              EarlierAdapters<Listener>& earlier,
                                              const Listener* mine, std::uint64_t started) {
    std::vector<std::unique_ptr<Listener>> unused;
    std::lock_guard<std::recursive_mutex> guard(lock);
    earlier.entries.reserve(earlier.entries.size() + 1);
    unused.reserve(earlier.entries.size() + 1);
    const std::uint64_t finished = ++state.registrationClock;
    std::unique_ptr<Listener> registered;
    for (auto& entry : earlier.entries) {
        if (mine != nullptr && entry.adapter.get() == mine) {
            registered = std::move(entry.adapter);
        }
    }
    if (holder) {
        earlier.entries.push_back({std::move(holder), earlier.holderFinished});
    }
    holder = std::move(registered);
    earlier.holderFinished = finished;
    for (auto& entry : earlier.entries) {
        if (entry.adapter && entry.finished != 0 && entry.finished < started) {
            unused.push_back(std::move(entry.adapter));
        }
    }
    earlier.entries.erase(std::remove_if(earlier.entries.begin(), earlier.entries.end(),
                                         [](const auto& entry) { return !entry.adapter; }),
                          earlier.entries.end());
    return unused;
}

// The adapter of a kind that has none for a NULL function.
template <typename Adapter, typename Function>
std::unique_ptr<Adapter> adapterOrNone(Function function) {
    return function != nullptr ? std::make_unique<Adapter>(function) : nullptr;
}

// Without a session nothing happens. Otherwise builds the new adapter (or
// none), hands it to the session, then puts it into the holder and destroys
// every adapter the session can no longer refer to. The kind's lock is held
// only around the bookkeeping, never during the session's register call: the
// session's listener lock alone orders the registrations of a kind against
// each other and against its deliveries, and the clock's stamps tell which
// register calls came before this one.
template <typename Listener, typename MakeAdapter>
void registerAdapter(CApiState& state, std::recursive_mutex& lock,
                     std::unique_ptr<Listener>& holder, EarlierAdapters<Listener>& earlier,
                     void (SVApi::*registerListener)(Listener*), MakeAdapter makeAdapter) {
    if (!state.apiInstance || state.sessionInherited()) {
        return;
    }
    std::unique_ptr<Listener> adapter = makeAdapter();
    Listener* const mine = adapter.get();
    const std::uint64_t started = admit(state, lock, earlier, std::move(adapter));
    ((*state.apiInstance).*registerListener)(mine);
    std::vector<std::unique_ptr<Listener>> unused =
        settle(state, lock, holder, earlier, mine, started);
    // Destroyed outside the lock; one of them may be the adapter whose call is
    // running on this thread, which touches nothing of itself afterwards.
    unused.clear();
}

}  // namespace

bool insideCallback() noexcept { return callbackDepth > 0; }

void registerDeviceEventCallback(CApiState& state, SVCDeviceEventCallback function) {
    // Built even for NULL: device events then reach nobody.
    registerAdapter(state, state.deviceEventLock, state.deviceEventAdapter,
                    state.earlierDeviceEventAdapters, &SVApi::registerDeviceEventListener,
                    [function] { return std::make_unique<SVDeviceEventCallbackImpl>(function); });
}

void registerGazeSampleCallback(CApiState& state, SVCGazeSampleCallback function) {
    registerAdapter(state, state.gazeSampleLock, state.gazeSampleAdapter,
                    state.earlierGazeSampleAdapters, &SVApi::registerGazeSampleListener,
                    [function] { return adapterOrNone<SVGazeSampleCallbackImpl>(function); });
}

void registerEyeImageCallback(CApiState& state, SVCEyeImageCallback function) {
    registerAdapter(state, state.eyeImageLock, state.eyeImageAdapter,
                    state.earlierEyeImageAdapters, &SVApi::registerEyeImageListener,
                    [function] { return adapterOrNone<SVEyeImageCallbackImpl>(function); });
}

void registerGazeEventCallback(CApiState& state, SVCGazeEventACallback functionA,
                               SVCGazeEventBCallback functionB) {
    registerAdapter(state, state.gazeEventLock, state.gazeEventAdapter,
                    state.earlierGazeEventAdapters, &SVApi::registerGazeEventListener,
                    [functionA, functionB] {
                        return std::make_unique<SVGazeEventCallbackImpl>(functionA, functionB);
                    });
}

}  // namespace svcapi
