// The POSIX name of a named kernel object.
//
// posixObjectName: "/" followed by the kernel-object name with every backslash
//   replaced by a dot, so "Local\Name" becomes "/Local.Name". It is the name
//   given to shm_open and sem_open by both processes; the eye-tracking server
//   forms the same one. Nothing else of the name is changed: a name the system
//   refuses (too long, or holding a slash) makes the call fail, it is never
//   altered into another name.
#pragma once

#include <string>

namespace platform {

std::string posixObjectName(const std::string& kernelObjectName);

}  // namespace platform
