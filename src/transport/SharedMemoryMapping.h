// A named memory mapping shared with another process, and its view.
//
// create makes a new mapping of the given size and maps all of it; a name
// that exists already, or a creation the system refuses, gives an object with
// no view and size 0 (the creating side never shares a mapping someone else
// made). When only the view cannot be mapped, size is set and the view stays
// null. open (the server's half) maps an existing mapping.
//
// The other process may shrink the mapping at any time, and a view then
// raises SIGBUS beyond the new end: read and write go through the mapping's
// descriptor instead, where a shrunk mapping gives a short read or a refused
// write, never a signal. Nothing in the library accesses the view itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace common {

class SharedMemoryMapping {
public:
    SharedMemoryMapping();
    static SharedMemoryMapping create(const std::string& name, int size);
    SharedMemoryMapping(SharedMemoryMapping&& other);
    SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
    SharedMemoryMapping(const SharedMemoryMapping&) = delete;
    SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
    virtual ~SharedMemoryMapping();

    // Opens and maps an existing mapping of at least size bytes; only on an
    // object made by the default constructor.
    bool open(const std::string& name, int size);

    // Copies up to bytes bytes from offset; how many were copied (fewer when
    // the mapping ends sooner), -1 when there is no mapping or the read failed.
    std::int64_t read(std::int64_t offset, void* destination, std::size_t bytes) const noexcept;
    // The same into two destinations that follow one another, in one call.
    std::int64_t read(std::int64_t offset, void* first, std::size_t firstBytes, void* second,
                      std::size_t secondBytes) const noexcept;
    // Writes bytes bytes at offset; false when there is no mapping, they
    // reach past its current end (nothing is written) or the write failed.
    bool write(std::int64_t offset, const void* source, std::size_t bytes) noexcept;

    // The mapped region, or null.
    std::uint8_t* view() const noexcept { return view_; }
    // The size of the region in bytes; 0 when none.
    std::int32_t size() const noexcept { return size_; }
    bool isCreator() const noexcept;
    // The full kernel-object name; empty until created or opened.
    const std::string& objectName() const noexcept;

    struct Impl;

private:
    struct CreateTag {};
    SharedMemoryMapping(CreateTag, const std::string& name, int size);
    void swap(SharedMemoryMapping& other) noexcept;

    std::uint8_t* view_ = nullptr;
    std::int32_t size_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace common
