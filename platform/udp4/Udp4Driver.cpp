// The UDP4 driver's entry point, driver binding and service binding: a
// service on each controller with the IPv4 service binding, children made
// and destroyed through our own binding on that handle.
#include "Udp4Internal.h"
#include "runtime/BootServices.h"
#include "runtime/DriverConnect.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/TplGuard.h"
#include "udp4/Udp4Driver.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// Publishes a UDP4 service binding on controllers that carry the IPv4 service binding, and makes
// and destroys the children behind it. The entry point installs the driver binding, Udp4Start
// builds a service record and links it on gUdp4Services, and Udp4CreateChild pairs a UDP child
// with an IPv4 child of its own, opened by driver. Udp4Stop is reached with either the controller
// or the handle of such an IPv4 child, and tears down children before the service. Child lists and
// counts are changed at TPL_CALLBACK, the level the notify functions run at.
EFI_STATUS EFIAPI Udp4Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Udp4Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Udp4Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                           IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

}  // namespace

// The two null handles are filled in by Udp4DriverEntryPoint before the protocol is installed.
EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {Udp4Supported, Udp4Start, Udp4Stop,
                                                  UDP4_DRIVER_VERSION, nullptr, nullptr};
// The links stay null until the entry point initializes the head; the lookups below test for that.
LIST_ENTRY gUdp4Services = {nullptr, nullptr};

namespace {

// Finds the service by comparing controller handles along the list; null when the controller has
// none or the handle is null.
UDP4_SERVICE *FindService(EFI_HANDLE Controller) {
  if (Controller == nullptr || gUdp4Services.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gUdp4Services)) {
    UDP4_SERVICE *Service = CONTAINER_OF(Link, UDP4_SERVICE, Link);
    if (Service->Controller == Controller) return Service;
  }
  return nullptr;
}

// Maps the handle of an IPv4 child back to the service whose UDP child opened it. Udp4Stop needs
// this when the layer below goes away first.
UDP4_SERVICE *ServiceOfLowerChild(EFI_HANDLE Handle) {
  if (Handle == nullptr || gUdp4Services.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gUdp4Services)) {
    UDP4_SERVICE *Service = CONTAINER_OF(Link, UDP4_SERVICE, Link);
    for (LIST_ENTRY *ChildLink : ListLinks(&Service->Children))
      if (CONTAINER_OF(ChildLink, UDP4_CHILD, Link)->IpHandle == Handle) return Service;
  }
  return nullptr;
}

// Steps back from the embedded Binding to its record. DestroyService zeroes the signature before
// freeing, so the test tells a live record from a retired one.
UDP4_SERVICE *ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  UDP4_SERVICE *Service = CONTAINER_OF(This, UDP4_SERVICE, Binding);
  return SignatureIs(Service, UDP4_SERVICE_SIGNATURE) ? Service : nullptr;
}

