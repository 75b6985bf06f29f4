// Build-time platform settings of the kernel loader, as a named profile.
//
// Each image links exactly one profile object (gKrnLdrProfile): the system
// code is compiled once and the images differ only in that object. The
// "default" profile holds the loader's documented defaults; "qemu-virt" is
// QEMU's virt machine (GICv2 distributor at 0x08000000, PL011 at 0x09000000,
// RAM from 0x40000000). Host tests link the default profile and hand
// variants of it to the ...WithProfile forms.
#pragma once

#include "uefi/Base.h"

struct KRNLDR_PLATFORM_PROFILE {
  const CHAR8 *Name;
  // Upper limit, above the system-memory base, for the kernel's second
  // placement attempt, the initrd and a loaded device tree.
  UINT64 KernelMaxOffset;
  // The edited device tree goes below the system-memory base + this (0: no
  // limit), at an address aligned to FdtAlignment (0: no alignment).
  UINT64 FdtMaxOffset;
  UINT64 FdtAlignment;
  // Install the secondary-core release routine and write the spin-table
  // release addresses into the device tree.
  BOOLEAN SpinTableEnabled;
  // The interrupt controller's distributor and the wake interrupt sent to
  // the other cores.
  UINTN GicDistributorBase;
  UINT32 WakeSgiId;
  // The PL011 UART the timing report is written to.
  UINTN SerialBase;
  // Print the timing report just before the kernel is entered.
  BOOLEAN PerformanceMeasurement;
  // Where RAM starts when the firmware names no system memory at all (0:
  // not known).
  EFI_PHYSICAL_ADDRESS RamBase;
};

extern const KRNLDR_PLATFORM_PROFILE gKrnLdrProfile;
