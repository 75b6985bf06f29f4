// printf-style formatting into a std::string, for error messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace elf2pe {

__attribute__((format(printf, 1, 2))) inline std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace elf2pe
