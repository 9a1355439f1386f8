// printf-style formatting into a text object.
#pragma once

#include <cstdarg>
#include <string>

namespace common {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args);

}  // namespace common
