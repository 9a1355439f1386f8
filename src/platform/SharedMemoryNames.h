// The POSIX name of a named kernel object, and the files behind it.
//
// posixObjectName: "/" followed by the kernel-object name with every backslash
//   replaced by a dot, so "Local\Name" becomes "/Local.Name". It is the name
//   given to shm_open and sem_open by both processes; the eye-tracking server
//   forms the same one. Nothing else of the name is changed: a name the system
//   refuses (too long, or holding a slash) makes the call fail, it is never
//   altered into another name.
// mappingFilePath, semaphoreFilePath: the file in kSharedMemoryDirectory that
//   holds a shared-memory object or a named semaphore of that POSIX name (the
//   C library keeps a named semaphore in a file "sem." + the name without its
//   slash). Their owner and mode are the object's.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

inline constexpr const char* kSharedMemoryDirectory = "/dev/shm";
// What the C library puts before a semaphore's name to form its file's name.
inline constexpr const char* kSemaphoreFilePrefix = "sem.";

std::string posixObjectName(const std::string& kernelObjectName);
// The path of a file of kSharedMemoryDirectory by its name there.
std::string sharedFilePath(const std::string& fileName);
std::string mappingFilePath(const std::string& posixName);
std::string semaphoreFilePath(const std::string& posixName);

// Two status records of one file (device and inode).
bool sameFile(const struct stat& a, const struct stat& b) noexcept;

}  // namespace platform
