/*
 * Creates, opens, maps, reads, writes and closes named POSIX shared-memory objects, each behind a
 * heap-allocated handle that owns one descriptor. A creation takes the owner's lock on the new
 * object, sizes it and records its name, and closing that handle undoes this in reverse, while an
 * opened handle only gives its descriptor back. Creation and the closing of a created handle run
 * under createdObjectsLock(), which also guards the process's record of names. Contents are copied
 * through the descriptor, so an object shrunk by another process gives a short count or an error
 * instead of a signal. Most failures are reported through the kernel-object last error.
 */
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

#include "platform/SharedMemoryCleanup.h"
#include "platform/SharedMemoryErrors.h"
#include "platform/SharedMemoryNames.h"

namespace platform {

struct FileMappingObject {
    int descriptor;
    std::string posixName;
    // Decides whether closing removes the name. It is false for an opened handle, whose filePath
    // stays empty.
    bool created;
    std::string filePath;  // of a created object: its file in the directory
};

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// Undoes a creation or opening that cannot be completed, keeping the error
// that made it fail.
void abandon(int descriptor, const std::string& posixName, bool created, std::uint32_t error) {
    close(descriptor);
    // A name that was merely opened belongs to its creator and must survive this failure.
    if (created) {
        shm_unlink(posixName.c_str());
    }
    setKernelObjectLastError(error);
}

// Takes over the descriptor: on failure it is closed here, so the caller must not close it again.
// When the nothrow allocation returns null the initializers are not evaluated, so posixName has
// not been moved from and abandon still gets the full name.
MappingHandle makeHandle(int descriptor, std::string posixName, bool created,
                         std::string filePath = {}) noexcept {
    MappingHandle handle = new (std::nothrow)
        FileMappingObject{descriptor, std::move(posixName), created, std::move(filePath)};
    if (handle == nullptr) {
        abandon(descriptor, posixName, created, kErrorNotEnoughMemory);
        return nullptr;
    }
    setKernelObjectLastError(kErrorSuccess);
    return handle;
}

}  // namespace

MappingHandle createFileMapping(const std::string& kernelObjectName, std::int64_t size) {
    if (size < 1) {
        setKernelObjectLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string posixName = posixObjectName(kernelObjectName);
    // Everything that needs memory is made before the object exists, so that
    // no failure can leave its name behind.
    const std::string fileName = posixName.substr(1);
    std::string filePath = mappingFilePath(posixName);
    // Held from before the name exists until it is recorded, so no other thread's creation, close
    // or exit cleanup in this process sees one without the other.
    std::lock_guard<std::mutex> guard(createdObjectsLock());
    // The descriptor must not survive an exec: the owner's lock belongs to its open file
    // description, and a program that inherited it would keep the lock held after this process
    // ended.
    const int descriptor =
        shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
    if (descriptor < 0) {
        recordErrno(errno);
        return nullptr;
    }
    // The owner's lock first (see SharedMemoryCleanup.h), then the mode: the
    // umask may have taken bits away; the object is the owner's to read and
    // write.
    if (!holdOwnerLock(descriptor) || fchmod(descriptor, kOwnerOnly) != 0 ||
        ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        abandon(descriptor, posixName, true, kernelObjectErrorFromErrno(error));
        return nullptr;
    }
    MappingHandle handle = makeHandle(descriptor, std::move(posixName), true, std::move(filePath));
    if (handle != nullptr && !noteCreatedObject(fileName)) {
        // The local posixName was moved into the handle, so the name to unlink has to come from
        // there, before the handle is deleted.
        abandon(handle->descriptor, handle->posixName, true, kErrorNotEnoughMemory);
        delete handle;
        return nullptr;
    }
    return handle;
}

// Takes no owner's lock and records nothing, so an opener neither keeps the name alive nor removes
// it.
MappingHandle openFileMapping(const std::string& kernelObjectName) {
    std::string posixName = posixObjectName(kernelObjectName);
    const int descriptor = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (descriptor < 0) {
        recordErrno(errno);
        return nullptr;
    }
    return makeHandle(descriptor, std::move(posixName), false);
}

void* mapViewOfFile(MappingHandle handle, std::size_t bytes) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return nullptr;
    }
    struct stat status {};
    if (fstat(handle->descriptor, &status) != 0) {
        recordErrno(errno);
        return nullptr;
    }
    const std::size_t objectSize = static_cast<std::size_t>(status.st_size);
    if (bytes == 0) {
        bytes = objectSize;
    }
    // With an object of 4096 bytes, a request for 0 becomes 4096 and one for 5000 is refused. An
    // object still of size 0 is refused too, since mmap accepts no empty length.
    if (bytes == 0 || bytes > objectSize) {
        setKernelObjectLastError(kErrorAccessDenied);
        return nullptr;
    }
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, handle->descriptor, 0);
    if (view == MAP_FAILED) {
        recordErrno(errno);
        return nullptr;
    }
    setKernelObjectLastError(kErrorSuccess);
    return view;
}

