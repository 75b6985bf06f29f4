// Pieces of device-path text: ranges of characters and the value forms the
// node arguments use. Ranges never include a terminator; every reader checks
// the whole range and fails rather than reading a partial value.
#pragma once

#include "uefi/Base.h"

struct TEXT_RANGE {
  const CHAR16 *Begin;
  const CHAR16 *End;  // one past the last character
  UINTN Length() const { return static_cast<UINTN>(End - Begin); }
  BOOLEAN Empty() const { return Begin == End; }
  BOOLEAN Is(const CHAR16 *Word) const;  // exact, case-sensitive
};

// A number: decimal, or hexadecimal after 0x; FALSE when empty, not a
// number, or above Max.
BOOLEAN DevPathReadNumber(TEXT_RANGE Text, UINT64 Max, UINT64 *Value);

// A GUID in registry form: 8-4-4-4-12 hexadecimal digits.
BOOLEAN DevPathReadGuid(TEXT_RANGE Text, EFI_GUID *Guid);

// Dotted-decimal IPv4 address, optionally followed by ":port".
BOOLEAN DevPathReadIpv4(TEXT_RANGE Text, EFI_IPv4_ADDRESS *Address, UINT16 *Port OPTIONAL);

// Hexadecimal bytes, two digits each, in order. With Out null only counts;
// FALSE on an odd count, a non-digit, or more than Max bytes.
BOOLEAN DevPathReadHexBytes(TEXT_RANGE Text, UINTN Max, UINT8 *Out OPTIONAL, UINTN *Count);

// Splits Text at the commas at parenthesis depth 0 into at most MaxArgs
// ranges; FALSE when there are more. An empty Text is no argument at all.
BOOLEAN DevPathSplitArgs(TEXT_RANGE Text, TEXT_RANGE *Args, UINTN MaxArgs, UINTN *Count);
