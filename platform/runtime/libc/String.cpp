// The string functions libfdt calls in the images.
#include <libfdt_env.h>

extern "C" size_t strlen(const char *string) {
  size_t length = 0;
  while (string[length] != '\0') ++length;
  return length;
}

extern "C" size_t strnlen(const char *string, size_t limit) {
  size_t length = 0;
  while (length < limit && string[length] != '\0') ++length;
  return length;
}

// Like the C library: the terminator itself can be searched for.
extern "C" char *strchr(const char *string, int character) {
  const char wanted = static_cast<char>(character);
  for (;; ++string) {
    if (*string == wanted) return const_cast<char *>(string);
    if (*string == '\0') return nullptr;
  }
}

extern "C" char *strrchr(const char *string, int character) {
  const char wanted = static_cast<char>(character);
  const char *last = nullptr;
  for (;; ++string) {
    if (*string == wanted) last = string;
    if (*string == '\0') return const_cast<char *>(last);
  }
}
