// Leaving the boot services.
#include "AArch64/LinuxStarterInternal.h"
#include "LinuxStarter.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"

namespace {

// Leaves the boot services by fetching the memory map and passing its key to ExitBootServices,
// retrying within a fixed number of attempts. The flag records that the exit was tried, not that
// it succeeded, and stays set until it is cleared explicitly.
constinit BOOLEAN mExitBootServicesCalled = FALSE;

}  // namespace

BOOLEAN KrnLdrExitBootServicesCalled() { return mExitBootServicesCalled; }
VOID KrnLdrClearExitBootServicesCalled() { mExitBootServicesCalled = FALSE; }

EFI_STATUS KrnLdrShutdownBootServices() {
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  UINTN Pages = 0;
  BOOLEAN ExitTried = FALSE;
  EFI_STATUS Status = EFI_ABORTED;
  for (UINTN Attempt = 0; Attempt < kKrnLdrMaxExitAttempts; ++Attempt) {
    // Starts at 0, so the first pass only learns the size needed and uses up one attempt.
    UINTN MapSize = Pages * EFI_PAGE_SIZE;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    Status = gBS->GetMemoryMap(&MapSize, Pages != 0 ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer) : nullptr,
                               &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Once ExitBootServices has been tried nothing may be allocated: the
      // slack given beforehand has run out.
      if (ExitTried) return Status;
      if (Pages != 0) gBS->FreePages(Buffer, Pages);
      // The allocation can itself add descriptors to the map, hence the slack.
      Pages = EfiSizeToPages(MapSize) + kKrnLdrMemoryMapSlackPages;
      Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer);
      if (EFI_ERROR(Status)) return Status;
      continue;
    }
    if (EFI_ERROR(Status)) continue;
    mExitBootServicesCalled = TRUE;
    Status = gBS->ExitBootServices(gImageHandle, MapKey);
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    // A failed exit, such as one with a stale key, loops to fetch a fresh map into the same
    // buffer.
    ExitTried = TRUE;
  }
  if (!ExitTried && Pages != 0) gBS->FreePages(Buffer, Pages);
  return Status;
}