// Builds the child in steps, each undone by a scope guard on an early return. The guards run in
// reverse order, so the event is closed first, then the IPv4 child goes, and the memory that both
// refer to is freed last.
EFI_STATUS EFIAPI Udp4CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  UDP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;

  auto *Child = static_cast<UDP4_CHILD *>(AllocateZeroPool(sizeof(UDP4_CHILD)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeChild([&] { FreePool(Child); });
  Udp4InitChild(Service, Child);

  // The IPv4 child this one sends and receives through.
  EFI_STATUS Status = Service->Ip4Binding->CreateChild(Service->Ip4Binding, &Child->IpHandle);
  if (EFI_ERROR(Status)) return Status;
  // Set before the open below, so it also covers a failed open; CloseProtocol then finds nothing
  // to close and its status is ignored.
  ScopeGuard DestroyIp([&] {
    gBS->CloseProtocol(Child->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, Service->Controller);
    Service->Ip4Binding->DestroyChild(Service->Ip4Binding, Child->IpHandle);
  });
  VOID *Ip = nullptr;
  // Opening by driver is what makes the firmware call Udp4Stop when the IPv4 child's protocol is
  // withdrawn.
  Status = gBS->OpenProtocol(Child->IpHandle, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, Service->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Child->Ip = static_cast<EFI_IP4_PROTOCOL *>(Ip);
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4IpReceived, Child, &Child->IpRxToken.Event);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseRx([&] { gBS->CloseEvent(Child->IpRxToken.Event); });

  // Works on a copy, so the caller's handle is untouched unless the whole call succeeds. A null
  // handle makes the firmware create a new one.
  EFI_HANDLE Handle = *ChildHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  // Records the new handle as a child of the controller, which lets the firmware list it in
  // Udp4Stop's ChildHandleBuffer.
  Status = gBS->OpenProtocol(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Interface,
                             Service->ImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // No guard covers the installed protocol, so it is withdrawn by hand before the guards free
    // the memory it lies in.
    gBS->UninstallProtocolInterface(Handle, &gEfiUdp4ProtocolGuid, &Child->Protocol);
    return Status;
  }

  // The list and the count have to change together, without a notify function running in between.
  TplGuard Tpl(gBS, TPL_CALLBACK);
  Child->Handle = Handle;
  InsertTailList(&Service->Children, &Child->Link);
  Service->ChildCount++;
  CloseRx.Dismiss();
  DestroyIp.Dismiss();
  FreeChild.Dismiss();
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

// Withdraws the protocol first, while the child can still be put back as it was, and takes the
// child apart only once that has succeeded.
EFI_STATUS EFIAPI Udp4DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  UDP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ChildHandle, &gEfiUdp4ProtocolGuid, &Interface))) return EFI_UNSUPPORTED;

  TplGuard Tpl(gBS, TPL_CALLBACK);
  UDP4_CHILD *Child = nullptr;
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    UDP4_CHILD *Candidate = CONTAINER_OF(Link, UDP4_CHILD, Link);
    // Both must match: a UDP4 protocol from another service or driver finds no child here and
    // gives EFI_INVALID_PARAMETER, while a handle with no UDP4 protocol has already given
    // EFI_UNSUPPORTED.
    if (&Candidate->Protocol == Interface && Candidate->Handle == ChildHandle) Child = Candidate;
  }
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  // A token's notify may destroy the child while its reset signals it.
  if (Child->InDestroy) return EFI_SUCCESS;
  // Set before the calls below, since they can lead back here; the nested call returns success and
  // leaves the work to this one.
  Child->InDestroy = TRUE;

  gBS->CloseProtocol(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid, Service->ImageHandle, ChildHandle);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, &Child->Protocol);
  if (EFI_ERROR(Status)) {
    // Someone still uses it: it stays as it was.
    gBS->OpenProtocol(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Interface, Service->ImageHandle,
                      ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Child->InDestroy = FALSE;
    return Status;
  }
  // The reset cancels through the IPv4 child and the release hands buffers back to it, so both
  // come before that child is closed and destroyed.
  Udp4ResetChild(Child);
  Udp4ReleaseChild(Child);
  gBS->CloseEvent(Child->IpRxToken.Event);
  // Closed before the destroy; with the by-driver open still in place, withdrawing the IPv4
  // protocol would lead the firmware into Udp4Stop for the whole service.
  gBS->CloseProtocol(Child->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, Service->Controller);
  Service->Ip4Binding->DestroyChild(Service->Ip4Binding, Child->IpHandle);
  RemoveEntryList(&Child->Link);
  Service->ChildCount--;
  Child->Signature = 0;
  FreePool(Child);
  return EFI_SUCCESS;
}

// The list lookup is needed because Udp4Start opens the IPv4 binding with GET_PROTOCOL, which
// leaves no exclusive open for the firmware to report as already started.
EFI_STATUS EFIAPI Udp4Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (FindService(Controller) != nullptr) return EFI_ALREADY_STARTED;
  return gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Udp4Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (FindService(Controller) != nullptr) return EFI_ALREADY_STARTED;
  auto *Service = static_cast<UDP4_SERVICE *>(AllocateZeroPool(sizeof(UDP4_SERVICE)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeService([&] { FreePool(Service); });
  Service->Signature = UDP4_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->ImageHandle = This->DriverBindingHandle;
  Service->Binding = {Udp4CreateChild, Udp4DestroyChild};
  InitializeListHead(&Service->Children);
  UINT64 Seed = 0;
  gBS->GetNextMonotonicCount(&Seed);
  // The cast keeps 16 bits and the remainder is 0 to 16383, so the sum stays inside the dynamic
  // range. With that range starting at 49152, low bits of 20000 give 20000 % 16384 = 3616 and a
  // first port of 52768.
  Service->NextPort = (UINT16)(UDP4_EPHEMERAL_FIRST + (UINT16)(Seed ^ (UINTN)Service) % 16384);

  // Shared with other users of the service; each of our children opens its
  // child's protocol by driver, so that a layer below that goes away stops
  // us first.
  VOID *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Binding,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Service->Ip4Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
  Status = gBS->InstallProtocolInterface(&Controller, &gEfiUdp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->Binding);
  if (EFI_ERROR(Status)) {
    gBS->CloseProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  // Linked last, so the failure paths above have no list entry to undo before the guard frees the
  // record.
  InsertTailList(&gUdp4Services, &Service->Link);
  FreeService.Dismiss();
  return EFI_SUCCESS;
}

// Refuses while children remain, because they hold pointers to this record and use its IPv4
// binding.
EFI_STATUS DestroyService(UDP4_SERVICE *Service) {
  if (Service->ChildCount != 0) return EFI_ACCESS_DENIED;
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Service->Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Service->Binding);
  // Nothing else has been touched yet, so a refused uninstall leaves the service working and still
  // on the list.
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Service->Controller, &gEfiIp4ServiceBindingProtocolGuid, Service->ImageHandle,
                     Service->Controller);
  RemoveEntryList(&Service->Link);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}

