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
// sessionObjectProcessId(rest): for the part of a name after the shared-object
//   prefix (a kind suffix, the decimal session id, and for a data channel's
//   lock the lock suffix), the process id that the session id carries (its
//   low 24 bits); nothing for a name that is not one of a session's objects.
// removeStaleSessionObjects(): removes the names of session objects that
//   outlived their session: those of this user, that grant nothing to others
//   (as this library makes them), that this process does not hold, and whose
//   session id names either this process (no other live process makes such
//   names, and this one holds all of its own that are in use) or a process
//   that no longer exists. Returns how many names went. Called before a
//   session's objects are created, so that names left by a crash neither
//   pile up nor block a later process that gets the same id.
//
// The texts are the server's own, so that both sides form the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace common {

inline constexpr std::size_t kMaxKernelObjectNameLength = 260;

inline constexpr int kSharedObjectDataReady = 0;
inline constexpr int kSharedObjectControl = 1;
inline constexpr int kSharedObjectDataChannel = 2;

std::string kernelObjectName(const std::string& name);
std::string sharedObjectName(int kind);
std::string sharedLockSuffix();

std::optional<std::uint32_t> sessionObjectProcessId(const std::string& rest);
int removeStaleSessionObjects();

}  // namespace common
