// The recording double of the AArch64 steps (host build only).
#include "AArch64/ArmHwRecording.h"

#include <stdlib.h>

#include "hw/RecordingHardware.h"

namespace {

// Stands in for the processor steps by appending each one to a fixed log in a single static
// record, which the query functions read back. The MPIDR read is answered from a preset value and
// not logged. The jump saves its arguments and leaves through longjmp, so the jump target must be
// set before the code under test runs.
struct RECORDING {
  UINT64 Mpidr;
  KRNLDR_ARM_RECORD Records[kKrnLdrArmMaxRecords];
  UINTN Count;
  jmp_buf *JumpTarget;
  UINTN JumpEntry;
  UINTN JumpFdt;
};

constinit RECORDING mRecording = {};

VOID Record(KRNLDR_ARM_STEP Step) {
  // Steps beyond the table's capacity are dropped without a sign, so a full count may hide later
  // ones.
  if (mRecording.Count < kKrnLdrArmMaxRecords)
    mRecording.Records[mRecording.Count++] = {Step, KrnLdrHwRecordingCount()};
}

}  // namespace

UINT64 KrnLdrArmReadMpidr() { return mRecording.Mpidr; }
VOID KrnLdrArmMaskInterrupts() { Record(KrnLdrArmStepMaskInterrupts); }
VOID KrnLdrArmCleanDataCache() { Record(KrnLdrArmStepCleanDataCache); }
VOID KrnLdrArmDisableDataCache() { Record(KrnLdrArmStepDisableDataCache); }
VOID KrnLdrArmInvalidateDataCache() { Record(KrnLdrArmStepInvalidateDataCache); }
VOID KrnLdrArmDisableInstructionCache() { Record(KrnLdrArmStepDisableInstructionCache); }
VOID KrnLdrArmInvalidateInstructionCache() { Record(KrnLdrArmStepInvalidateInstructionCache); }
VOID KrnLdrArmDisableMmu() { Record(KrnLdrArmStepDisableMmu); }

VOID KrnLdrArmJumpToKernel(UINTN Entry, UINTN Fdt) {
  Record(KrnLdrArmStepJump);
  mRecording.JumpEntry = Entry;
  mRecording.JumpFdt = Fdt;
  if (mRecording.JumpTarget == nullptr) abort();
  // The marked setjmp returns 1 here, against 0 when it was first called.
  longjmp(*mRecording.JumpTarget, 1);
}

// Also clears the MPIDR and the jump target, so set both after a reset.
VOID KrnLdrArmRecordingReset() { mRecording = {}; }
VOID KrnLdrArmRecordingSetMpidr(UINT64 Mpidr) { mRecording.Mpidr = Mpidr; }
VOID KrnLdrArmRecordingSetJumpTarget(jmp_buf *Target) { mRecording.JumpTarget = Target; }
UINTN KrnLdrArmRecordingCount() { return mRecording.Count; }
const KRNLDR_ARM_RECORD *KrnLdrArmRecordingAt(UINTN Index) {
  return Index < mRecording.Count ? &mRecording.Records[Index] : nullptr;
}
UINTN KrnLdrArmRecordingJumpEntry() { return mRecording.JumpEntry; }
UINTN KrnLdrArmRecordingJumpFdt() { return mRecording.JumpFdt; }
