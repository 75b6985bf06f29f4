/*
 * Installs a protocol on a child handle and ties that handle to its service through a
 * BY_CHILD_CONTROLLER open of the binding protocol; withdrawal closes the open before
 * uninstalling. With a null ImageHandle, both the open and the close are skipped.
 */
#include "link/LinkChild.h"

#include "runtime/ScopeGuard.h"

EFI_STATUS LinkPublishChild(const LINK_ENV *Env, EFI_HANDLE ServiceHandle, const EFI_GUID *BindingGuid,
                            const EFI_GUID *ProtocolGuid, VOID *Protocol, EFI_HANDLE *Handle) {
  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  EFI_HANDLE Child = *Handle;
  // A null *Handle makes the firmware create a handle; the caller's variable changes only after
  // both steps succeed.
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Child, ProtocolGuid, EFI_NATIVE_INTERFACE, Protocol);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard UninstallOnFailure([&] { Bs->UninstallProtocolInterface(Child, ProtocolGuid, Protocol); });

  if (Env->ImageHandle != nullptr) {
    VOID *Interface = nullptr;
    Status = Bs->OpenProtocol(ServiceHandle, BindingGuid, &Interface, Env->ImageHandle, Child,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) return Status;
  }
  UninstallOnFailure.Dismiss();
  *Handle = Child;
  return EFI_SUCCESS;
}

EFI_STATUS LinkWithdrawChild(const LINK_ENV *Env, EFI_HANDLE ServiceHandle, const EFI_GUID *BindingGuid,
                             const EFI_GUID *ProtocolGuid, VOID *Protocol, EFI_HANDLE Handle) {
  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  if (Env->ImageHandle != nullptr) Bs->CloseProtocol(ServiceHandle, BindingGuid, Env->ImageHandle, Handle);
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Handle, ProtocolGuid, Protocol);
  // Uninstalling can be refused while the protocol is in use; the open closed above is then
  // requested again, since the child remains published.
  if (EFI_ERROR(Status) && Env->ImageHandle != nullptr) {
    VOID *Interface = nullptr;
    Bs->OpenProtocol(ServiceHandle, BindingGuid, &Interface, Env->ImageHandle, Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return Status;
}
