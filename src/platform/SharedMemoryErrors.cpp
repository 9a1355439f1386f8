/*
 * Keeps one error code per thread and translates errno values into those codes by a linear search
 * of a fixed table, so a failure on one thread never disturbs what another reads.
 */
#include "platform/SharedMemoryErrors.h"

#include <cerrno>

namespace platform {

namespace {
thread_local std::uint32_t lastError = kErrorSuccess;

struct ErrnoCode {
    int errnoValue;
    std::uint32_t code;
};

// Several errno values may share a code, so a code cannot be turned back into its errno: EMFILE
// and ENFILE both give kErrorTooManyOpenFiles. An unlisted value such as EINTR ends the search
// without a match.
constexpr ErrnoCode kErrnoTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EINVAL, kErrorInvalidParameter},
    {ENOSPC, kErrorDiskFull},
    {EFBIG, kErrorDiskFull},
    {EEXIST, kErrorAlreadyExists},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {EOVERFLOW, kErrorTooManyPosts},
};
}  // namespace

std::uint32_t kernelObjectLastError() noexcept { return lastError; }

void setKernelObjectLastError(std::uint32_t code) noexcept { lastError = code; }

std::uint32_t kernelObjectErrorFromErrno(int errnoValue) noexcept {
    for (const ErrnoCode& entry : kErrnoTable) {
        if (entry.errnoValue == errnoValue) {
            return entry.code;
        }
    }
    return kErrorGeneralFailure;
}

std::uint32_t recordErrno(int errnoValue) noexcept {
    lastError = kernelObjectErrorFromErrno(errnoValue);
    return lastError;
}

}  // namespace platform
