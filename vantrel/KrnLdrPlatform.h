// Build-time platform settings of the kernel loader, from the profile the
// image links (profiles/KrnLdrProfile.h).
#pragma once

#include "profiles/KrnLdrProfile.h"
#include "uefi/Base.h"

// Upper limit, above the system-memory base, for the kernel's second
// placement attempt, the initrd and a loaded device tree.
inline constexpr const UINT64 &kKrnLdrKernelMaxOffset = gKrnLdrProfile.KernelMaxOffset;
// The PL011 UART the timing report is written to after the boot services
// are gone.
inline constexpr const UINTN &kKrnLdrSerialBase = gKrnLdrProfile.SerialBase;
// Print the timing report just before the kernel is entered.
inline constexpr const BOOLEAN &kKrnLdrPerformanceMeasurement = gKrnLdrProfile.PerformanceMeasurement;
