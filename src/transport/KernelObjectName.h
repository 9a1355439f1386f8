// The names of the named kernel objects that the client and the eye-tracking
// server share.
//
// kernelObjectName(name): the namespace prefix, one backslash, then name with
//   every backslash removed. A result longer than kMaxKernelObjectNameLength
//   characters is a broken rule of our own code (every name is built here).
// sharedObjectName(kind): the prefix of the shared objects of a local session
//   followed by the suffix of the kind (kSharedObjectDataReady,
//   kSharedObjectControl, kSharedObjectDataChannel); any other kind gives the
//   prefix alone. The session's decimal id follows it in every object name.
// sharedLockSuffix(): what the name of a data channel's lock semaphore adds to
//   the channel's name.
//
// The texts are the server's own, so that both sides form the same names.
#pragma once

#include <cstddef>
#include <string>

namespace common {

inline constexpr std::size_t kMaxKernelObjectNameLength = 260;

inline constexpr int kSharedObjectDataReady = 0;
inline constexpr int kSharedObjectControl = 1;
inline constexpr int kSharedObjectDataChannel = 2;

std::string kernelObjectName(const std::string& name);
std::string sharedObjectName(int kind);
std::string sharedLockSuffix();

}  // namespace common
