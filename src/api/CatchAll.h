// The barrier between the session's work and code that must not see its
// exceptions: the application's threads, and the session's own threads when
// they call the application.
#pragma once

#include <cxxabi.h>

namespace svapi {
namespace impl {

// Runs `call`; false when an exception left it, which is dropped here. A
// thread being cancelled unwinds as it must.
template <typename Call>
bool catchAll(Call&& call) {
    try {
        call();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace impl
}  // namespace svapi
