// The platform's performance-measurement interface. The default platform
// measures nothing: starting and ending do nothing and the enumeration is
// empty, so the timing report is the total line alone.
#include "VantrelHelper.h"

namespace {

VOID StartNothing(const CHAR8 *Token) {}
VOID EndNothing(const CHAR8 *Token) {}
UINTN NoMeasurement(UINTN Key, KRNLDR_PERFORMANCE_RECORD *Record) { return 0; }

inline constexpr KRNLDR_PERFORMANCE_INTERFACE kNoMeasurements = {StartNothing, EndNothing, NoMeasurement};

constinit const KRNLDR_PERFORMANCE_INTERFACE *mPerformance = &kNoMeasurements;

}  // namespace

const KRNLDR_PERFORMANCE_INTERFACE *KrnLdrPerformance() { return mPerformance; }

VOID KrnLdrSetPerformanceInterface(const KRNLDR_PERFORMANCE_INTERFACE *Interface) {
  mPerformance = Interface != nullptr ? Interface : &kNoMeasurements;
}
