// The MTFTP4 driver's entry point, driver binding and service binding: a
// service on each controller with the UDP4 service binding, children made
// and destroyed through our own binding on that handle.
#include "Mtftp4Internal.h"
#include "mtftp4/Mtftp4Driver.h"
#include "runtime/BootServices.h"
#include "runtime/DriverConnect.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/TplGuard.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

EFI_STATUS EFIAPI Mtftp4Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Mtftp4Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Mtftp4Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

}  // namespace

// Mtftp4DriverEntryPoint fills in the two null handles before it installs this table; Mtftp4Start
// then uses DriverBindingHandle as the agent of its opens.
EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding = {Mtftp4Supported, Mtftp4Start, Mtftp4Stop,
                                                    MTFTP4_DRIVER_VERSION, nullptr, nullptr};
// Holds each service from the end of Mtftp4Start until DestroyService unlinks it. The links are
// null until the entry point initializes the head, which is why the two searches below test
// ForwardLink before they walk.
LIST_ENTRY gMtftp4Services = {nullptr, nullptr};

namespace {

MTFTP4_SERVICE *FindService(EFI_HANDLE Controller) {
  if (Controller == nullptr || gMtftp4Services.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gMtftp4Services)) {
    MTFTP4_SERVICE *Service = CONTAINER_OF(Link, MTFTP4_SERVICE, Link);
    if (Service->Controller == Controller) return Service;
  }
  return nullptr;
}

// Maps a UDP4 child handle back to the service using it. Mtftp4CreateChild opens that handle's
// protocol by driver, so when it is disconnected the firmware calls Mtftp4Stop with this handle,
// which FindService does not know.
MTFTP4_SERVICE *ServiceOfLowerChild(EFI_HANDLE Handle) {
  if (Handle == nullptr || gMtftp4Services.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gMtftp4Services)) {
    MTFTP4_SERVICE *Service = CONTAINER_OF(Link, MTFTP4_SERVICE, Link);
    for (LIST_ENTRY *ChildLink : ListLinks(&Service->Children))
      if (CONTAINER_OF(ChildLink, MTFTP4_CHILD, Link)->UdpHandle == Handle) return Service;
  }
  return nullptr;
}

// Binding is embedded in MTFTP4_SERVICE, so the service is found from the member's offset.
// DestroyService zeroes the signature before it frees the block.
MTFTP4_SERVICE *ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  MTFTP4_SERVICE *Service = CONTAINER_OF(This, MTFTP4_SERVICE, Binding);
  return SignatureIs(Service, MTFTP4_SERVICE_SIGNATURE) ? Service : nullptr;
}

