// Shared objects that outlived the process that made them.
//
// A POSIX shared-memory object or named semaphore keeps its name in
// kSharedMemoryDirectory after its creator ends, crashed or killed, and the
// directory is shared by every user of the computer. These calls let the
// creating side find and remove such names before it makes new ones. What
// callers may rely on:
//
// CreatedObjectsLock, noteCreatedObject(file), forgetCreatedObject(file): the
//   process's record of the names it created and still holds (by the name of
//   the file in kSharedMemoryDirectory). createFileMapping and createSemaphore
//   make their exclusive creation and note the name under the lock, and the
//   handle that removes the name forgets it under the lock, so that
//   removeStaleSharedObjects never sees a name of a live handle of this
//   process as stale.
// removeStaleSharedObjects(prefix, creatorGone): removes every mapping and
//   semaphore whose kernel-object name begins with prefix and that
//   - is a regular file that belongs to the process's effective user and
//     grants nothing to group or others (as every object this library makes:
//     an object made otherwise is someone else's and is left alone),
//   - is not one this process created and still holds, and
//   - for which creatorGone(rest of the name after prefix) is true.
//   Holders of a removed object keep using it; only the name goes. Returns how
//   many names were removed.
// processExists(pid): false only when no process of that id exists (a process
//   of another user exists too, although it cannot be signalled).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

std::mutex& createdObjectsLock();
// Both under createdObjectsLock(). Neither throws: noteCreatedObject is false
// when the record has no room for the name (the caller then undoes the
// creation), and a name that cannot be forgotten stays recorded.
bool noteCreatedObject(const std::string& fileName) noexcept;
void forgetCreatedObject(const std::string& fileName) noexcept;

int removeStaleSharedObjects(const std::string& kernelObjectNamePrefix,
                             const std::function<bool(const std::string& rest)>& creatorGone);

bool processExists(std::uint32_t processId) noexcept;

// Makes the record of created names now. A session calls it when it is made,
// so that the record outlives it: statics go in the reverse order of their
// making, and the C library releases its session at exit.
void prepareCreatedObjects();

}  // namespace platform
