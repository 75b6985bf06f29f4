// A hand-off block list for the simulated firmware, as the platform's
// initialisation phases leave one: built by a test, installed in the
// configuration table under the HOB-list GUID, removed again when the list
// goes. It starts with the phase hand-off HOB and ends with the
// end-of-list HOB unless the test builds an unterminated one on purpose.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/Hob.h"

namespace sim {

class SimHobList {
 public:
  SimHobList();
  ~SimHobList();
  SimHobList(const SimHobList &) = delete;
  SimHobList &operator=(const SimHobList &) = delete;

  // A resource descriptor HOB.
  SimHobList &Resource(EFI_RESOURCE_TYPE type, uint64_t start, uint64_t length);
  // Any other HOB: its header with this type and length (at least the header
  // unless a broken list is wanted), the rest zero.
  SimHobList &Raw(uint16_t type, uint16_t length);

  // Appends the end-of-list HOB (when asked) and installs the list.
  EFI_STATUS Install(Firmware &firmware, bool terminate = true);
  void Uninstall();
  const void *Data() const { return words_.data(); }

 private:
  void Append(const void *hob, size_t length);

  std::vector<uint64_t> words_;  // 8-byte aligned storage, as HOBs are
  size_t bytes_ = 0;
  Firmware *installedIn_ = nullptr;
};

}  // namespace sim
