// The AArch64-only steps of the kernel start: the boot processor's MPIDR,
// the whole-cache maintenance, turning caches and MMU off, and the jump.
//
// In the image these are leaf routines (ArmHwAArch64.cpp) that touch only
// registers, at the current exception level (EL2 or EL1). Between the
// clean of the data cache and its invalidation nothing may be written to
// memory: dirty lines written in between would be lost, so the caller runs
// the steps back to back with nothing of its own kept in memory.
//
// The host build links a recording double (ArmHwRecording.cpp) instead: it
// logs each step in order, answers the MPIDR a test set, and ends the test
// at the jump (ArmHwRecording.h).
#pragma once

#include "uefi/Base.h"

// C linkage: the image defines these in assembly.
extern "C" {

UINT64 KrnLdrArmReadMpidr();
// Masks IRQ and FIQ for good: the cache walk before the kernel runs with
// them masked, and they stay so.
VOID KrnLdrArmMaskInterrupts();
// Cleans every data or unified cache level up to the level of coherence, by
// set and way.
VOID KrnLdrArmCleanDataCache();
VOID KrnLdrArmDisableDataCache();  // SCTLR.C = 0
VOID KrnLdrArmInvalidateDataCache();  // by set and way, up to the level of coherence
VOID KrnLdrArmDisableInstructionCache();  // SCTLR.I = 0
VOID KrnLdrArmInvalidateInstructionCache();  // IC IALLU, DSB, ISB
VOID KrnLdrArmDisableMmu();  // SCTLR.M = 0, TLB invalidation, DSB, ISB
// Enters the kernel at Entry with x0 = Fdt and x1 = x2 = x3 = 0; never
// returns (a kernel that comes back finds an endless loop).
[[noreturn]] VOID KrnLdrArmJumpToKernel(UINTN Entry, UINTN Fdt);

}  // extern "C"
