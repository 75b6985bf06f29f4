// Dhcp4.efi's entry point, driver binding and Unload: one DHCP4 service
// per controller with the MNP service binding.
#include "dhcp4/Dhcp4Driver.h"

#include "dhcp4/Dhcp4Service.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/DriverConnect.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "uefi/protocol/Dpc.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

constexpr UINT32 kControllerSignature = SignatureOf('D', 'H', 'C', 'C');

// One per started controller. A record joins the list only after its service was created, so code
// walking gControllers may use Service without a null test.
struct DHCP4_CONTROLLER {
  UINT32 Signature;
  LIST_ENTRY Link;  // on gControllers
  EFI_HANDLE Handle;
  DHCP4_SERVICE *Service;
};

EFI_STATUS EFIAPI Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UINTN NumberOfChildren,
                       IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

// The two null handles are filled in by Dhcp4DriverEntryPoint before the binding is installed.
EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, DHCP4_DRIVER_VERSION, nullptr, nullptr};
LIST_ENTRY gControllers = {nullptr, nullptr};

// The record serving Handle: the controller itself or the service's MNP child.
DHCP4_CONTROLLER *Find(EFI_HANDLE Handle) {
  // The list head is null until the entry point initialises it, and walking it before that would
  // follow a null link.
  if (Handle == nullptr || gControllers.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gControllers)) {
    DHCP4_CONTROLLER *Record = CONTAINER_OF(Link, DHCP4_CONTROLLER, Link);
    // Matching the MNP child as well lets Stop be called with either handle and makes Supported
    // and Start answer EFI_ALREADY_STARTED for both.
    if (Record->Handle == Handle || Dhcp4ServiceMnpChild(Record->Service) == Handle) return Record;
  }
  return nullptr;
}

EFI_STATUS EFIAPI Supported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (Find(Controller) != nullptr) return EFI_ALREADY_STARTED;
  // Firmware with a DHCP4 service of its own already serves the handle.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;
  // A TEST_PROTOCOL open only asks whether the protocol is there, so nothing has to be closed. Its
  // status is the answer.
  return gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Start(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (Find(Controller) != nullptr) return EFI_ALREADY_STARTED;
  auto *Record = static_cast<DHCP4_CONTROLLER *>(AllocateZeroPool(sizeof(DHCP4_CONTROLLER)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  VOID *Dpc = nullptr;
  // DPC support is optional: with a null pointer the service skips its dispatch calls.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Dpc))) Dpc = nullptr;
  // The binding handle becomes the service's ImageHandle. Being non-null, it makes the service
  // open MNP BY_DRIVER and record each child BY_CHILD_CONTROLLER, which is what the driver model
  // needs to call Stop in the right order.
  const LINK_ENV Env = {gBS, LinkPoolAllocator(gBS), This->DriverBindingHandle, static_cast<EFI_DPC_PROTOCOL *>(Dpc)};
  EFI_STATUS Status = Dhcp4ServiceCreate(&Env, Controller, &Record->Service);
  if (EFI_ERROR(Status)) {
    // The record is not on the list yet, so freeing it is all the cleanup there is;
    // Dhcp4ServiceCreate undoes its own steps.
    FreePool(Record);
    return Status;
  }
  Record->Signature = kControllerSignature;
  Record->Handle = Controller;
  InsertTailList(&gControllers, &Record->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UINTN NumberOfChildren,
                       IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  DHCP4_CONTROLLER *Record = Find(Controller);
  if (Record == nullptr) return EFI_DEVICE_ERROR;
  // The driver model first calls with the children to destroy and then again with none to stop the
  // controller, so this branch leaves the service running.
  if (NumberOfChildren != 0) {
    if (ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    // Asks Record->Handle rather than Controller, which may be the MNP child and does not carry
    // this binding.
    if (EFI_ERROR(gBS->HandleProtocol(Record->Handle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))))
      return EFI_DEVICE_ERROR;
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      // A failure is remembered but does not end the loop, so the remaining children are still
      // destroyed.
      if (EFI_ERROR(Binding->DestroyChild(Binding, ChildHandleBuffer[Index]))) Result = EFI_DEVICE_ERROR;
    }
    return Result;
  }
  EFI_STATUS Status = Dhcp4ServiceDestroy(Record->Service);
  // On refusal the record stays listed, so a later Stop can find it and try again.
  if (EFI_ERROR(Status)) return Status;
  RemoveEntryList(&Record->Link);
  Record->Signature = 0;
  FreePool(Record);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // Set before anything else, since the code below and the binding's functions reach firmware
  // through these globals.
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  // Has to precede the installation of the binding, after which Supported and Start may be called
  // and use the list.
  InitializeListHead(&gControllers);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  gBinding.ImageHandle = ImageHandle;
  gBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gBinding);
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = Dhcp4DriverUnload;
  // Comes last because it leads to Supported and Start, which need the list, the globals and the
  // installed binding. The entry point succeeds even if no controller could be started.
  ConnectDriverToHandlesWith(ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4DriverUnload(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle != gBinding.ImageHandle) return EFI_INVALID_PARAMETER;
  // A separate pass over all controllers before any is stopped, so that a child on the last one
  // does not leave the earlier ones already torn down.
  for (LIST_ENTRY *Link : ListLinks(&gControllers)) {
    if (Dhcp4ServiceChildCount(CONTAINER_OF(Link, DHCP4_CONTROLLER, Link)->Service) != 0) return EFI_ACCESS_DENIED;
  }
  for (LIST_ENTRY *Link : ListLinks(&gControllers)) {
    // Stop unlinks and frees the record being visited, so the walk must take its next link before
    // the body runs. A failure ends the unload with the binding still installed and the remaining
    // controllers served.
    EFI_STATUS Status = Stop(&gBinding, CONTAINER_OF(Link, DHCP4_CONTROLLER, Link)->Handle, 0, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gBinding);
}
