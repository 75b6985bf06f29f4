// Real register access in the AArch64 image.
#include "hw/Hardware.h"

// Reads the timer frequency from its system register and accesses device registers through
// volatile pointers, so the compiler keeps each access.
UINT64 KrnLdrHwCounterFrequency() {
  UINT64 Frequency;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Frequency));
  return Frequency;
}

UINT32 KrnLdrHwMmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }

VOID KrnLdrHwMmioWrite32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
