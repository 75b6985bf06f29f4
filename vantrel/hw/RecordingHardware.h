// The host build's hardware double: records every register access in order
// and answers reads from values a test queued per address (0 when none is
// queued), with a frequency the test sets. Not thread-safe; tests reset it.
#pragma once

#include "hw/Hardware.h"

enum KRNLDR_HW_ACCESS_KIND : UINT32 { KrnLdrHwRead, KrnLdrHwWrite };

struct KRNLDR_HW_ACCESS {
  KRNLDR_HW_ACCESS_KIND Kind;
  UINTN Address;
  UINT32 Value;
};

inline constexpr UINTN kKrnLdrHwMaxAccesses = 16384;
inline constexpr UINTN kKrnLdrHwMaxQueuedReads = 64;

VOID KrnLdrHwRecordingReset();
VOID KrnLdrHwRecordingSetFrequency(UINT64 Frequency);
// The next read of Address answers Value (reads are answered in queue order).
VOID KrnLdrHwRecordingQueueRead(UINTN Address, UINT32 Value);
UINTN KrnLdrHwRecordingCount();  // accesses recorded (at most kKrnLdrHwMaxAccesses)
BOOLEAN KrnLdrHwRecordingOverflowed();
const KRNLDR_HW_ACCESS *KrnLdrHwRecordingAccess(UINTN Index);
