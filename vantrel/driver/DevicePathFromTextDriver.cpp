// DevicePathFromText.efi: a boot-service driver that installs
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL (our own from-text conversion) on a
// handle of its own, for firmware that has none (U-Boot's UEFI, for one),
// so that Vantrel can turn the device-path texts of its request into paths.
// Where the firmware has the protocol already, the driver leaves it alone
// and is unloaded again (EFI_ALREADY_STARTED).
#include "devpath/DevicePathFromText.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"

extern "C" EFI_STATUS EFIAPI DevicePathFromTextEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Existing)))
    return EFI_ALREADY_STARTED;
  // The driver stays resident with the protocol; the pointers above stay
  // valid for the conversions it serves.
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &gDevPathFromTextProtocol);
}