// Loops until both destinations are full or the object ends, and returns the bytes copied so far.
// Zero bytes in total return 0 without a system call. A successful read leaves the last error as
// it was.
std::int64_t readFileMapping(MappingHandle handle, std::int64_t offset, void* first,
                             std::size_t firstBytes, void* second, std::size_t secondBytes) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return -1;
    }
    iovec parts[2] = {{first, firstBytes}, {second, secondBytes}};
    const std::size_t total = firstBytes + secondBytes;
    std::size_t done = 0;
    while (done < total) {
        // After a partial read, the rest of whichever part it stopped in.
        iovec rest[2];
        int count = 0;
        // Skips the bytes already copied. With parts of 8 and 16 bytes and done at 12, the first
        // part is passed over, skip falls to 4, and the one remaining entry is second + 4 with 12
        // bytes. An empty part is passed over as well, so the null second part of the
        // single-destination overload never reaches preadv.
        std::size_t skip = done;
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
            skip = 0;
        }
        const ssize_t got = preadv(handle->descriptor, rest, count,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            recordErrno(errno);
            return -1;
        }
        if (got == 0) {
            break;  // the object ends here
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t readFileMapping(MappingHandle handle, std::int64_t offset, void* destination,
                             std::size_t bytes) noexcept {
    return readFileMapping(handle, offset, destination, bytes, nullptr, 0);
}

bool writeFileMapping(MappingHandle handle, std::int64_t offset, const void* source,
                      std::size_t bytes) noexcept {
    if (handle == nullptr) {
        setKernelObjectLastError(kErrorInvalidHandle);
        return false;
    }
    struct stat status {};
    if (fstat(handle->descriptor, &status) != 0) {
        recordErrno(errno);
        return false;
    }
    // pwrite would lengthen the object instead of failing, so the end is checked first. In an
    // object of 100 bytes, 10 bytes at offset 90 fit exactly and 11 are refused. The sign is
    // tested before the cast, which would turn a negative offset into a huge one.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + bytes >
                          static_cast<std::uint64_t>(status.st_size)) {
        setKernelObjectLastError(kErrorInvalidParameter);
        return false;
    }
    const auto* from = static_cast<const char*>(source);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t put = pwrite(handle->descriptor, from + done, bytes - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            recordErrno(errno);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Needs the real length of the view: a caller that mapped with 0 must pass the object's size here,
// because munmap rejects a length of 0.
bool unmapViewOfFile(void* view, std::size_t bytes) noexcept {
    if (view == nullptr) {
        return true;
    }
    if (munmap(view, bytes) != 0) {
        recordErrno(errno);
        return false;
    }
    return true;
}

void closeFileMapping(MappingHandle handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    if (handle->created) {
        // Removed while the owner's lock is still held, and only while the
        // name is still this object's: a name someone else made since is
        // left to its owner.
        std::lock_guard<std::mutex> guard(createdObjectsLock());
        if (stillNamed(handle->descriptor, handle->filePath)) {
            shm_unlink(handle->posixName.c_str());
        }
        try {
            // The + 1 drops the leading character, giving the same key that createFileMapping
            // recorded. The std::string for it is built here, outside forgetCreatedObject, so its
            // allocation can throw within this noexcept function.
            forgetCreatedObject(handle->posixName.c_str() + 1);
        } catch (...) {
            // No memory for the file name: the name stays recorded, which
            // only removes it again at exit should someone make it anew.
        }
    }
    // Comes after the removal because closing can release the owner's lock, and from then on
    // another process may take the name for stale and remove or replace it between the check and
    // the unlink.
    close(handle->descriptor);
    delete handle;
}

}  // namespace platform
