/*
 * Publishes a DXE services table through the configuration table. Dispatch receives no argument,
 * so it finds its instance through gCurrent, which the constructor sets and the destructor clears.
 */
#include "sim/storage/SimDxeServices.h"

#include "sim/SimProtocolDb.h"

namespace sim {

namespace {
SimDxeServices *gCurrent = nullptr;
}

SimDxeServices::SimDxeServices(Firmware &firmware) : table_{}, firmware_(firmware) {
  table_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.Dispatch = Dispatch;
  gCurrent = this;
  firmware_.Protocols().InstallConfigurationTable(&gEfiDxeServicesTableGuid, &table_);
}

SimDxeServices::~SimDxeServices() {
  if (Firmware::Exists()) firmware_.Protocols().InstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr);
  gCurrent = nullptr;
}

EFI_STATUS EFIAPI SimDxeServices::Dispatch() {
  SimDxeServices *self = gCurrent;
  if (self == nullptr) return EFI_NOT_FOUND;
  ++self->dispatchCalls_;
  if (self->pending_.empty()) return EFI_NOT_FOUND;
  std::vector<std::function<void()>> loads;
  // Taking the queue out first means a load that queues another driver leaves it for the next
  // Dispatch, instead of growing the vector being walked.
  loads.swap(self->pending_);
  for (auto &load : loads) load();
  return EFI_SUCCESS;
}

}  // namespace sim
