// memcpy, memmove, memset, memcmp and memchr for the images: the compiler
// emits calls to the first three for copies and clears, and libfdt calls
// all five. Compiled with -fno-builtin so these loops are not turned back
// into calls to themselves. Words are used only where the pointers are
// 8-byte aligned: the images are built for strict alignment.
#include <libfdt_env.h>

namespace {

typedef uint64_t __attribute__((may_alias)) Word;
constexpr size_t kWord = sizeof(Word);

bool Aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (kWord - 1)) == 0; }
bool SameAlignment(const void *a, const void *b) {
  return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & (kWord - 1)) == 0;
}

void CopyForward(unsigned char *d, const unsigned char *s, size_t n) {
  if (SameAlignment(d, s)) {
    while (n > 0 && !Aligned(d)) *d++ = *s++, --n;
    for (; n >= kWord; n -= kWord, d += kWord, s += kWord) *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s);
  }
  while (n > 0) *d++ = *s++, --n;
}

// Copies from the end down, for a destination above an overlapping source.
void CopyBackward(unsigned char *d, const unsigned char *s, size_t n) {
  d += n;
  s += n;
  if (SameAlignment(d, s)) {
    while (n > 0 && !Aligned(d)) *--d = *--s, --n;
    for (; n >= kWord; n -= kWord) {
      d -= kWord;
      s -= kWord;
      *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s);
    }
  }
  while (n > 0) *--d = *--s, --n;
}

}  // namespace

extern "C" void *memcpy(void *destination, const void *source, size_t length) {
  CopyForward(static_cast<unsigned char *>(destination), static_cast<const unsigned char *>(source), length);
  return destination;
}

extern "C" void *memmove(void *destination, const void *source, size_t length) {
  auto *d = static_cast<unsigned char *>(destination);
  auto *s = static_cast<const unsigned char *>(source);
  // Unsigned distance: a destination below the source, or at least `length`
  // above it, can be copied forwards.
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= length)
    CopyForward(d, s, length);
  else
    CopyBackward(d, s, length);
  return destination;
}

extern "C" void *memset(void *buffer, int value, size_t length) {
  auto *d = static_cast<unsigned char *>(buffer);
  auto byte = static_cast<unsigned char>(value);
  while (length > 0 && !Aligned(d)) *d++ = byte, --length;
  Word pattern = 0x0101010101010101ull * byte;
  for (; length >= kWord; length -= kWord, d += kWord) *reinterpret_cast<Word *>(d) = pattern;
  while (length > 0) *d++ = byte, --length;
  return buffer;
}

extern "C" int memcmp(const void *a, const void *b, size_t length) {
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < length; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

extern "C" void *memchr(const void *buffer, int value, size_t length) {
  auto *p = static_cast<const unsigned char *>(buffer);
  auto byte = static_cast<unsigned char>(value);
  for (size_t i = 0; i < length; ++i)
    if (p[i] == byte) return const_cast<unsigned char *>(p + i);
  return nullptr;
}
