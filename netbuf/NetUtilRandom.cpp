/*
 * Mixes the clock time with the boot services' monotonic count into a 32-bit seed.
 */
#include "netbuf/NetUtilDriver.h"

#include "runtime/BootServices.h"
#include "runtime/Memory.h"

UINT32 NetUtilRandomInitSeed() {
  EFI_TIME Time;
  // Zeroed first, because the status of GetTime is ignored.
  ZeroMem(&Time, sizeof(Time));
  gRT->GetTime(&Time, nullptr);
  UINT64 Count = 0;
  gBS->GetNextMonotonicCount(&Count);

  UINT32 Clock = (~(UINT32)Time.Hour << 24) | ((UINT32)Time.Day << 16) | ((UINT32)Time.Minute << 8) |
                 (UINT32)Time.Second;
  UINT32 Seed = Clock ^ (Time.Nanosecond ^ ((UINT32)Time.Year << 7));
  return Seed + (UINT32)Count;
}
