// Process and thread identities of the operating system.
//
// currentThreadId: the kernel's id of the calling thread, a 32-bit value that
//   is never 0 for a live thread and stays the same for the thread's life.
// currentProcessId: the id of the calling process.
// nameThread: gives a thread of this process (by its kernel id) the name that
//   debuggers, ps and /proc show, cut to the system's 15 characters; a name
//   the system refuses is left unset, silently.
// forkGeneration: 0 in the process that loaded the library, one more in each
//   child of fork() than in its parent. An object that notes it when made
//   knows afterwards whether it was made in this process or inherited by a
//   child, in which the threads, sockets and names it refers to are the
//   parent's. Read without a lock; safe in a child before anything else.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t currentThreadId() noexcept;
std::uint32_t currentProcessId() noexcept;
void nameThread(std::uint32_t threadId, const char* name) noexcept;
std::uint64_t forkGeneration() noexcept;

}  // namespace platform
