// The DXE services table (UEFI PI specification 1.8, volume 2, section 9.1),
// found in the configuration table under gEfiDxeServicesTableGuid (Hob.h).
// Only Dispatch is typed: the memory and I/O space services are not used.
#pragma once

#include "uefi/Hob.h"
#include "uefi/SystemTable.h"

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // AddMemorySpace .. GetIoSpaceMap, in slot order.
  VOID *GlobalCoherencyDomain[13];
  // Loads and starts the drivers found since the last call; EFI_NOT_FOUND
  // when there was nothing to dispatch.
  EFI_STATUS(EFIAPI *Dispatch)(VOID);
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128 && sizeof(DXE_SERVICES) == 168);

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;  // "DXE_SERV"
