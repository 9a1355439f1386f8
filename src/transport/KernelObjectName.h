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
// sessionObjectFileKind(fileName): for the name of a file in the
//   shared-memory directory, the kind of object the library makes under it
//   (a data channel's mapping, its lock semaphore, a data-ready semaphore),
//   written exactly as the library writes it: the session id as a decimal
//   int32 without a plus sign or leading zeros. Nothing for any other name
//   (the server's other kind of object, a mapping under a semaphore's name
//   or the other way round, ids written otherwise).
// removeStaleSessionObjects(sessionId): removes the names of session objects
//   whose owners are provably gone (platform::removeIfStale): the three of
//   that session id, then those among the next kSweepEntriesPerConnect names
//   of the directory (sweepStaleSessionObjects). Returns how many names went.
//   Called before a session's objects are created, so that names left by a
//   crash neither pile up nor block a later session that gets the same id,
//   at a cost that does not grow with what the directory holds.
// sweepStaleSessionObjects(entries): the same for the next `entries` names
//   of the directory alone.
//
// The texts are the server's own, so that both sides form the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/SharedMemoryCleanup.h"

namespace common {

inline constexpr std::size_t kMaxKernelObjectNameLength = 260;

inline constexpr int kSharedObjectDataReady = 0;
inline constexpr int kSharedObjectControl = 1;
inline constexpr int kSharedObjectDataChannel = 2;

std::string kernelObjectName(const std::string& name);
std::string sharedObjectName(int kind);
std::string sharedLockSuffix();

// Names of the directory examined by each connect.
inline constexpr std::size_t kSweepEntriesPerConnect = 512;

std::optional<platform::SharedObjectKind> sessionObjectFileKind(const std::string& fileName);
int removeStaleSessionObjects(std::int32_t sessionId);
int sweepStaleSessionObjects(std::size_t entries);

}  // namespace common
