// Build-time platform settings of the kernel loader.
#pragma once

#include "uefi/Base.h"

// Upper limit, above the system-memory base, for the kernel's second
// placement attempt, the initrd and a loaded device tree.
inline constexpr UINT64 kKrnLdrKernelMaxOffset = 0x08000000;
// The PL011 UART the timing report is written to after the boot services
// are gone.
inline constexpr UINTN kKrnLdrSerialBase = 0xF7113000;
// Print the timing report just before the kernel is entered.
inline constexpr BOOLEAN kKrnLdrPerformanceMeasurement = TRUE;
