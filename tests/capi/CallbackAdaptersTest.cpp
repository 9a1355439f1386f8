// The C callback adapters, driven directly through the holders: what each
// registration builds, what each delivery passes on, callbacks that replace
// their own registration, and the order of unload.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capi/CApiState.h"
#include "capi/CallbackAdapters.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"

namespace {

using svapi::SVApi;
using svcapi::cApiState;

// What the C functions below saw. Only the test thread delivers, except in
// the test of concurrent registrations, which delivers nothing.
struct Seen {
    // The callbacks widen each event to int, so a test can compare a whole run of deliveries with
    // a list of plain numbers.
    std::vector<int> deviceEvents;
    std::vector<int> secondDeviceEvents;
    // Samples and images are kept as the pointers that were passed in, because the tests check
    // their identity. Such a pointer may only be read while the record that the test delivered is
    // still alive.
    std::vector<const SVCGazeSample*> samples;
    std::vector<const SVCGazeSample*> secondSamples;
    std::vector<const SVCEyeImage*> images;
    // Gaze events are kept as copies, so their fields can be read after the delivery has returned
    // without relying on the pointer outliving the call.
    std::vector<SVCGazeEventA> eventsA;
    std::vector<SVCGazeEventB> eventsB;
};
// The C callbacks take no user-data argument, so what they see has to go into a global. It needs
// no lock while only one thread delivers, and SetUp resets it before each test of the fixture.
Seen seen;

void onDeviceEvent(SVCDeviceEvent event) { seen.deviceEvents.push_back(event); }
void onSecondDeviceEvent(SVCDeviceEvent event) { seen.secondDeviceEvents.push_back(event); }
void onGazeSample(const SVCGazeSample* sample) { seen.samples.push_back(sample); }
void onSecondGazeSample(const SVCGazeSample* sample) { seen.secondSamples.push_back(sample); }
void onEyeImage(const SVCEyeImage* image) { seen.images.push_back(image); }
void onGazeEventA(const SVCGazeEventA* event) { seen.eventsA.push_back(*event); }
void onGazeEventB(const SVCGazeEventB* event) { seen.eventsB.push_back(*event); }

// Replace their own registration, then record: the adapter that called them
// is gone by then.
void replacingDeviceEvent(SVCDeviceEvent event) {
    // Registering here replaces the holder's adapter while that adapter's own onDeviceEvent is
    // still on the stack. The push comes afterwards to show that the callback can run on to its
    // end with its argument intact.
    svRegisterDeviceEventCallback(onSecondDeviceEvent);
    seen.deviceEvents.push_back(event);
}
void replacingGazeSample(const SVCGazeSample* sample) {
    // The sample belongs to whoever delivers it and not to the adapter, so the pointer is still
    // good for the push after the swap.
    svRegisterGazeSampleCallback(onSecondGazeSample);
    seen.samples.push_back(sample);
}
void unregisteringGazeSample(const SVCGazeSample* sample) {
    // For samples a null function empties the holder, so here the running adapter goes away
    // without a successor.
    svRegisterGazeSampleCallback(nullptr);
    seen.samples.push_back(sample);
}

// The session and the adapter holders are process-wide, so each test starts and ends without a
// session. Destroying the session does not empty the holders: a test may find adapters there that
// an earlier one registered.
class CallbackAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests expect svInitApi to return SVC_INIT_CREATED, which needs any session left from
        // before to be gone first.
        svDestroyApi();
        seen = Seen{};
    }
    void TearDown() override { svDestroyApi(); }
};

