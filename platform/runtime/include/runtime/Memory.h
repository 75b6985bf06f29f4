// Memory helpers for system code. They compile to calls of the C memory
// functions, which the host's libc provides in the host build and our
// freestanding runtime provides in the images.
#pragma once

#include "uefi/Base.h"

inline VOID *CopyMem(VOID *destination, const VOID *source, UINTN length) {
  return __builtin_memmove(destination, source, length);
}
inline VOID *SetMem(VOID *buffer, UINTN length, UINT8 value) { return __builtin_memset(buffer, value, length); }
inline VOID *ZeroMem(VOID *buffer, UINTN length) { return __builtin_memset(buffer, 0, length); }
inline INTN CompareMem(const VOID *a, const VOID *b, UINTN length) { return __builtin_memcmp(a, b, length); }
