// The boot request and the two parsers that produce it: shell mode (the
// shell's argument vector, through the shell command-line support) and
// boot-option mode (the text of the image's load options).
//
// Both parsers fill the four texts as separate pool allocations that the
// caller frees; on failure they free what they produced and leave all four
// null. The argument texts are untrusted user input.
#pragma once

#include "uefi/Base.h"

// AtagMachineType when no ATAG kernel was asked for.
inline constexpr UINT64 kKrnLdrNoAtag = 0xFFFFFFFF;

EFI_STATUS KrnLdrParseShellArgs(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine,
                                UINT64 *AtagMachineType);

EFI_STATUS KrnLdrParseLoadOptions(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine,
                                  UINT64 *AtagMachineType);

// The next word of a load-option text: spaces skipped, then characters up
// to an unquoted space or the end, with '"' switching quoting and '^'
// making the next character literal (both dropped). On success *Word is a
// pool text the caller frees and *Cursor rests on the character that ended
// the word. EFI_NOT_FOUND when no character was copied; EFI_OUT_OF_RESOURCES.
EFI_STATUS KrnLdrNextWord(const CHAR16 **Cursor, CHAR16 **Word);

// A decimal value: leading blanks and tabs, then leading zeros skipped,
// digits up to the first non-digit; no digits gives 0. A value beyond 64
// bits stays at all ones.
UINT64 KrnLdrReadDecimal(const CHAR16 *Text);
