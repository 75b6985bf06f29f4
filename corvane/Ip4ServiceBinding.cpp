// The IPv4 service binding: creating and destroying children.
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

// The managed-network protocol of the service's MNP child, opened for a
// child so that the firmware knows the child depends on it.
EFI_STATUS OpenMnpForChild(IP4_SERVICE_DATA *Service, EFI_HANDLE Child) {
  VOID *Mnp = nullptr;
  return gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->ImageHandle, Child,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

VOID CloseMnpForChild(IP4_SERVICE_DATA *Service, EFI_HANDLE Child) {
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->ImageHandle, Child);
}

// The ARP protocol of the interface a child is bound to, opened for the
// child likewise by its configuration; closed and reopened here around the
// uninstall, which leaves no handle to close it for.
VOID CloseArpForChild(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance) {
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Interface != nullptr && Interface->Arp != nullptr)
    gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Service->ImageHandle, Instance->Handle);
}

VOID OpenArpForChild(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance) {
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Interface == nullptr || Interface->Arp == nullptr) return;
  VOID *Arp = nullptr;
  gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, &Arp, Service->ImageHandle, Instance->Handle,
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

}  // namespace

EFI_STATUS EFIAPI IpSvcCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IP4_SERVICE_DATA *Service = CONTAINER_OF(This, IP4_SERVICE_DATA, Binding);

  auto *Instance = static_cast<IP4_INSTANCE_DATA *>(AllocateZeroPool(sizeof(IP4_INSTANCE_DATA)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  IpInstInit(Service, Instance);

  EFI_STATUS Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (!EFI_ERROR(Status)) {
    Instance->Handle = *ChildHandle;
    Status = OpenMnpForChild(Service, Instance->Handle);
    if (!EFI_ERROR(Status)) {
      TplGuard Tpl(gBS, TPL_CALLBACK);
      InsertTailList(&Service->Children, &Instance->Link);
      Service->ChildCount++;
      return EFI_SUCCESS;
    }
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiIp4ProtocolGuid, &Instance->Protocol);
  }
  IpInstClean(Instance);
  FreePool(Instance);
  return Status;
}

EFI_STATUS EFIAPI IpSvcDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IP4_SERVICE_DATA *Service = CONTAINER_OF(This, IP4_SERVICE_DATA, Binding);

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                                  Service->ImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_UNSUPPORTED;
  IP4_INSTANCE_DATA *Instance = CONTAINER_OF(Ip4, IP4_INSTANCE_DATA, Protocol);
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;

  TplGuard Tpl(gBS, TPL_CALLBACK);
  // A destroy already under way (a nested call from the uninstall below,
  // or a repeated one) has nothing to add.
  if (Instance->State == IP4_INSTANCE_DESTROYING) return EFI_SUCCESS;
  UINTN OldState = Instance->State;
  Instance->State = IP4_INSTANCE_DESTROYING;
  CloseMnpForChild(Service, ChildHandle);
  CloseArpForChild(Service, Instance);
  // Drivers above the child are stopped by the uninstall: let them run at
  // the caller's TPL.
  Tpl.Restore();

  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Protocol);
  TplGuard Again(gBS, TPL_CALLBACK);
  if (!EFI_ERROR(Status)) {
    Status = IpInstClean(Instance);
    if (!EFI_ERROR(Status)) {
      RemoveEntryList(&Instance->Link);
      Service->ChildCount--;
      Again.Restore();
      FreePool(Instance);
      return EFI_SUCCESS;
    }
    gBS->InstallProtocolInterface(&ChildHandle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  }

  // The child stays as it was: its state and the opens it held.
  Instance->State = OldState;
  OpenMnpForChild(Service, ChildHandle);
  OpenArpForChild(Service, Instance);
  return Status;
}