TEST_F(CallbackAdapters, RegistrationWithoutASessionStoresNothing) {
    svcapi::CApiState& state = cApiState();
    // The holders need not be null here, since adapters from an earlier test in the same process
    // survive svDestroyApi. The test therefore notes the pointers it finds and later asks for the
    // same ones, instead of expecting null.
    SVApi::SVDeviceEventCallback* const device = state.deviceEventAdapter.get();
    SVApi::SVGazeSampleCallback* const sample = state.gazeSampleAdapter.get();
    SVApi::SVEyeImageCallback* const image = state.eyeImageAdapter.get();
    SVApi::SVGazeEventCallback* const gaze = state.gazeEventAdapter.get();
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);
    svRegisterEyeImageCallback(onEyeImage);
    svRegisterGazeEventCallback(onGazeEventA, onGazeEventB);
    EXPECT_EQ(state.deviceEventAdapter.get(), device);
    EXPECT_EQ(state.gazeSampleAdapter.get(), sample);
    EXPECT_EQ(state.eyeImageAdapter.get(), image);
    EXPECT_EQ(state.gazeEventAdapter.get(), gaze);
}

TEST_F(CallbackAdapters, DeviceEventsPassOnlyTheFiveValues) {
    ASSERT_EQ(svInitApi("adapters"), SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(onDeviceEvent);
    SVApi::SVDeviceEventCallback* const adapter = cApiState().deviceEventAdapter.get();
    ASSERT_NE(adapter, nullptr);
    // The values 0 to 4 are the known events; 5 is the first one past them, and -1 and 1000 lie
    // further out on either side. Eight deliveries must therefore leave five records, in order.
    const std::int32_t delivered[] = {0, 1, 2, 3, 4, 5, -1, 1000};
    for (std::int32_t value : delivered) {
        adapter->onDeviceEvent(static_cast<SVApi::DeviceEvent>(value));
    }
    EXPECT_EQ(seen.deviceEvents, (std::vector<int>{0, 1, 2, 3, 4}));

    // NULL still builds an adapter, one that calls nothing.
    svRegisterDeviceEventCallback(nullptr);
    SVApi::SVDeviceEventCallback* const silent = cApiState().deviceEventAdapter.get();
    ASSERT_NE(silent, nullptr);
    // DeviceNotice is 4, one of the values that pass the filter, so the silence comes from the
    // missing function and not from the range check.
    silent->onDeviceEvent(SVApi::DeviceNotice);
    EXPECT_EQ(seen.deviceEvents.size(), 5u);
}

TEST_F(CallbackAdapters, SamplesAndImagesArriveAsTheSessionsOwnRecords) {
    ASSERT_EQ(svInitApi("adapters"), SVC_INIT_CREATED);
    svRegisterGazeSampleCallback(onGazeSample);
    svRegisterEyeImageCallback(onEyeImage);
    ASSERT_NE(cApiState().gazeSampleAdapter, nullptr);
    ASSERT_NE(cApiState().eyeImageAdapter, nullptr);

    svapi::SVGazeSample sample{};
    // This stamp needs more than 32 bits, so a field of the wrong width or offset in the C type
    // would show in the checks below.
    sample.stamp = 123456789012345;
    sample.integer = -7;
    sample.single2 = 2.5;
    cApiState().gazeSampleAdapter->onGazeSample(sample);
    ASSERT_EQ(seen.samples.size(), 1u);
    // The same address means that the adapter hands over the C++ record itself, seen as the C
    // type. The field checks that follow therefore test that both layouts agree, not that a copy
    // was made correctly.
    EXPECT_EQ(static_cast<const void*>(seen.samples[0]), static_cast<const void*>(&sample));
    EXPECT_EQ(seen.samples[0]->stamp, 123456789012345);
    EXPECT_EQ(seen.samples[0]->integer, -7);
    EXPECT_EQ(seen.samples[0]->single2, 2.5);

    std::vector<svapi::SVEyeImage> image(1);
    cApiState().eyeImageAdapter->onEyeImage(image[0]);
    ASSERT_EQ(seen.images.size(), 1u);
    EXPECT_EQ(static_cast<const void*>(seen.images[0]), static_cast<const void*>(image.data()));

    // NULL leaves the kind without an adapter.
    svRegisterGazeSampleCallback(nullptr);
    svRegisterEyeImageCallback(nullptr);
    EXPECT_EQ(cApiState().gazeSampleAdapter, nullptr);
    EXPECT_EQ(cApiState().eyeImageAdapter, nullptr);
    // Polling still works.
    SVCGazeSample polled;
    // The sample above went straight to the adapter and not through the session, so there is
    // nothing to poll. The answer also shows that a session without a sample adapter still accepts
    // the poll.
    EXPECT_EQ(svGetNextGazeSample(&polled, 0), SVC_NEXT_DATA_NONE);
}

TEST_F(CallbackAdapters, GazeEventsAreCopiedFieldByFieldAndEitherFunctionMayBeMissing) {
    ASSERT_EQ(svInitApi("adapters"), SVC_INIT_CREATED);
    // Each field of a record has a value of its own, so a copy that swaps two fields of one type
    // fails. The stamps do not fit into 32 bits, and 1e300 does not fit into a float.
    const SVApi::GazeEventA a{-9000000000LL, 42, 1.25, -3.5};
    const SVApi::GazeEventB b{7000000000LL, -6000000000LL, -2, 2147483647, 0.125, 1e300};

    svRegisterGazeEventCallback(onGazeEventA, onGazeEventB);
    cApiState().gazeEventAdapter->onGazeEventA(a);
    cApiState().gazeEventAdapter->onGazeEventB(b);
    ASSERT_EQ(seen.eventsA.size(), 1u);
    ASSERT_EQ(seen.eventsB.size(), 1u);
    EXPECT_EQ(seen.eventsA[0].stamp, a.stamp);
    EXPECT_EQ(seen.eventsA[0].integer, a.integer);
    EXPECT_EQ(seen.eventsA[0].real1, a.real1);
    EXPECT_EQ(seen.eventsA[0].real2, a.real2);
    EXPECT_EQ(seen.eventsB[0].stamp2, b.stamp2);
    EXPECT_EQ(seen.eventsB[0].stamp1, b.stamp1);
    EXPECT_EQ(seen.eventsB[0].integer2, b.integer2);
    EXPECT_EQ(seen.eventsB[0].integer1, b.integer1);
    EXPECT_EQ(seen.eventsB[0].real1, b.real1);
    EXPECT_EQ(seen.eventsB[0].real2, b.real2);

    // The new pair replaces the old one as a whole; the B function registered before is not kept.
    // One more delivery of each kind moves the counts from 1 and 1 to 2 and 1.
    svRegisterGazeEventCallback(onGazeEventA, nullptr);
    cApiState().gazeEventAdapter->onGazeEventA(a);
    cApiState().gazeEventAdapter->onGazeEventB(b);
    EXPECT_EQ(seen.eventsA.size(), 2u);
    EXPECT_EQ(seen.eventsB.size(), 1u);

    // Now only B has a function, so the counts go from 2 and 1 to 2 and 2.
    svRegisterGazeEventCallback(nullptr, onGazeEventB);
    cApiState().gazeEventAdapter->onGazeEventA(a);
    cApiState().gazeEventAdapter->onGazeEventB(b);
    EXPECT_EQ(seen.eventsA.size(), 2u);
    EXPECT_EQ(seen.eventsB.size(), 2u);

    // With both functions missing the adapter still exists and both deliveries are dropped, so the
    // counts stay at 2 and 2.
    svRegisterGazeEventCallback(nullptr, nullptr);
    ASSERT_NE(cApiState().gazeEventAdapter, nullptr);
    cApiState().gazeEventAdapter->onGazeEventA(a);
    cApiState().gazeEventAdapter->onGazeEventB(b);
    EXPECT_EQ(seen.eventsA.size(), 2u);
    EXPECT_EQ(seen.eventsB.size(), 2u);
}

TEST_F(CallbackAdapters, ASecondRegistrationReplacesTheFirst) {
    ASSERT_EQ(svInitApi("adapters"), SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterDeviceEventCallback(onSecondDeviceEvent);
    // ConnectionLost arrives as 1, and only at the function registered last: registrations replace
    // each other and do not add up.
    cApiState().deviceEventAdapter->onDeviceEvent(SVApi::ConnectionLost);
    EXPECT_TRUE(seen.deviceEvents.empty());
    EXPECT_EQ(seen.secondDeviceEvents, (std::vector<int>{1}));

    svRegisterGazeSampleCallback(onGazeSample);
    svRegisterGazeSampleCallback(onSecondGazeSample);
    svapi::SVGazeSample sample{};
    cApiState().gazeSampleAdapter->onGazeSample(sample);
    EXPECT_TRUE(seen.samples.empty());
    EXPECT_EQ(seen.secondSamples.size(), 1u);
}

// The calling adapter is destroyed inside the call; the call still completes
// (AddressSanitizer builds check that nothing touches it afterwards) and
// later deliveries reach the new function.
TEST_F(CallbackAdapters, ACallbackMayReplaceItsOwnRegistration) {
    ASSERT_EQ(svInitApi("adapters"), SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(replacingDeviceEvent);
    // This raw pointer dangles as soon as the delivery below returns, because the callback has
    // replaced the adapter behind it. Later deliveries must fetch the adapter from the holder
    // again.
    SVApi::SVDeviceEventCallback* const first = cApiState().deviceEventAdapter.get();
    first->onDeviceEvent(SVApi::DeviceConfigReceived);
    EXPECT_EQ(seen.deviceEvents, (std::vector<int>{2}));
    ASSERT_NE(cApiState().deviceEventAdapter, nullptr);
    cApiState().deviceEventAdapter->onDeviceEvent(SVApi::DeviceConfigCleared);
    EXPECT_EQ(seen.deviceEvents.size(), 1u);
    EXPECT_EQ(seen.secondDeviceEvents, (std::vector<int>{3}));

    svRegisterGazeSampleCallback(replacingGazeSample);
    svapi::SVGazeSample sample{};
    // The first delivery runs the replacing function, which installs the second one and then
    // records: samples has one entry. The next delivery goes to the new adapter, so samples stays
    // at one and secondSamples gets its first.
    cApiState().gazeSampleAdapter->onGazeSample(sample);
    EXPECT_EQ(seen.samples.size(), 1u);
    cApiState().gazeSampleAdapter->onGazeSample(sample);
    EXPECT_EQ(seen.samples.size(), 1u);
    EXPECT_EQ(seen.secondSamples.size(), 1u);

    // Unregistering from inside: the holder ends empty.
    svRegisterGazeSampleCallback(unregisteringGazeSample);
    cApiState().gazeSampleAdapter->onGazeSample(sample);
    EXPECT_EQ(seen.samples.size(), 2u);
    EXPECT_EQ(cApiState().gazeSampleAdapter, nullptr);
}

// Callbacks belong to one session: destroying it leaves the holders alone, and
// the next session's registrations replace them.
TEST_F(CallbackAdapters, HoldersOutliveTheirSessionUntilTheNextRegistration) {
    ASSERT_EQ(svInitApi("first"), SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);
    // Kept only to compare identities: an unchanged address shows that neither destroying a
    // session nor creating the next one touched the holder.
    SVApi::SVDeviceEventCallback* const device = cApiState().deviceEventAdapter.get();
    SVApi::SVGazeSampleCallback* const sample = cApiState().gazeSampleAdapter.get();
    svDestroyApi();
    EXPECT_EQ(cApiState().deviceEventAdapter.get(), device);
    EXPECT_EQ(cApiState().gazeSampleAdapter.get(), sample);

    ASSERT_EQ(svInitApi("second"), SVC_INIT_CREATED);
    EXPECT_EQ(cApiState().deviceEventAdapter.get(), device);
    svRegisterDeviceEventCallback(onSecondDeviceEvent);
    EXPECT_NE(cApiState().deviceEventAdapter, nullptr);
    // The adapter from the first session was replaced, so the event, value 4, reaches only the
    // second function.
    cApiState().deviceEventAdapter->onDeviceEvent(SVApi::DeviceNotice);
    EXPECT_EQ(seen.secondDeviceEvents, (std::vector<int>{4}));
    EXPECT_TRUE(seen.deviceEvents.empty());
}

// Registrations of every kind from several threads at once: each kind's lock
// serialises its holder, and every holder ends with one of the adapters built.
TEST_F(CallbackAdapters, ConcurrentRegistrationsKeepEveryHolderWhole) {
    ASSERT_EQ(svInitApi("threads"), SVC_INIT_CREATED);
    // The threads wait on this flag so that their loops start close together and really overlap,
    // rather than running one after another as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable.
        // The flag is captured by reference and outlives the threads, which are joined before the
        // test ends.
        threads.emplace_back([t, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads start with opposite choices: at i = 0 threads 0 and 2 see
                // an even sum, threads 1 and 3 an odd one. Different registrations of one kind
                // thus compete for the same holder.
                const bool odd = (i + t) % 2 != 0;
                svRegisterDeviceEventCallback(odd ? onDeviceEvent : onSecondDeviceEvent);
                // Samples and images alternate between a function and null, so their holders may
                // end full or empty and the test asserts nothing about them. The other two kinds
                // build an adapter in either case, which is why those must be non-null at the end.
                svRegisterGazeSampleCallback(odd ? onGazeSample : nullptr);
                svRegisterEyeImageCallback(odd ? nullptr : onEyeImage);
                svRegisterGazeEventCallback(onGazeEventA, odd ? onGazeEventB : nullptr);
            }
        });
    }
    go = true;
    // The checks below read the holders without a lock, so the threads must have finished first.
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(cApiState().deviceEventAdapter, nullptr);
    ASSERT_NE(cApiState().gazeEventAdapter, nullptr);
    cApiState().deviceEventAdapter->onDeviceEvent(SVApi::ScreenChanged);
    // Which registration came last depends on scheduling, so either function may receive the
    // event, but exactly one of them must.
    EXPECT_EQ(seen.deviceEvents.size() + seen.secondDeviceEvents.size(), 1u);
}

// A listener that notes whether the session was already gone when it was
// destroyed.
struct ObservingListener : SVApi::SVDeviceEventCallback {
    ObservingListener(const svcapi::CApiState& state, bool& sessionGone)
        : state_(state), sessionGone_(sessionGone) {}
    ~ObservingListener() override { sessionGone_ = state_.apiInstance == nullptr; }
    void onDeviceEvent(SVApi::DeviceEvent) override {}
    // The state that owns this listener. The destructor looks at it from inside that state's own
    // destruction.
    const svcapi::CApiState& state_;
    // Lives outside the state, so that the result can still be read once both the state and the
    // listener are gone.
    bool& sessionGone_;
};

TEST(CApiStateUnload, DestroysTheSessionBeforeTheAdapters) {
    bool sessionGone = false;
    {
        // A local state instead of the process-wide one, so that the end of this block runs its
        // destruction at a point the test can observe.
        svcapi::CApiState state;
        state.apiInstance = std::make_unique<SVApi>("unload");
        state.deviceEventAdapter = std::make_unique<ObservingListener>(state, sessionGone);
        // The session receives a raw pointer while the holder keeps ownership. If the adapter went
        // first, the session would be left pointing at a destroyed listener for the rest of its
        // life.
        state.apiInstance->registerDeviceEventListener(state.deviceEventAdapter.get());
    }
    EXPECT_TRUE(sessionGone);
}

}  // namespace