// Builds a child from the bottom up: a UDP4 child, our state over it, then the MTFTP4 protocol on
// the caller's handle, or on a new one when *ChildHandle is null. An early return runs the guards
// armed so far in reverse order. *ChildHandle is written only on success.
EFI_STATUS EFIAPI Mtftp4CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  MTFTP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;

  auto *Child = static_cast<MTFTP4_CHILD *>(AllocateZeroPool(sizeof(MTFTP4_CHILD)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeChild([&] { FreePool(Child); });

  EFI_STATUS Status = Service->UdpBinding->CreateChild(Service->UdpBinding, &Child->UdpHandle);
  if (EFI_ERROR(Status)) return Status;
  // Armed before the open below, so it also runs when that open fails; CloseProtocol then merely
  // reports that nothing was open. The close comes first because the UDP4 child cannot go quietly
  // while we still hold its protocol.
  ScopeGuard DestroyUdp([&] {
    gBS->CloseProtocol(Child->UdpHandle, &gEfiUdp4ProtocolGuid, Service->ImageHandle, Service->Controller);
    Service->UdpBinding->DestroyChild(Service->UdpBinding, Child->UdpHandle);
  });
  VOID *Udp = nullptr;
  Status = gBS->OpenProtocol(Child->UdpHandle, &gEfiUdp4ProtocolGuid, &Udp, Service->ImageHandle, Service->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Child->Udp = static_cast<EFI_UDP4_PROTOCOL *>(Udp);
  Status = Mtftp4InitChild(Service, Child);
  if (EFI_ERROR(Status)) return Status;
  // Mtftp4InitChild cleans up after its own failure, so this guard is needed only once it has
  // succeeded.
  ScopeGuard Release([&] { Mtftp4ReleaseChild(Child); });

  EFI_HANDLE Handle = *ChildHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiMtftp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  // Records the new handle as a child of the controller, so that the firmware can find it and pass
  // it to Mtftp4Stop. No guard covers the protocol installed above, hence the uninstall by hand on
  // failure.
  Status = gBS->OpenProtocol(Service->Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &Interface,
                             Service->ImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(Handle, &gEfiMtftp4ProtocolGuid, &Child->Protocol);
    return Status;
  }

  // List and count change together at TPL_CALLBACK, the level at which Mtftp4DestroyChild works on
  // them. Nothing from here on can fail, so the guards are dismissed.
  TplGuard Tpl(gBS, TPL_CALLBACK);
  Child->Handle = Handle;
  InsertTailList(&Service->Children, &Child->Link);
  Service->ChildCount++;
  Release.Dismiss();
  DestroyUdp.Dismiss();
  FreeChild.Dismiss();
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

// The protocol is withdrawn before anything is torn down, so a refused uninstall leaves the child
// and a running transfer as they were. The rest undoes Mtftp4CreateChild from the top down.
EFI_STATUS EFIAPI Mtftp4DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  MTFTP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ChildHandle, &gEfiMtftp4ProtocolGuid, &Interface))) return EFI_UNSUPPORTED;

  TplGuard Tpl(gBS, TPL_CALLBACK);
  MTFTP4_CHILD *Child = nullptr;
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    MTFTP4_CHILD *Candidate = CONTAINER_OF(Link, MTFTP4_CHILD, Link);
    // Interface and handle must both match: an MTFTP4 child of another service gets
    // EFI_INVALID_PARAMETER, a handle without the protocol has already got EFI_UNSUPPORTED.
    if (&Candidate->Protocol == Interface && Candidate->Handle == ChildHandle) Child = Candidate;
  }
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  // The calls below can lead back here for the same child. The nested call reports success and
  // leaves the work to the outer one.
  if (Child->InDestroy) return EFI_SUCCESS;
  Child->InDestroy = TRUE;

  // Our own open is dropped before the uninstall and restored if that is refused, so a child that
  // stays published stays tied to the controller.
  gBS->CloseProtocol(Service->Controller, &gEfiMtftp4ServiceBindingProtocolGuid, Service->ImageHandle, ChildHandle);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &Child->Protocol);
  if (EFI_ERROR(Status)) {
    gBS->OpenProtocol(Service->Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &Interface, Service->ImageHandle,
                      ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Child->InDestroy = FALSE;
    return Status;
  }
  // Reset comes before release: it cancels the timer, signals Done and makes UDP4 give back its
  // tokens, all of which need the events that Mtftp4ReleaseChild closes.
  Mtftp4ResetChild(Child);
  Mtftp4ReleaseChild(Child);
  gBS->CloseProtocol(Child->UdpHandle, &gEfiUdp4ProtocolGuid, Service->ImageHandle, Service->Controller);
  Service->UdpBinding->DestroyChild(Service->UdpBinding, Child->UdpHandle);
  RemoveEntryList(&Child->Link);
  Service->ChildCount--;
  Child->Signature = 0;
  FreePool(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  // The TEST_PROTOCOL open below only asks whether the binding is present and leaves nothing to
  // close.
  if (FindService(Controller) != nullptr) return EFI_ALREADY_STARTED;
  return gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Mtftp4Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (FindService(Controller) != nullptr) return EFI_ALREADY_STARTED;
  auto *Service = static_cast<MTFTP4_SERVICE *>(AllocateZeroPool(sizeof(MTFTP4_SERVICE)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeService([&] { FreePool(Service); });
  Service->Signature = MTFTP4_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->ImageHandle = This->DriverBindingHandle;
  Service->Binding = {Mtftp4CreateChild, Mtftp4DestroyChild};
  InitializeListHead(&Service->Children);

  // Shared with other users of the service (DHCP4 makes UDP4 children too);
  // each of our children opens its child's protocol by driver, so that a
  // layer below that goes away stops us first.
  VOID *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Binding,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Service->UdpBinding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
  // Controller is not null, so the interface is added to that existing handle instead of a new
  // one.
  Status = gBS->InstallProtocolInterface(&Controller, &gEfiMtftp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->Binding);
  if (EFI_ERROR(Status)) {
    gBS->CloseProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  InsertTailList(&gMtftp4Services, &Service->Link);
  FreeService.Dismiss();
  return EFI_SUCCESS;
}

// Children point to the service and use its UdpBinding, so it cannot go before them. A refused
// uninstall returns before anything has changed.
EFI_STATUS DestroyService(MTFTP4_SERVICE *Service) {
  if (Service->ChildCount != 0) return EFI_ACCESS_DENIED;
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Service->Controller, &gEfiMtftp4ServiceBindingProtocolGuid,
                                                      &Service->Binding);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid, Service->ImageHandle,
                     Service->Controller);
  RemoveEntryList(&Service->Link);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}

// The firmware stops a controller in two rounds: first with its child handles, which destroys just
// those, then with a count of zero, which destroys the remaining children and the service. A child
// that fails does not keep the others from being tried, but the result becomes EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI Mtftp4Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  MTFTP4_SERVICE *Service = FindService(Controller);
  if (Service == nullptr) {
    // The layer below withdraws the protocol of a child we opened by
    // driver: the whole service goes.
    Service = ServiceOfLowerChild(Controller);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
    // Any handles passed came with the UDP4 child, not with our controller, so they are ignored
    // and the whole-service path is taken.
    NumberOfChildren = 0;
  }
  if (NumberOfChildren != 0 && ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Result = EFI_SUCCESS;
  if (NumberOfChildren != 0) {
    for (UINTN Index = 0; Index < NumberOfChildren; Index++)
      if (EFI_ERROR(Mtftp4DestroyChild(&Service->Binding, ChildHandleBuffer[Index]))) Result = EFI_DEVICE_ERROR;
    return Result;
  }
  // The body unlinks and frees the child being visited, so this walk depends on ListLinks having
  // read the next link beforehand.
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    MTFTP4_CHILD *Child = CONTAINER_OF(Link, MTFTP4_CHILD, Link);
    if (EFI_ERROR(Mtftp4DestroyChild(&Service->Binding, Child->Handle))) Result = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Result)) return Result;
  // A child whose destruction is still under way further up the call stack reported success above
  // but is still counted; DestroyService then answers EFI_ACCESS_DENIED.
  return DestroyService(Service);
}

}  // namespace

