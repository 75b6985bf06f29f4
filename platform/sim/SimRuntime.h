// Runtime services of the simulated firmware: the real-time clock, the
// variable store and the high monotonic count. They keep working after
// ExitBootServices, where UEFI's runtime rules apply: only variables with
// EFI_VARIABLE_RUNTIME_ACCESS are visible, and only non-volatile runtime
// variables can be written.
//
// The clock is a settable calendar time that advances with the firmware's
// clock (Events().Now()); it behaves as a 1 Hz RTC, so Nanosecond reads 0.
//
// The variable store keeps UEFI semantics (attribute rules, deletion, append,
// enumeration in creation order, bounded capacity per QueryVariableInfo).
// Authenticated variables are not supported. For tests the non-volatile part
// survives a simulated reboot as bytes (SaveStore/LoadStore), can be damaged
// in place, and writes can be made to fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"

namespace sim {

class SimRuntime {
 public:
  // Store space a variable takes beyond its name and data.
  static constexpr UINT64 kVariableOverheadBytes = 32;
  // Largest variable (overhead, name with its terminator, data) SetVariable
  // accepts; larger ones are EFI_INVALID_PARAMETER.
  static constexpr UINT64 kMaxVariableBytes = 32 * 1024;

  explicit SimRuntime(Firmware &firmware);
  ~SimRuntime();
  SimRuntime(const SimRuntime &) = delete;
  SimRuntime &operator=(const SimRuntime &) = delete;

  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(EFI_TIME *time);
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                         const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxVariable);
  EFI_STATUS GetNextHighMonotonicCount(UINT32 *highCount);

  // ---- Test control ----

  // The non-volatile variables (in enumeration order) and the high monotonic
  // count as bytes with a checksum: what survives a reboot.
  std::vector<uint8_t> SaveStore() const;
  // A simulated reboot: volatile variables are gone and the non-volatile
  // ones are those of the image. A damaged image leaves an empty store and
  // answers false, as firmware that finds its store corrupt starts afresh.
  bool LoadStore(const std::vector<uint8_t> &image);
  // Flips bits (xor mask) of one byte of a stored variable's data in place,
  // as a flash that lost a bit would; the store's integrity is unchanged.
  // False if there is no such variable or offset.
  bool CorruptVariable(const CHAR16 *name, const EFI_GUID &guid, size_t offset, uint8_t xorMask = 0xFF);
  // The next count SetVariable calls that would otherwise be carried out fail
  // with status (EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, ...) and change
  // nothing. Calls refused for their parameters do not count.
  void FailSetVariable(unsigned count, EFI_STATUS status);
  void ClearSetVariableFaults();
  size_t VariableCount() const;  // volatile and non-volatile
  // Sets the clock without SetTime's validation (a test's starting point).
  void SetClock(const EFI_TIME &time);

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
