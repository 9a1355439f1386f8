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
// unmapViewOfFile(view, bytes): unmaps a view of bytes bytes (null accepted).
// closeFileMapping(handle): closes the handle (null accepted); views stay
//   mapped until they are unmapped. The handle that created the object also
//   removes its name: other holders keep using the object, later opens of the
//   name fail. An opened handle leaves the name alone.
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
bool unmapViewOfFile(void* view, std::size_t bytes) noexcept;
void closeFileMapping(MappingHandle handle) noexcept;

}  // namespace platform
