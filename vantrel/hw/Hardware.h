// The loader's hardware layer: the generic timer's frequency and 32-bit
// memory-mapped register access. The AArch64 image reads and writes the real
// registers; the host build links a recording double instead.
#pragma once

#include "uefi/Base.h"

// CNTFRQ_EL0: the system counter's frequency in Hz.
UINT64 KrnLdrHwCounterFrequency();
UINT32 KrnLdrHwMmioRead32(UINTN Address);
VOID KrnLdrHwMmioWrite32(UINTN Address, UINT32 Value);
