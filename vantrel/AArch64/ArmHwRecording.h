// The host build's double of the AArch64 steps (ArmHw.h). Each step is
// logged with the number of register accesses the hardware double
// (hw/RecordingHardware.h) had recorded by then, so a test sees how the
// steps interleave with the interrupt controller and UART writes. The jump
// records its arguments and returns to the point a test marked with
// setjmp (KrnLdrArmRecordingSetJumpTarget); without one it aborts.
#pragma once

#include <setjmp.h>

#include "AArch64/ArmHw.h"

enum KRNLDR_ARM_STEP : UINT32 {
  KrnLdrArmStepMaskInterrupts,
  KrnLdrArmStepCleanDataCache,
  KrnLdrArmStepDisableDataCache,
  KrnLdrArmStepInvalidateDataCache,
  KrnLdrArmStepDisableInstructionCache,
  KrnLdrArmStepInvalidateInstructionCache,
  KrnLdrArmStepDisableMmu,
  KrnLdrArmStepJump,
};

struct KRNLDR_ARM_RECORD {
  KRNLDR_ARM_STEP Step;
  UINTN RegisterAccessesBefore;  // KrnLdrHwRecordingCount() when the step ran
};

inline constexpr UINTN kKrnLdrArmMaxRecords = 64;

VOID KrnLdrArmRecordingReset();
VOID KrnLdrArmRecordingSetMpidr(UINT64 Mpidr);
VOID KrnLdrArmRecordingSetJumpTarget(jmp_buf *Target);
UINTN KrnLdrArmRecordingCount();
const KRNLDR_ARM_RECORD *KrnLdrArmRecordingAt(UINTN Index);
// The jump's arguments (valid once a jump was recorded).
UINTN KrnLdrArmRecordingJumpEntry();
UINTN KrnLdrArmRecordingJumpFdt();
