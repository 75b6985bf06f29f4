/*
 * Takes one snapshot of the handles carrying Protocol and offers each to this driver alone;
 * individual connect results are ignored, and a failed lookup ends quietly.
 */
#include "runtime/DriverConnect.h"

#include "runtime/BootServices.h"
#include "runtime/Pool.h"

VOID ConnectDriverToHandlesWith(EFI_HANDLE ImageHandle, const EFI_GUID *Protocol) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) return;
  EFI_HANDLE Drivers[] = {ImageHandle, nullptr};
  for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], Drivers, nullptr, FALSE);
  FreePool(Handles);
}
