// memcpy, memmove, memset, memcmp and memchr for the images: the compiler
// emits calls to the first three for copies and clears, and libfdt calls
// all five. Compiled with -fno-builtin so these loops are not turned back
// into calls to themselves.
//
// The images are built for strict alignment: every load and store here is
// naturally aligned. A copy whose source and destination sit at different
// offsets in a word (a received payload at 2 mod 8, say) aligns the
// destination, loads aligned words from the source and merges neighbours
// with shifts. No byte outside the source range is read, not even within a
// word that holds bytes of it: the ends are loaded in aligned pieces (the
// host tests run these under AddressSanitizer).
#include <libfdt_env.h>

namespace {

typedef uint64_t __attribute__((may_alias)) Word;
typedef uint32_t __attribute__((may_alias)) Word32;
typedef uint16_t __attribute__((may_alias)) Word16;
constexpr size_t kWord = sizeof(Word);
// Below this many bytes a copy goes byte by byte: aligning and merging
// would cost more than it saves.
constexpr size_t kWordCopyFrom = 16;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the merging shifts assume little-endian words");

uintptr_t Offset(const void *p) { return reinterpret_cast<uintptr_t>(p) & (kWord - 1); }
bool Aligned(const void *p) { return Offset(p) == 0; }

// The bytes from p up to its next word boundary, as the low bytes of a word
// (none when p is aligned). Smallest piece first keeps each one aligned.
Word LoadUpToBoundary(const unsigned char *p) {
  Word value = 0;
  unsigned shift = 0;
  if (Offset(p) & 1) value = *p, p += 1, shift = 8;
  if (Offset(p) & 2) value |= Word(*reinterpret_cast<const Word16 *>(p)) << shift, p += 2, shift += 16;
  if (Offset(p) & 4) value |= Word(*reinterpret_cast<const Word32 *>(p)) << shift;
  return value;
}

// The n < 8 bytes at the aligned p, as the low bytes of a word. Largest
// piece first keeps each one aligned.
Word LoadShort(const unsigned char *p, size_t n) {
  Word value = 0;
  unsigned shift = 0;
  if (n & 4) value = *reinterpret_cast<const Word32 *>(p), p += 4, shift = 32;
  if (n & 2) value |= Word(*reinterpret_cast<const Word16 *>(p)) << shift, p += 2, shift += 16;
  if (n & 1) value |= Word(*p) << shift;
  return value;
}

// Stores the low n < 8 bytes of value at the aligned p.
void StoreShort(unsigned char *p, Word value, size_t n) {
  if (n & 4) *reinterpret_cast<Word32 *>(p) = uint32_t(value), p += 4, value >>= 32;
  if (n & 2) *reinterpret_cast<Word16 *>(p) = uint16_t(value), p += 2, value >>= 16;
  if (n & 1) *p = uint8_t(value);
}

// d aligned, s not, n >= 8. Each aligned source word fills the top of one
// destination word and the bottom of the next; `carry` holds the bytes read
// but not yet stored, `held` of them, in its low bits (never all 8, so
// neither shift is by 64).
void CopyMerging(unsigned char *d, const unsigned char *s, size_t n) {
  const unsigned held = 8 * unsigned(kWord - Offset(s));
  Word carry = LoadUpToBoundary(s);
  const unsigned char *p = s + held / 8;
  size_t rest = n - held / 8;
  // Two words a round: the load and store of a pair are one instruction
  // each on AArch64.
  for (size_t pairs = rest / (2 * kWord); pairs > 0; --pairs, p += 2 * kWord, d += 2 * kWord) {
    Word first = reinterpret_cast<const Word *>(p)[0], second = reinterpret_cast<const Word *>(p)[1];
    reinterpret_cast<Word *>(d)[0] = carry | first << held;
    reinterpret_cast<Word *>(d)[1] = first >> (64 - held) | second << held;
    carry = second >> (64 - held);
  }
  if (rest & kWord) {
    Word next = *reinterpret_cast<const Word *>(p);
    *reinterpret_cast<Word *>(d) = carry | next << held;
    carry = next >> (64 - held);
    p += kWord;
    d += kWord;
  }
  // What is held, then fewer than 8 bytes from p on.
  rest &= kWord - 1;
  Word last = LoadShort(p, rest);
  Word value = carry | last << held;
  size_t left = held / 8 + rest;
  if (left >= kWord) {
    *reinterpret_cast<Word *>(d) = value;
    d += kWord;
    value = last >> (64 - held);
    left -= kWord;
  }
  StoreShort(d, value, left);
}

// Returns the destination, so that memcpy and memmove end in a jump here.
void *CopyForward(unsigned char *destination, const unsigned char *s, size_t n) {
  unsigned char *d = destination;
  if (n >= kWordCopyFrom) {
    while (!Aligned(d)) *d++ = *s++, --n;
    if (!Aligned(s)) return CopyMerging(d, s, n), destination;
    for (size_t pairs = n / (2 * kWord); pairs > 0; --pairs, d += 2 * kWord, s += 2 * kWord) {
      Word first = reinterpret_cast<const Word *>(s)[0], second = reinterpret_cast<const Word *>(s)[1];
      // Keeps the pair in general registers: as one vector it would go
      // through the stack, a 16-byte vector access being unaligned here.
      __asm__("" : "+r"(first), "+r"(second));
      reinterpret_cast<Word *>(d)[0] = first;
      reinterpret_cast<Word *>(d)[1] = second;
    }
    if (n & kWord) *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s), d += kWord, s += kWord;
    n &= kWord - 1;
    return StoreShort(d, LoadShort(s, n), n), destination;
  }
  while (n > 0) *d++ = *s++, --n;
  return destination;
}

