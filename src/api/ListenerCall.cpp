#include "api/ListenerCall.h"

namespace svapi {
namespace impl {

namespace {
// The session whose gaze-sample or eye-image listener this thread is calling,
// if any.
thread_local const void* dataDeliveryOf = nullptr;
}  // namespace

DataDelivery::DataDelivery(const void* session) : previous_(dataDeliveryOf) {
    dataDeliveryOf = session;
}

DataDelivery::~DataDelivery() { dataDeliveryOf = previous_; }

bool DataDelivery::isRunningFor(const void* session) { return dataDeliveryOf == session; }

}  // namespace impl
}  // namespace svapi
