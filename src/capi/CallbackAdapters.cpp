#include "capi/CallbackAdapters.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace svcapi {

using svapi::SVApi;

namespace {

// Every delivery reads the function pointer first and touches nothing of the
// adapter after the function has returned: the function may register a new
// callback of its kind, which destroys the adapter that is calling it.

class SVDeviceEventCallbackImpl final : public SVApi::SVDeviceEventCallback {
public:
    explicit SVDeviceEventCallbackImpl(SVCDeviceEventCallback function) : function_(function) {}

    void onDeviceEvent(SVApi::DeviceEvent event) override {
        const SVCDeviceEventCallback function = function_;
        if (function != nullptr && event >= SVApi::ScreenChanged && event <= SVApi::DeviceNotice) {
            function(static_cast<SVCDeviceEvent>(event));
        }
    }

private:
    const SVCDeviceEventCallback function_;
};

class SVGazeSampleCallbackImpl final : public SVApi::SVGazeSampleCallback {
public:
    explicit SVGazeSampleCallbackImpl(SVCGazeSampleCallback function) : function_(function) {}

    // The C record is the session's own: both have the same layout.
    void onGazeSample(const svapi::SVGazeSample& sample) override {
        const SVCGazeSampleCallback function = function_;
        if (function != nullptr) {
            function(reinterpret_cast<const SVCGazeSample*>(&sample));
        }
    }

private:
    const SVCGazeSampleCallback function_;
};

class SVEyeImageCallbackImpl final : public SVApi::SVEyeImageCallback {
public:
    explicit SVEyeImageCallbackImpl(SVCEyeImageCallback function) : function_(function) {}

    void onEyeImage(const svapi::SVEyeImage& image) override {
        const SVCEyeImageCallback function = function_;
        if (function != nullptr) {
            function(reinterpret_cast<const SVCEyeImage*>(&image));
        }
    }

private:
    const SVCEyeImageCallback function_;
};

class SVGazeEventCallbackImpl final : public SVApi::SVGazeEventCallback {
public:
    SVGazeEventCallbackImpl(SVCGazeEventACallback functionA, SVCGazeEventBCallback functionB)
        : functionA_(functionA), functionB_(functionB) {}

    void onGazeEventA(const SVApi::GazeEventA& event) override {
        const SVCGazeEventACallback function = functionA_;
        if (function != nullptr) {
            SVCGazeEventA record;
            record.stamp = event.stamp;
            record.integer = event.integer;
            record.real1 = event.real1;
            record.real2 = event.real2;
            function(&record);
        }
    }

    void onGazeEventB(const SVApi::GazeEventB& event) override {
        const SVCGazeEventBCallback function = functionB_;
        if (function != nullptr) {
            SVCGazeEventB record;
            record.stamp2 = event.stamp2;
            record.stamp1 = event.stamp1;
            record.integer2 = event.integer2;
            record.integer1 = event.integer1;
            record.real1 = event.real1;
            record.real2 = event.real2;
            function(&record);
        }
    }

private:
    const SVCGazeEventACallback functionA_;
    const SVCGazeEventBCallback functionB_;
};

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
    if (!state.apiInstance) {
        return;
    }
    std::unique_ptr<Listener> adapter = makeAdapter();
    Listener* const mine = adapter.get();
    std::uint64_t started = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // Room first: once the adapter is in the list, nothing here throws.
        earlier.entries.reserve(earlier.entries.size() + 2);
        started = ++state.registrationClock;
        if (adapter) {
            earlier.entries.push_back({std::move(adapter), 0});
        }
    }
    ((*state.apiInstance).*registerListener)(mine);
    std::vector<std::unique_ptr<Listener>> unused;
    {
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
    }
    // Destroyed outside the lock; one of them may be the adapter whose call is
    // running on this thread, which touches nothing of itself afterwards.
    unused.clear();
}

}  // namespace

void registerDeviceEventCallback(CApiState& state, SVCDeviceEventCallback function) {
    registerAdapter(state, state.deviceEventLock, state.deviceEventAdapter,
                    state.earlierDeviceEventAdapters, &SVApi::registerDeviceEventListener, [function] {
                        // Built even for NULL: device events then reach nobody.
                        return std::make_unique<SVDeviceEventCallbackImpl>(function);
                    });
}

void registerGazeSampleCallback(CApiState& state, SVCGazeSampleCallback function) {
    registerAdapter(state, state.gazeSampleLock, state.gazeSampleAdapter,
                    state.earlierGazeSampleAdapters, &SVApi::registerGazeSampleListener, [function] {
                        return function != nullptr
                                   ? std::make_unique<SVGazeSampleCallbackImpl>(function)
                                   : nullptr;
                    });
}

void registerEyeImageCallback(CApiState& state, SVCEyeImageCallback function) {
    registerAdapter(state, state.eyeImageLock, state.eyeImageAdapter,
                    state.earlierEyeImageAdapters, &SVApi::registerEyeImageListener, [function] {
                        return function != nullptr
                                   ? std::make_unique<SVEyeImageCallbackImpl>(function)
                                   : nullptr;
                    });
}

void registerGazeEventCallback(CApiState& state, SVCGazeEventACallback functionA,
                               SVCGazeEventBCallback functionB) {
    registerAdapter(state, state.gazeEventLock, state.gazeEventAdapter,
                    state.earlierGazeEventAdapters, &SVApi::registerGazeEventListener, [functionA, functionB] {
                        return std::make_unique<SVGazeEventCallbackImpl>(functionA, functionB);
                    });
}

}  // namespace svcapi
