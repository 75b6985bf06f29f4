// String helpers for system code: CHAR16 (UCS-2) and CHAR8 (ASCII) strings,
// terminated by a zero character. Lengths count characters without the
// terminator; sizes count bytes with it.
//
// The plain helpers take strings that must not be null. The bounded copies
// (…S) check their arguments, never store past DestinationMax characters and
// on failure leave an empty string in the destination (when it has room for
// one and does not overlap the source) rather than a partial copy.
#pragma once

#include "uefi/Base.h"

UINTN StrLen(const CHAR16 *String);
// Length of at most MaxLength characters: for text of untrusted extent, such
// as load options, which need not be terminated within their buffer.
UINTN StrnLen(const CHAR16 *String, UINTN MaxLength);
UINTN StrSize(const CHAR16 *String);

// Zero when equal; otherwise the difference of the first differing
// characters as unsigned code units.
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second);
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length);

UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrnLen(const CHAR8 *String, UINTN MaxLength);
INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second);
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length);

// Copies Source with its terminator into Destination, which holds
// DestinationMax characters.
//   EFI_INVALID_PARAMETER  a null pointer, DestinationMax 0, or overlap;
//   EFI_BUFFER_TOO_SMALL   Source and its terminator do not fit.
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source);

// ASCII to UCS-2 and back, with the same checks and results as StrCpyS.
// Only 7-bit characters convert; any other is EFI_INVALID_PARAMETER.
EFI_STATUS AsciiStrToStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestinationMax);
EFI_STATUS StrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestinationMax);
