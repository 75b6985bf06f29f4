// CHAR16 and ASCII string helpers; see runtime/String.h for the contracts.
#include "runtime/String.h"

namespace {

constexpr UINT32 kAsciiLimit = 0x7F;

// The limit is tested before the read, so String[MaxLength] is never touched; a result equal to
// MaxLength means no terminator was found within the limit.
template <typename Char>
UINTN BoundedLength(const Char *String, UINTN MaxLength) {
  UINTN Length = 0;
  while (Length < MaxLength && String[Length] != 0) ++Length;
  return Length;
}

template <typename Char>
UINTN Length(const Char *String) {
  UINTN Count = 0;
  while (String[Count] != 0) ++Count;
  return Count;
}

template <typename Char, typename Unsigned>
INTN Compare(const Char *First, const Char *Second, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    // Unsigned values keep the order right where CHAR8 is signed: byte 0xE9 compares as 233, after
    // all ASCII, not as -23.
    Unsigned A = static_cast<Unsigned>(First[Index]);
    Unsigned B = static_cast<Unsigned>(Second[Index]);
    // A zero A with an equal B means both strings ended together, giving 0. If just one ended, the
    // difference decides: "abc" against "ab" gives 99 - 0.
    if (A != B || A == 0) return static_cast<INTN>(A) - static_cast<INTN>(B);
  }
  return 0;
}

// Byte ranges [A, A + ASize) and [B, B + BSize) share a byte. Compared as
// integers: the two pointers need not point into one object.
bool Overlap(const VOID *A, UINTN ASize, const VOID *B, UINTN BSize) {
  UINTN AStart = reinterpret_cast<UINTN>(A);
  UINTN BStart = reinterpret_cast<UINTN>(B);
  // Ranges that merely touch do not overlap: 8 bytes at 0x100 and a block at 0x108 fail the second
  // test.
  return AStart < BStart + BSize && BStart < AStart + ASize;
}

// The shared body of the bounded copies: To and From may differ in width;
// Convertible decides which source characters may be copied.
template <typename To, typename From, typename Check>
EFI_STATUS BoundedCopy(To *Destination, UINTN DestinationMax, const From *Source, Check Convertible) {
  if (Destination == nullptr || DestinationMax == 0) return EFI_INVALID_PARAMETER;
  if (Source == nullptr) {
    Destination[0] = 0;
    return EFI_INVALID_PARAMETER;
  }
  // Read no more of Source than could ever fit.
  UINTN SourceLength = BoundedLength(Source, DestinationMax);
  // The whole destination capacity counts, not just the part to be written. Destination stays
  // untouched here, since even a terminator could land in Source.
  if (Overlap(Destination, DestinationMax * sizeof(To), Source, (SourceLength + 1) * sizeof(From)))
    return EFI_INVALID_PARAMETER;
  // With DestinationMax 4, "abc" measures 3 and fits with its terminator; "abcd" measures 4 and is
  // refused, not cut.
  if (SourceLength == DestinationMax) {
    Destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  // All characters are checked before the first is stored, so a refused source leaves an empty
  // string, never a partial copy.
  for (UINTN Index = 0; Index < SourceLength; ++Index) {
    if (!Convertible(Source[Index])) {
      Destination[0] = 0;
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN Index = 0; Index < SourceLength; ++Index) Destination[Index] = static_cast<To>(Source[Index]);
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

}  // namespace

UINTN StrLen(const CHAR16 *String) { return Length(String); }
UINTN StrnLen(const CHAR16 *String, UINTN MaxLength) { return BoundedLength(String, MaxLength); }
UINTN StrSize(const CHAR16 *String) { return (Length(String) + 1) * sizeof(CHAR16); }

// The all-ones bound leaves a difference or the terminator to end the comparison.
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second) { return Compare<CHAR16, UINT16>(First, Second, ~UINTN(0)); }
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length) {
  return Compare<CHAR16, UINT16>(First, Second, Length);
}

UINTN AsciiStrLen(const CHAR8 *String) { return Length(String); }
UINTN AsciiStrnLen(const CHAR8 *String, UINTN MaxLength) { return BoundedLength(String, MaxLength); }
INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second) { return Compare<CHAR8, UINT8>(First, Second, ~UINTN(0)); }
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length) {
  return Compare<CHAR8, UINT8>(First, Second, Length);
}

EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source) {
  return BoundedCopy(Destination, DestinationMax, Source, [](CHAR16) { return true; });
}

EFI_STATUS AsciiStrToStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestinationMax) {
  return BoundedCopy(Destination, DestinationMax, Source,
                     [](CHAR8 C) { return static_cast<UINT8>(C) <= kAsciiLimit; });
}

EFI_STATUS StrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestinationMax) {
  // Without this test the narrowing cast would drop the high byte and turn 0x0141 into 'A' (0x41).
  return BoundedCopy(Destination, DestinationMax, Source, [](CHAR16 C) { return C <= kAsciiLimit; });
}
