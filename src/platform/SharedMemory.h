// Named memory shared between processes, on shm_open and mmap.
//
// A mapping handle stands for one opened POSIX shared-memory object whose name
// is posixObjectName(kernel-object name). What callers may rely on:
//
// createFileMapping(name, size): creates a new object of size bytes, filled
//   with zeros, owner read and write only (mode 0600 exactly). The creation is
//   exclusive: when the name exists already nothing is opened, the result is
//   null and the last error kErrorAlreadyExists (the creating side never shares
//   an object someone else made). A size below 1 fails with
//   kErrorInvalidParameter. Success: last error kErrorSuccess.
// openFileMapping(name): opens an existing object for reading and writing;
//   null with the last error set (kErrorFileNotFound when there is none).
// mapViewOfFile(handle, bytes): maps the first bytes of the object for reading
//   and writing (0: all of it) and returns the view, or null with the last
//   error set. A view longer than the object is refused (kErrorAccessDenied),
//   so no access through a view falls beyond the object's end as mapped.
//   Another process that can open the object may shrink it at any time, and
//   then any access through a view beyond the new end raises SIGBUS: the
//   library reads and writes the object's contents only with the two calls
//   below, never through a view.
// readFileMapping(handle, offset, destination, bytes): copies up to bytes
//   bytes of the object from offset into destination through the descriptor.
//   Returns how many bytes were copied: fewer than asked, down to 0, when the
//   object ends sooner (it was shrunk), never a signal; -1 with the last error
//   set when the read failed.
// readFileMapping(handle, offset, first, firstBytes, second, secondBytes):
//   the same for two destinations that follow one another in the object
//   (firstBytes into first, the next secondBytes into second), in one call.
// writeFileMapping(handle, offset, source, bytes): writes bytes bytes at
//   offset through the descriptor when they lie within the object's current
//   end; true when all were written. A write that reaches past the end (the
//   object was shrunk) writes nothing and returns false (kErrorInvalidParameter).
// unmapViewOfFile(view, bytes): unmaps a view of bytes bytes (null accepted).
// closeFileMapping(handle): closes the handle (null accepted); views stay
//   mapped until they are unmapped. The handle that created the object also
//   removes its name: other holders keep using the object, later opens of the
//   name fail. An opened handle leaves the name alone.
//
// The creating handle holds the owner's lock on the object (see
// SharedMemoryCleanup.h) until it is closed, and removes the name only while
// it is still its object's. Names whose owners are gone are removed with
// removeIfStale and sweepStaleSharedObjects; a live handle's never are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct FileMappingObject;
using MappingHandle = FileMappingObject*;

MappingHandle createFileMapping(const std::string& kernelObjectName, std::int64_t size);
MappingHandle openFileMapping(const std::string& kernelObjectName);
void* mapViewOfFile(MappingHandle handle, std::size_t bytes) noexcept;
std::int64_t readFileMapping(MappingHandle handle, std::int64_t offset, void* destination,
                             std::size_t bytes) noexcept;
std::int64_t readFileMapping(MappingHandle handle, std::int64_t offset, void* first,
                             std::size_t firstBytes, void* second, std::size_t secondBytes) noexcept;
bool writeFileMapping(MappingHandle handle, std::int64_t offset, const void* source,
                      std::size_t bytes) noexcept;
bool unmapViewOfFile(void* view, std::size_t bytes) noexcept;
void closeFileMapping(MappingHandle handle) noexcept;

}  // namespace platform
