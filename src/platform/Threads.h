// Process and thread identities of the operating system.
//
// currentThreadId: the kernel's id of the calling thread, a 32-bit value that
//   is never 0 for a live thread and stays the same for the thread's life.
// currentProcessId: the id of the calling process.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t currentThreadId() noexcept;
std::uint32_t currentProcessId() noexcept;

}  // namespace platform
