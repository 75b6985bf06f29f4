// Corvane's image entry point. For now it only announces itself on the
// console and stays resident; the driver binding and its services replace
// this body.
#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI Ip4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Corvane: IPv4 network driver loaded\r\n");
  return EFI_SUCCESS;
}
