// Runtime services of the simulated firmware: time, the variable store and
// the high monotonic count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"

namespace sim {

class SimRuntime {
 public:
  explicit SimRuntime(Firmware &firmware);
  ~SimRuntime();

  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(EFI_TIME *time);
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                         const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxVariable);
  EFI_STATUS GetNextHighMonotonicCount(UINT32 *highCount);

  // Test control: the variable store survives a simulated reboot as bytes.
  std::vector<uint8_t> SaveStore() const;           // non-volatile variables only
  bool LoadStore(const std::vector<uint8_t> &image);  // false when the image is not a store
  void SetClock(const EFI_TIME &time);

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