// Zero stands both for no service on Controller and for a service without children.
UINTN Mtftp4ServiceChildCount(IN EFI_HANDLE Controller) {
  MTFTP4_SERVICE *Service = FindService(Controller);
  return Service == nullptr ? 0 : Service->ChildCount;
}

// The table pointers and the list head must be ready before the driver binding is installed,
// because the firmware may call Mtftp4Supported and Mtftp4Start from then on. The connect at the
// end reaches controllers that already carry the UDP4 service binding.
extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  InitializeListHead(&gMtftp4Services);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  gMtftp4DriverBinding.ImageHandle = ImageHandle;
  gMtftp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &gMtftp4DriverBinding);
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = Mtftp4DriverUnload;
  ConnectDriverToHandlesWith(ImageHandle, &gEfiUdp4ServiceBindingProtocolGuid);
  return EFI_SUCCESS;
}

// The driver binding goes last. If a service cannot be stopped, its status is returned at once:
// services stopped before it stay stopped, and the binding remains installed.
EFI_STATUS EFIAPI Mtftp4DriverUnload(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle != gMtftp4DriverBinding.ImageHandle) return EFI_INVALID_PARAMETER;
  for (LIST_ENTRY *Link : ListLinks(&gMtftp4Services)) {
    MTFTP4_SERVICE *Service = CONTAINER_OF(Link, MTFTP4_SERVICE, Link);
    // Our by-driver opens are on the children below, not on the controller,
    // so the firmware's disconnect would not find us: stop it ourselves.
    EFI_STATUS Status = Mtftp4Stop(&gMtftp4DriverBinding, Service->Controller, 0, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!IsListEmpty(&gMtftp4Services)) return EFI_ACCESS_DENIED;
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gMtftp4DriverBinding);
}
