/*
 * Creates or opens a named kernel mapping, maps it into this process, and copies bytes to and from
 * it through the platform layer. Both ways of obtaining a mapping end in the same state: a handle
 * in Impl, with the view and its size in the object itself. Reads and writes use the handle, while
 * the view is kept for its owner to query and is unmapped at the end. Moves exchange all of this
 * state at once.
 */
#include "transport/SharedMemoryMapping.h"

#include <utility>

#include "common/Assert.h"
#include "common/Log.h"
#include "common/ScrambledText.h"
#include "platform/SharedMemory.h"
#include "platform/SharedMemoryErrors.h"
#include "transport/KernelObjectName.h"

namespace common {

struct SharedMemoryMapping::Impl {
    bool creator = false;
    platform::MappingHandle mapping = nullptr;
    std::string objectName;
};

SharedMemoryMapping::SharedMemoryMapping() : impl_(std::make_unique<Impl>()) {}

SharedMemoryMapping SharedMemoryMapping::create(const std::string& name, int size) {
    return SharedMemoryMapping(CreateTag{}, name, size);
}

SharedMemoryMapping::SharedMemoryMapping(CreateTag, const std::string& name, int size)
    : impl_(std::make_unique<Impl>()) {
    // The size is later cast to an unsigned count, where a negative value would become a huge one.
    SV_CHECK(size > 0, "size <= 0");
    // Set before anything can fail, so an object whose creation was refused still counts as a
    // creator and cannot be opened later.
    impl_->creator = true;
    impl_->objectName = kernelObjectName(name);
    impl_->mapping = platform::createFileMapping(impl_->objectName, size);
    if (impl_->mapping == nullptr) {
        // The name exists already, or the system refused the mapping.
        SV_LOG4F("mapping not created, error %u",
                 static_cast<unsigned>(platform::kernelObjectLastError()));
        return;
    }
    size_ = size;
    view_ = static_cast<std::uint8_t*>(
        platform::mapViewOfFile(impl_->mapping, static_cast<std::size_t>(size)));
    if (view_ == nullptr) {
        SV_LOG4F("mapping view not created, error %u",
                 static_cast<unsigned>(platform::kernelObjectLastError()));
        // A mapping without a view is not kept: with the handle null, a later read or write finds
        // no mapping.
        platform::closeFileMapping(impl_->mapping);
        impl_->mapping = nullptr;
    }
}

// The new Impl goes to other in the swap, so other ends as an empty, default-constructed object
// and its destructor still has an Impl to look at.
SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other)
    : impl_(std::make_unique<Impl>()) {
    swap(other);
}

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
    swap(other);
    return *this;
}

// The three belong together: the destructor unmaps view_ with size_ and closes the handle in
// impl_, so exchanging only some would unmap a region with the wrong size.
void SharedMemoryMapping::swap(SharedMemoryMapping& other) noexcept {
    std::swap(view_, other.view_);
    std::swap(size_, other.size_);
    std::swap(impl_, other.impl_);
}

SharedMemoryMapping::~SharedMemoryMapping() {
    if (view_ != nullptr) {
        platform::unmapViewOfFile(view_, static_cast<std::size_t>(size_));
    }
    platform::closeFileMapping(impl_->mapping);
}

bool SharedMemoryMapping::open(const std::string& name, int size) {
    SV_CHECK(size >= 1 && !impl_->creator, "open: size below 1 or on creator");
    // Built before anything is closed, so an exception here leaves the earlier mapping as it was.
    std::string fullName = kernelObjectName(name);
    // A second open replaces what the first one opened.
    if (view_ != nullptr) {
        platform::unmapViewOfFile(view_, static_cast<std::size_t>(size_));
        view_ = nullptr;
    }
    // With the view null and the size 0 from here on, the early return below leaves an object that
    // plainly has no region.
    size_ = 0;
    platform::closeFileMapping(impl_->mapping);
    impl_->objectName = std::move(fullName);
    impl_->mapping = platform::openFileMapping(impl_->objectName);
    if (impl_->mapping == nullptr) {
        return false;
    }
    size_ = size;
    view_ = static_cast<std::uint8_t*>(
        platform::mapViewOfFile(impl_->mapping, static_cast<std::size_t>(size)));
    if (view_ != nullptr) {
        return true;
    }
    SV_LOG4F("mapping view not opened, error %u",
             static_cast<unsigned>(platform::kernelObjectLastError()));
    platform::closeFileMapping(impl_->mapping);
    impl_->mapping = nullptr;
    // Undoes the size set above, so that a failed open reports 0.
    size_ = 0;
    return false;
}

std::int64_t SharedMemoryMapping::read(std::int64_t offset, void* destination,
                                       std::size_t bytes) const noexcept {
    return platform::readFileMapping(impl_->mapping, offset, destination, bytes);
}

std::int64_t SharedMemoryMapping::read(std::int64_t offset, void* first, std::size_t firstBytes,
                                       void* second, std::size_t secondBytes) const noexcept {
    return platform::readFileMapping(impl_->mapping, offset, first, firstBytes, second, secondBytes);
}

bool SharedMemoryMapping::write(std::int64_t offset, const void* source, std::size_t bytes) noexcept {
    return platform::writeFileMapping(impl_->mapping, offset, source, bytes);
}

bool SharedMemoryMapping::isCreator() const noexcept { return impl_->creator; }

const std::string& SharedMemoryMapping::objectName() const noexcept { return impl_->objectName; }

}  // namespace common
