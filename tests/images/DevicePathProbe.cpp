// A probe image for the real-firmware tests: prints the device path of
// every handle with the simple network protocol, and of every one with
// block I/O, in the UEFI text form, so that a test can name files through
// the network controller's or a partition's own path.
//
// Console lines:   DevicePathProbe: network /VenHw(...)/MAC(...)
//                  DevicePathProbe: block /VenHw(...)/HD(...)
//                  DevicePathProbe: done
#include "devpath/DevicePathToText.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/BlockIo.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace {

EFI_SYSTEM_TABLE *mSt;

void Print(const CHAR16 *Text) { mSt->ConOut->OutputString(mSt->ConOut, Text); }

VOID PrintPaths(const EFI_GUID &Protocol, const CHAR16 *Kind) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    VOID *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, &Path))) continue;
    CHAR16 *Text = DevPathConvertDevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), FALSE, FALSE);
    if (Text == nullptr) continue;
    Print(u"DevicePathProbe: ");
    Print(Kind);
    Print(u" /");
    Print(Text);
    Print(u"\r\n");
    gBS->FreePool(Text);
  }
  gBS->FreePool(Handles);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DevicePathProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSt = SystemTable;
  gBS = SystemTable->BootServices;
  PrintPaths(gEfiSimpleNetworkProtocolGuid, u"network");
  PrintPaths(gEfiBlockIoProtocolGuid, u"block");
  Print(u"DevicePathProbe: done\r\n");
  gBS = nullptr;
  return EFI_SUCCESS;
}
