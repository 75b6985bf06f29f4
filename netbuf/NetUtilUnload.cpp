/*
 * Takes a driver image's bindings out of the system when it is unloaded. NetUtilDefaultUnload
 * takes a snapshot of all handles, picks the driver bindings whose ImageHandle is this image, and
 * has RemoveBinding stop them on every handle before withdrawing the protocols. The first failure
 * ends the work and becomes the unload status; earlier removals are not undone.
 */
#include "netbuf/NetUtilDriver.h"

#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

// Whether Handle is still in the database: a Stop run by an earlier
// disconnect may have destroyed handles later in the list (children).
bool HandleExists(EFI_HANDLE Handle) {
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) return false;
  if (Protocols != nullptr) FreePool(Protocols);
  return true;
}

// Disconnects Binding from every handle and withdraws it with its names.
EFI_STATUS RemoveBinding(EFI_DRIVER_BINDING_PROTOCOL *Binding, UINTN HandleCount, const EFI_HANDLE *Handles) {
  EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_STATUS Status = gBS->DisconnectController(Handles[Index], BindingHandle, nullptr);
    // A failed disconnect counts only while the handle exists; one destroyed meanwhile has nothing
    // left to stop.
    if (EFI_ERROR(Status) && HandleExists(Handles[Index])) return Status;
  }
  // Withdrawn only after the disconnect loop finished, so a driver that refused to stop keeps its
  // binding.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
  if (EFI_ERROR(Status)) return Status;

  const EFI_GUID *NameGuids[] = {&gEfiComponentNameProtocolGuid, &gEfiComponentName2ProtocolGuid};
  for (const EFI_GUID *Guid : NameGuids) {
    VOID *Name = nullptr;
    // A name protocol that is not installed is skipped.
    if (EFI_ERROR(gBS->HandleProtocol(BindingHandle, Guid, &Name))) continue;
    Status = gBS->UninstallProtocolInterface(BindingHandle, Guid, Name);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI NetUtilDefaultUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;

  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))))
      continue;
    if (Binding->ImageHandle != ImageHandle) continue;
    Status = RemoveBinding(Binding, HandleCount, Handles);
  }
  // Reached on failure too, since the loop ends through its condition instead of returning.
  FreePool(Handles);
  return Status;
}
