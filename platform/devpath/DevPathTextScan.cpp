// Value forms of device-path text arguments.
#include "DevPathTextScan.h"

namespace {

// Gives 0 to 15, or -1 for any other character, so callers test for a negative result before they
// widen it to unsigned.
INTN HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Exactly Digits hexadecimal digits at Text, as a number.
BOOLEAN ReadHexField(const CHAR16 *Text, UINTN Digits, UINT64 *Value) {
  // Collected in a local so that Value is written only on success. Up to 16 digits fit; with more,
  // the shift would drop the leading ones.
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Digits; ++Index) {
    INTN Digit = HexValue(Text[Index]);
    if (Digit < 0) return FALSE;
    Result = (Result << 4) | static_cast<UINT64>(Digit);
  }
  *Value = Result;
  return TRUE;
}

}  // namespace

// Word is terminated and the range is not. The last test rejects a Word that goes on, so the range
// Pci does not match PciRoot.
BOOLEAN TEXT_RANGE::Is(const CHAR16 *Word) const {
  const CHAR16 *C = Begin;
  for (; C != End; ++C, ++Word)
    if (*Word == 0 || *Word != *C) return FALSE;
  return *Word == 0;
}

BOOLEAN DevPathReadNumber(TEXT_RANGE Text, UINT64 Max, UINT64 *Value) {
  if (Text.Empty()) return FALSE;
  UINT64 Result = 0;
  const CHAR16 *C = Text.Begin;
  // A bare 0x has no digits after the prefix, so it goes to the decimal branch and fails there on
  // the x.
  if (Text.Length() > 2 && C[0] == u'0' && (C[1] == u'x' || C[1] == u'X')) {
    for (C += 2; C != Text.End; ++C) {
      INTN Digit = HexValue(*C);
      // A Result of at most Max >> 4 cannot overflow in the shift. The added digit can still pass
      // Max, hence the second test below.
      if (Digit < 0 || Result > (Max >> 4)) return FALSE;
      Result = (Result << 4) | static_cast<UINT64>(Digit);
      if (Result > Max) return FALSE;
    }
  } else {
    for (; C != Text.End; ++C) {
      if (*C < u'0' || *C > u'9') return FALSE;
      UINT64 Digit = static_cast<UINT64>(*C - u'0');
      // With Max 255 and 25 read so far, a 5 passes since (255 - 5) / 10 is 25, while a 6 fails
      // against 24.
      if (Result > (Max - Digit) / 10) return FALSE;
      Result = Result * 10 + Digit;
    }
  }
  *Value = Result;
  return TRUE;
}

BOOLEAN DevPathReadGuid(TEXT_RANGE Text, EFI_GUID *Guid) {
  constexpr UINTN kGuidTextLength = 36;
  if (Text.Length() != kGuidTextLength) return FALSE;
  const CHAR16 *C = Text.Begin;
  if (C[8] != u'-' || C[13] != u'-' || C[18] != u'-' || C[23] != u'-') return FALSE;
  UINT64 Data1, Data2, Data3, Byte;
  if (!ReadHexField(C, 8, &Data1) || !ReadHexField(C + 9, 4, &Data2) || !ReadHexField(C + 14, 4, &Data3))
    return FALSE;
  // Stored before Data4 is read, so Guid can be partly filled when the result is FALSE.
  Guid->Data1 = static_cast<UINT32>(Data1);
  Guid->Data2 = static_cast<UINT16>(Data2);
  Guid->Data3 = static_cast<UINT16>(Data3);
  // Data4: two bytes before the last dash, six after it.
  constexpr UINTN kByteOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (!ReadHexField(C + kByteOffsets[Index], 2, &Byte)) return FALSE;
    Guid->Data4[Index] = static_cast<UINT8>(Byte);
  }
  return TRUE;
}

BOOLEAN DevPathReadIpv4(TEXT_RANGE Text, EFI_IPv4_ADDRESS *Address, UINT16 *Port) {
  const CHAR16 *C = Text.Begin;
  for (UINTN Part = 0; Part < 4; ++Part) {
    const CHAR16 *Start = C;
    while (C != Text.End && *C >= u'0' && *C <= u'9') ++C;
    UINT64 Value;
    // The range holds decimal digits only, so a 0x prefix is not accepted here; an empty part, as
    // in 1..2.3, fails as an empty range.
    if (!DevPathReadNumber({Start, C}, 255, &Value)) return FALSE;
    Address->Addr[Part] = static_cast<UINT8>(Value);
    if (Part < 3) {
      if (C == Text.End || *C != u'.') return FALSE;
      ++C;
    }
  }
  // The port is 0 when the text has none. Port text is refused when the caller passes no Port.
  if (Port != nullptr) *Port = 0;
  if (C == Text.End) return TRUE;
  if (*C != u':' || Port == nullptr) return FALSE;
  UINT64 Value;
  if (!DevPathReadNumber({C + 1, Text.End}, 0xFFFF, &Value)) return FALSE;
  *Port = static_cast<UINT16>(Value);
  return TRUE;
}

BOOLEAN DevPathReadHexBytes(TEXT_RANGE Text, UINTN Max, UINT8 *Out, UINTN *Count) {
  UINTN Length = Text.Length();
  if (Length % 2 != 0 || Length / 2 > Max) return FALSE;
  for (UINTN Index = 0; Index < Length / 2; ++Index) {
    UINT64 Byte;
    if (!ReadHexField(Text.Begin + 2 * Index, 2, &Byte)) return FALSE;
    if (Out != nullptr) Out[Index] = static_cast<UINT8>(Byte);
  }
  *Count = Length / 2;
  return TRUE;
}

BOOLEAN DevPathSplitArgs(TEXT_RANGE Text, TEXT_RANGE *Args, UINTN MaxArgs, UINTN *Count) {
  *Count = 0;
  if (Text.Empty()) return TRUE;
  INTN Depth = 0;
  const CHAR16 *Start = Text.Begin;
  // The end is treated like a comma, so the last argument is stored too: a,,b gives three ranges
  // with an empty one in the middle. The comma in f(a,b) is at depth 1 and stays in its argument.
  for (const CHAR16 *C = Text.Begin;; ++C) {
    if (C == Text.End || (*C == u',' && Depth == 0)) {
      if (*Count == MaxArgs) return FALSE;
      Args[(*Count)++] = {Start, C};
      if (C == Text.End) return TRUE;
      Start = C + 1;
    } else if (*C == u'(') {
      ++Depth;
    } else if (*C == u')') {
      --Depth;
    }
  }
}
