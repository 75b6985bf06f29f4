// Bounded text formatting for messages, names and log lines.
//
// Every form writes into a caller buffer of Capacity characters (the
// terminator included), never stores past it, always terminates when
// Capacity is at least 1, and returns the number of characters written
// before the terminator. With Capacity 0 nothing is written at all.
// Output that does not fit is cut at a character boundary; the va_list
// forms report that through *Truncated (set when any part of the complete
// result, terminator included, was not stored).
//
// Conversions: %d %u %x %X (32-bit int or unsigned, as the default argument
// promotions pass them), the same with 'l' for 64-bit values (INT64, UINT64,
// UINTN), %p (a pointer as 16 upper-case hexadecimal digits), %a (CHAR8
// string), %s (CHAR16 string), %c (CHAR16 character, passed as int), %r
// (EFI_STATUS by name, see StatusName.h; a value without a name prints as
// upper-case hexadecimal of at least eight digits, so a 64-bit error such as
// EFI_IP_ADDRESS_CONFLICT prints as 8000000000000022) and %%. A null %a or
// %s prints "(null)". Flags: a width, '0' to pad numbers with zeros, '-' to
// left-justify (which wins over '0'). Widths beyond kFormatMaxWidth are
// clamped. An unknown conversion is copied to the output as written and
// consumes no argument.
//
// In the ASCII forms a CHAR16 character above 0x7F (from %s or %c) prints
// as '?'; in the CHAR16 forms a %a byte widens to the code point of the same
// value.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

inline constexpr UINTN kFormatMaxWidth = 256;

UINTN FormatString(CHAR16 *Buffer, UINTN Capacity, const CHAR16 *Format, ...);
UINTN VFormatString(CHAR16 *Buffer, UINTN Capacity, const CHAR16 *Format, va_list Args,
                    BOOLEAN *Truncated OPTIONAL = nullptr);

UINTN AsciiFormatString(CHAR8 *Buffer, UINTN Capacity, const CHAR8 *Format, ...);
UINTN AsciiVFormatString(CHAR8 *Buffer, UINTN Capacity, const CHAR8 *Format, va_list Args,
                         BOOLEAN *Truncated OPTIONAL = nullptr);