// Copies from the end down, for a destination above an overlapping source:
// every source byte is read before the store that may overwrite it. d and s
// are the ends here. Rarer than a forward copy, so the last bytes go one by
// one. Returns the start of the destination. Not inlined, so that memmove
// needs no frame of its own and ends in a jump to either copy.
__attribute__((noinline)) void *CopyBackward(unsigned char *d, const unsigned char *s, size_t n) {
  if (n >= kWordCopyFrom) {
    while (!Aligned(d)) *--d = *--s, --n;
    if (Aligned(s)) {
      for (size_t pairs = n / (2 * kWord); pairs > 0; --pairs) {
        d -= 2 * kWord;
        s -= 2 * kWord;
        Word first = reinterpret_cast<const Word *>(s)[0], second = reinterpret_cast<const Word *>(s)[1];
        __asm__("" : "+r"(first), "+r"(second));  // as in CopyForward
        reinterpret_cast<Word *>(d)[0] = first;
        reinterpret_cast<Word *>(d)[1] = second;
      }
      n &= 2 * kWord - 1;
    } else {
      // The mirror of CopyMerging: `carry` holds, in its low `held` bits,
      // the lowest bytes read so far (the whole last word after a round).
      const unsigned held = 8 * unsigned(Offset(s));
      const unsigned char *p = s - held / 8;
      Word carry = LoadShort(p, held / 8);
      for (size_t pairs = (n - held / 8) / (2 * kWord); pairs > 0; --pairs) {
        p -= 2 * kWord;
        d -= 2 * kWord;
        Word first = reinterpret_cast<const Word *>(p)[0], second = reinterpret_cast<const Word *>(p)[1];
        reinterpret_cast<Word *>(d)[1] = carry << (64 - held) | second >> held;
        reinterpret_cast<Word *>(d)[0] = second << (64 - held) | first >> held;
        carry = first;
      }
      n = held / 8 + ((n - held / 8) & (2 * kWord - 1));
      // No store has reached the bytes left: copy them from memory.
      s = p + held / 8;
    }
  }
  while (n > 0) *--d = *--s, --n;
  return d;
}

}  // namespace

extern "C" void *memcpy(void *destination, const void *source, size_t length) {
  return CopyForward(static_cast<unsigned char *>(destination), static_cast<const unsigned char *>(source), length);
}

extern "C" void *memmove(void *destination, const void *source, size_t length) {
  auto *d = static_cast<unsigned char *>(destination);
  auto *s = static_cast<const unsigned char *>(source);
  // Unsigned distance: a destination below the source, or at least `length`
  // above it, can be copied forwards (a forward copy never stores over a
  // source byte it has still to read).
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= length) return CopyForward(d, s, length);
  return CopyBackward(d + length, s + length, length);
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
