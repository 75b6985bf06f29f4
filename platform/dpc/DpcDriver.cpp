// Dpc.efi: a boot-service driver that gives firmware without one (U-Boot's
// UEFI, for one) the deferred procedure call service the network drivers
// rely on. It installs the protocol on a handle of its own and stays
// resident; it has no Unload, because drivers keep the interface pointer
// they located for the rest of their life.
#include "dpc/DpcQueue.h"
#include "uefi/SystemTable.h"

namespace {

// Zero-initialised, no constructor: the image has none to run.
DPC_QUEUE gDpcQueue;

}  // namespace

extern "C" EFI_STATUS EFIAPI DpcDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;

  // A second copy would install a second, unconnected queue.
  VOID *Existing = nullptr;
  if (Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Existing) == EFI_SUCCESS) return EFI_ALREADY_STARTED;

  const DPC_ALLOCATOR Allocator = DpcPoolAllocator(Bs);
  EFI_STATUS Status = DpcQueueInit(&gDpcQueue, Bs, &Allocator);
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Handle = nullptr;
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &gDpcQueue.Protocol);
  if (EFI_ERROR(Status)) {
    DpcQueueTeardown(&gDpcQueue);
    return Status;
  }
  (VOID)ImageHandle;
  return EFI_SUCCESS;
}
