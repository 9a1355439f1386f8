// The last error of the kernel-object calls (named semaphores and file
// mappings), in the codes the rest of the library compares.
//
// Every call of Semaphore.h and SharedMemory.h that fails records its error
// for the calling thread, where kernelObjectLastError reads it; a call that
// succeeds records kErrorSuccess, except the waits, which leave the last error
// as it was when they succeed or time out (as the system they stand in for
// does). The errno of the POSIX call is translated by one table
// (kernelObjectErrorFromErrno), with kErrorGeneralFailure for everything it
// does not list.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGeneralFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorTooManyPosts = 298;

// The error recorded by the calling thread's last failed kernel-object call.
std::uint32_t kernelObjectLastError() noexcept;

// Records code as the calling thread's last error.
void setKernelObjectLastError(std::uint32_t code) noexcept;

// The code for an errno value of the shm_open, mmap and sem_* calls.
std::uint32_t kernelObjectErrorFromErrno(int errnoValue) noexcept;

// Records the code of errnoValue and returns it.
std::uint32_t recordErrno(int errnoValue) noexcept;

}  // namespace platform
