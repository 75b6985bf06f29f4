// The recording double of the hardware layer (host build only).
#include "hw/RecordingHardware.h"

namespace {

// Stands in for the registers with one static recording that all the functions share. A test
// resets it, sets the frequency and queues values, runs the code and then looks at the accesses.
// Reads use up queued values, and both reads and writes end in Record, which keeps their common
// order.
struct QUEUED_READ {
  UINTN Address;
  UINT32 Value;
};

struct RECORDING {
  UINT64 Frequency;
  KRNLDR_HW_ACCESS Accesses[kKrnLdrHwMaxAccesses];
  UINTN Count;
  BOOLEAN Overflowed;
  QUEUED_READ Queued[kKrnLdrHwMaxQueuedReads];
  UINTN QueuedCount;
};

constinit RECORDING mRecording = {};

// A full log keeps its earliest accesses, drops later ones and sets Overflowed.
VOID Record(KRNLDR_HW_ACCESS_KIND Kind, UINTN Address, UINT32 Value) {
  if (mRecording.Count == kKrnLdrHwMaxAccesses) {
    mRecording.Overflowed = TRUE;
    return;
  }
  mRecording.Accesses[mRecording.Count++] = {Kind, Address, Value};
}

}  // namespace

UINT64 KrnLdrHwCounterFrequency() { return mRecording.Frequency; }

UINT32 KrnLdrHwMmioRead32(UINTN Address) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < mRecording.QueuedCount; ++Index) {
    if (mRecording.Queued[Index].Address != Address) continue;
    Value = mRecording.Queued[Index].Value;
    // Closes the gap and keeps the order: with A=1, B=2, A=3 queued, reading A answers 1 and
    // leaves B=2, A=3.
    for (UINTN Next = Index + 1; Next < mRecording.QueuedCount; ++Next)
      mRecording.Queued[Next - 1] = mRecording.Queued[Next];
    --mRecording.QueuedCount;
    break;
  }
  Record(KrnLdrHwRead, Address, Value);
  return Value;
}

VOID KrnLdrHwMmioWrite32(UINTN Address, UINT32 Value) { Record(KrnLdrHwWrite, Address, Value); }

// The arrays keep their old contents, since the zeroed counts put them out of reach.
VOID KrnLdrHwRecordingReset() {
  mRecording.Frequency = 0;
  mRecording.Count = 0;
  mRecording.Overflowed = FALSE;
  mRecording.QueuedCount = 0;
}

VOID KrnLdrHwRecordingSetFrequency(UINT64 Frequency) { mRecording.Frequency = Frequency; }

// A value that finds the queue full is dropped.
VOID KrnLdrHwRecordingQueueRead(UINTN Address, UINT32 Value) {
  if (mRecording.QueuedCount < kKrnLdrHwMaxQueuedReads) mRecording.Queued[mRecording.QueuedCount++] = {Address, Value};
}

UINTN KrnLdrHwRecordingCount() { return mRecording.Count; }
BOOLEAN KrnLdrHwRecordingOverflowed() { return mRecording.Overflowed; }
// The pointer leads into the static log, so a reset followed by new accesses overwrites what it
// shows.
const KRNLDR_HW_ACCESS *KrnLdrHwRecordingAccess(UINTN Index) {
  return Index < mRecording.Count ? &mRecording.Accesses[Index] : nullptr;
}
