// Named semaphores shared between processes, on POSIX named semaphores.
//
// A handle stands for one opened POSIX semaphore whose name is
// posixObjectName(kernel-object name). What callers may rely on:
//
// createSemaphore(name, initial, maximum): creates the semaphore with the
//   given initial count, owner read and write only (mode 0600, less what the
//   process umask removes). When a semaphore of that name exists already the
//   handle refers to it instead, its count stays as it is, and the last error
//   is kErrorAlreadyExists; after a new creation it is kErrorSuccess. Only a
//   semaphore that could have been made this way is joined: its file belongs
//   to the process's effective user, grants nothing to group or others and
//   has the size of a semaphore, and whose owner's lock (SharedMemoryCleanup.h)
//   no one else holds (this copy of the library may join its own): a live
//   session's semaphore, of another pid namespace or another copy of the
//   library, is never joined. Any other (another user's,
//   one open to others, one cut short, a live owner's) is not touched and the
//   creation fails with kErrorAccessDenied. A handle that created the
//   semaphore, or joined one whose owner was gone, holds its owner's lock
//   until it is closed. A maximum below 1, or an initial count below 0 or
//   above the maximum, fails with kErrorInvalidParameter. Failure: null
//   handle, last error set.
// openSemaphore(name, maximum): opens an existing semaphore; null (last error
//   kErrorFileNotFound when there is none) otherwise. POSIX semaphores do not
//   keep a maximum count, so the opener states the one its releases respect.
// waitForSemaphore(handle, milliseconds): takes one count. kInfinite waits
//   without limit, 0 only tests, any other value waits at most that long on
//   the monotonic clock. Signals do not end a wait. Returns kWaitObject0 when a
//   count was taken, kWaitTimeout when the time passed without one, and
//   kWaitFailed (last error set; kErrorInvalidHandle for a null handle) when
//   the wait could not be made; a failed wait never takes a count.
// takeAllCounts(handle): takes every count the semaphore holds without
//   waiting, in one atomic step where the C library's layout of a semaphore
//   is the one checked at first use. Elsewhere it takes them one at a time,
//   as many as it finds, at most kTakeAllFallbackLimit (about a millisecond
//   of single takes), so that a flood of posts costs one take per post and a
//   call never lasts. Returns how many counts were taken, -1 (last error set)
//   for a null handle. Posts made afterwards stay (but for the fallback's,
//   which may take posts made while it takes).
// releaseSemaphore(handle): adds one count and wakes one waiter. A release
//   that would raise the count above the handle's maximum fails with
//   kErrorTooManyPosts and leaves the count as it is. Every release of the
//   process is made under one lock, between reading the count and adding to
//   it, so releases of this process never pass the maximum, whatever their
//   number and threads; waits only lower the count meanwhile. Posts that
//   another process makes without this rule are beyond its reach.
// closeSemaphore(handle): closes the handle (null is accepted). The handle
//   that created the semaphore also removes its name, while it is still its
//   semaphore's: other holders keep using the semaphore, later opens of the
//   name fail. A handle that joined
//   or opened an existing semaphore leaves the name alone.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct NamedSemaphoreObject;
using SemaphoreHandle = NamedSemaphoreObject*;

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr long kTakeAllFallbackLimit = 1L << 16;

SemaphoreHandle createSemaphore(const std::string& kernelObjectName, int initialCount,
                                int maximumCount);
SemaphoreHandle openSemaphore(const std::string& kernelObjectName, int maximumCount);
std::uint32_t waitForSemaphore(SemaphoreHandle handle, std::uint32_t milliseconds) noexcept;
long takeAllCounts(SemaphoreHandle handle) noexcept;
bool releaseSemaphore(SemaphoreHandle handle) noexcept;
void closeSemaphore(SemaphoreHandle handle) noexcept;

// Test seam: while set, takeAllCounts takes counts as it does where the C
// library's layout of a semaphore is not the one checked.
void simulateUnknownSemaphoreLayout(bool unknown) noexcept;

}  // namespace platform
