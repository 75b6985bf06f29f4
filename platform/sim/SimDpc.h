// The simulated firmware's deferred procedure call service: the DPC queue
// that ships in the DPC driver (platform/dpc), installed on a handle of its
// own through the firmware's boot services, as that driver would. Its
// entries come from host memory, so they never count as the tested image's
// pool allocations.
#pragma once

#include "sim/SimFirmware.h"
#include "uefi/protocol/Dpc.h"

namespace sim {

// Called by the firmware at start and teardown (FirmwareOptions::InstallDpc).
// Uninstalling drops procedures still queued.
void InstallSimDpc(Firmware &firmware);
void UninstallSimDpc(Firmware &firmware);

// The service of the running firmware (null when not installed) and the
// handle carrying it.
EFI_DPC_PROTOCOL *SimDpcProtocol();
EFI_HANDLE SimDpcHandle();

}  // namespace sim