// With a child list it destroys just those children and keeps the service; with none it destroys
// the children it finds and then the service.
EFI_STATUS EFIAPI Udp4Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                           IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  UDP4_SERVICE *Service = FindService(Controller);
  if (Service == nullptr) {
    // The layer below withdraws the protocol of a child we opened by
    // driver: the whole service goes.
    Service = ServiceOfLowerChild(Controller);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
    // The count belongs to the lower handle, not to our controller, so it is dropped and the full
    // teardown below is taken.
    NumberOfChildren = 0;
  }
  if (NumberOfChildren != 0 && ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Result = EFI_SUCCESS;
  if (NumberOfChildren != 0) {
    // One failure does not end the loop; the remaining children are still tried and the call
    // reports EFI_DEVICE_ERROR at the end.
    for (UINTN Index = 0; Index < NumberOfChildren; Index++)
      if (EFI_ERROR(Udp4DestroyChild(&Service->Binding, ChildHandleBuffer[Index]))) Result = EFI_DEVICE_ERROR;
    return Result;
  }
  // Stopping the controller takes every child with it.
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    UDP4_CHILD *Child = CONTAINER_OF(Link, UDP4_CHILD, Link);
    // This unlinks and frees the entry the loop stands on, so the walk must not read the current
    // link afterwards.
    if (EFI_ERROR(Udp4DestroyChild(&Service->Binding, Child->Handle))) Result = EFI_DEVICE_ERROR;
  }
  // A child that could not be destroyed keeps the service alive, since it still points to it.
  if (EFI_ERROR(Result)) return Result;
  return DestroyService(Service);
}

}  // namespace

UINTN Udp4ServiceChildCount(IN EFI_HANDLE Controller) {
  UDP4_SERVICE *Service = FindService(Controller);
  return Service == nullptr ? 0 : Service->ChildCount;
}

// Adds up the wrappers kept for reuse in both directions: children with 3 receive and 1 transmit
// spares, and 0 and 2, give 6. An unknown controller gives 0.
UINTN Udp4ServiceSpareCount(IN EFI_HANDLE Controller) {
  UDP4_SERVICE *Service = FindService(Controller);
  if (Service == nullptr) return 0;
  UINTN Count = 0;
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    UDP4_CHILD *Child = CONTAINER_OF(Link, UDP4_CHILD, Link);
    Count += Child->RxSpareCount + Child->TxSpareCount;
  }
  return Count;
}

extern "C" EFI_STATUS EFIAPI Udp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  // Must come before the connect at the end, which can reach Udp4Start and its insertion into this
  // list.
  InitializeListHead(&gUdp4Services);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  gUdp4DriverBinding.ImageHandle = ImageHandle;
  gUdp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &gUdp4DriverBinding);
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = Udp4DriverUnload;
  // The outcome is not checked: the driver stays loaded with no controller bound.
  ConnectDriverToHandlesWith(ImageHandle, &gEfiIp4ServiceBindingProtocolGuid);
  return EFI_SUCCESS;
}

// Stops the services before withdrawing the driver binding. The first failure ends the unload with
// the binding still installed, though services stopped before it stay stopped.
EFI_STATUS EFIAPI Udp4DriverUnload(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle != gUdp4DriverBinding.ImageHandle) return EFI_INVALID_PARAMETER;
  for (LIST_ENTRY *Link : ListLinks(&gUdp4Services)) {
    UDP4_SERVICE *Service = CONTAINER_OF(Link, UDP4_SERVICE, Link);
    // Our by-driver opens are on the children below, not on the controller,
    // so the firmware's disconnect would not find us: stop it ourselves.
    EFI_STATUS Status = Udp4Stop(&gUdp4DriverBinding, Service->Controller, 0, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!IsListEmpty(&gUdp4Services)) return EFI_ACCESS_DENIED;
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gUdp4DriverBinding);
}
