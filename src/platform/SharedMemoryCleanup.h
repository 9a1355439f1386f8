// Shared objects that outlived the process that made them.
//
// A POSIX shared-memory object or named semaphore keeps its name in
// kSharedMemoryDirectory after its creator ends, crashed or killed, and the
// directory is shared by every user of the computer (and by processes of other
// pid namespaces, and by other copies of this library in one process). A name
// is taken for stale only when its owner is provably gone:
//
// The proof. The creating handle holds an exclusive flock() on the object's
// file for the object's whole life: on the mapping's own descriptor, and on a
// descriptor of the semaphore's file opened for it. Such a lock belongs to the
// open file description, not to a process id, so it holds across pid
// namespaces and between two copies of the library in one process, no other
// descriptor's close drops it, and the kernel drops it when the last
// descriptor of the description goes (the owner's end, however it ends; a
// child of fork() shares it until it ends too).
//
// holdOwnerLock(descriptor): takes that lock (never waits); false when it
//   cannot be taken (the creation is then undone).
// openOwnerLock(path): opens the file for the lock and takes it; the
//   descriptor, or -1 when the file cannot be opened or someone else holds
//   the lock.
// stillNamed(descriptor, path): the name still refers to the descriptor's
//   file (a handle removes a name only while it is its own object's).
// removeIfStale(fileName, kind): removes one name of kSharedMemoryDirectory
//   when all of these hold, and otherwise leaves it:
//   - it is a regular file of the process's effective user that grants
//     nothing to group or others and has exactly one link (a hard link to
//     another file is never removed); a semaphore's file has the size of a
//     semaphore;
//   - it was last written more than kCreationWindow ago: no name is taken
//     between its creation and its owner's lock;
//   - its owner lock can be taken, without waiting, on a descriptor of its
//     own (no live owner holds it); the name is removed under that lock, and
//     only while it still refers to the file locked.
//   The probe never disturbs a live owner: it only opens the file for
//   reading, and its lock, when it gets one, goes with its descriptor.
// sweepStaleSharedObjects(kindOf, entries): examines the next `entries`
//   names of kSharedMemoryDirectory, from where the previous sweep of this
//   process stopped (at the end of the directory it starts again from the
//   beginning, once per call), and removes with removeIfStale those for which
//   kindOf gives a kind. So each call costs a bounded amount whatever the
//   directory holds, and every name is reached by enough calls. A sweep
//   already running on another thread makes the call return at once.
//   Returns how many names were removed.
//
// CreatedObjectsLock, noteCreatedObject(file), forgetCreatedObject(file): the
//   process's record of the names it created and still holds (by the name of
//   the file in kSharedMemoryDirectory), so that they go at exit when no
//   handle is closed (exit() from a listener). createFileMapping and
//   createSemaphore note the name under the lock, and the handle that removes
//   the name forgets it under the lock.
// createdHere(file): the name is in that record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

enum class SharedObjectKind { Mapping, Semaphore };

// Far longer than a creation and its lock take, on any machine however loaded.
inline constexpr std::time_t kCreationWindowSeconds = 60;

bool holdOwnerLock(int descriptor) noexcept;
int openOwnerLock(const std::string& path) noexcept;
bool stillNamed(int descriptor, const std::string& path) noexcept;

bool removeIfStale(const std::string& fileName, SharedObjectKind kind);
int sweepStaleSharedObjects(
    const std::function<std::optional<SharedObjectKind>(const std::string& fileName)>& kindOf,
    std::size_t entries);

std::mutex& createdObjectsLock();
// Both under createdObjectsLock(). Neither throws: noteCreatedObject is false
// when the record has no room for the name (the caller then undoes the
// creation), and a name that cannot be forgotten stays recorded.
bool noteCreatedObject(const std::string& fileName) noexcept;
void forgetCreatedObject(const std::string& fileName) noexcept;
// Whether a handle of this copy of the library (or of the process it was
// forked from) created the name and holds it.
bool createdHere(const std::string& fileName) noexcept;

// Makes the record of created names now. A session calls it when it is made,
// so that the record outlives it: statics go in the reverse order of their
// making, and the C library releases its session at exit.
void prepareCreatedObjects();

}  // namespace platform
