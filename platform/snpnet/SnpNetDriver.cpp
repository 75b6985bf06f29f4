// SnpNet's entry point, its driver binding (which handles it serves,
// starting the link services on one, stopping them or their children) and
// its Unload.
#include "SnpNetInternal.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/DriverConnect.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/Dpc.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

// Binds to handles carrying the Simple Network Protocol and stacks a wire, an MNP service and an
// ARP service on each. The entry point prepares the globals, installs the binding and connects the
// driver, after which the firmware calls Supported, then Start. Start puts a finished record on
// gSnpNetControllers, and Stop and Unload work from that list. Teardown runs top down, ARP first
// and the SNP open last, because each layer uses the one below it.
EFI_STATUS EFIAPI SnpNetSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI SnpNetStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI SnpNetStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

}  // namespace

// The two null handles are filled in by the entry point before the binding is installed.
// DriverBindingHandle is the agent named in this driver's protocol opens and closes, so an open
// and its close must pass the same value.
EFI_DRIVER_BINDING_PROTOCOL gSnpNetDriverBinding = {SnpNetSupported, SnpNetStart,   SnpNetStop,
                                                    SNPNET_DRIVER_VERSION, nullptr, nullptr};
LIST_ENTRY gSnpNetControllers = {nullptr, nullptr};

SNPNET_CONTROLLER *SnpNetFindController(IN EFI_HANDLE Handle) {
  // A null ForwardLink means the entry point has not yet initialised the list head, and walking it
  // would follow a null pointer.
  if (Handle == nullptr || gSnpNetControllers.ForwardLink == nullptr) return nullptr;
  for (LIST_ENTRY *Link : ListLinks(&gSnpNetControllers)) {
    SNPNET_CONTROLLER *Record = CONTAINER_OF(Link, SNPNET_CONTROLLER, Link);
    if (Record->Handle == Handle) return Record;
  }
  return nullptr;
}

namespace {

bool HasChildren(const SNPNET_CONTROLLER *Record) {
  return MnpServiceChildCount(Record->Mnp) != 0 || ArpServiceChildCount(Record->Arp) != 0;
}

// Takes the services down in the reverse order of Start. Refused, with
// everything left in place, while children exist.
EFI_STATUS DestroyController(SNPNET_CONTROLLER *Record) {
  if (HasChildren(Record)) return EFI_ACCESS_DENIED;
  EFI_STATUS Status = ArpServiceDestroy(Record->Arp);
  if (EFI_ERROR(Status)) return Status;
  Record->Arp = nullptr;
  Status = MnpServiceDestroy(Record->Mnp);
  if (EFI_ERROR(Status)) {
    // Put ARP back so that the controller stays as it was.
    ArpServiceCreate(&Record->Env, Record->Mnp, Record->Handle, &Record->Arp);
    return Status;
  }
  // The wire goes only after MNP, its client, since SnpWireDestroy requires a detached wire. It
  // goes before the arena, which needs its blocks freed first, and before SNP is closed, since it
  // may still call Shutdown and Stop on the device.
  SnpWireDestroy(Record->Wire);
  SnpNetArenaRelease(&Record->Arena);
  gBS->CloseProtocol(Record->Handle, &gEfiSimpleNetworkProtocolGuid, gSnpNetDriverBinding.DriverBindingHandle,
                     Record->Handle);
  RemoveEntryList(&Record->Link);
  // Cleared before the free so that a stale pointer does not look like a live record.
  Record->Signature = 0;
  FreePool(Record);
  return EFI_SUCCESS;
}

// Destroys one child through the service binding that made it.
EFI_STATUS DestroyChild(SNPNET_CONTROLLER *Record, EFI_HANDLE Child) {
  const EFI_GUID *const Bindings[] = {&gEfiManagedNetworkServiceBindingProtocolGuid,
                                      &gEfiArpServiceBindingProtocolGuid};
  const EFI_GUID *const Protocols[] = {&gEfiManagedNetworkProtocolGuid, &gEfiArpProtocolGuid};
  // The first protocol found on the child picks the binding. A child carrying only ARP fails the
  // test at index 0, passes at index 1 and goes to the ARP binding. A handle with neither yields
  // EFI_INVALID_PARAMETER.
  for (UINTN Index = 0; Index < 2; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Child, Protocols[Index], nullptr, gSnpNetDriverBinding.DriverBindingHandle,
                                    Record->Handle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
      continue;
    // The binding is looked up on the controller's handle, where the services installed it, not on
    // the child's.
    if (EFI_ERROR(gBS->HandleProtocol(Record->Handle, Bindings[Index], &Interface))) return EFI_DEVICE_ERROR;
    auto *Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    return Binding->DestroyChild(Binding, Child);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SnpNetSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (SnpNetFindController(Controller) != nullptr) return EFI_ALREADY_STARTED;
  // Firmware with a managed network of its own already serves the handle.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;
  VOID *Snp = nullptr;
  // Opening BY_DRIVER, as Start will, shows whether another driver already holds SNP. The open is
  // closed again at once, because Supported must leave the handle as it found it.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNetStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  if (SnpNetFindController(Controller) != nullptr) return EFI_ALREADY_STARTED;
  auto *Record = static_cast<SNPNET_CONTROLLER *>(AllocateZeroPool(sizeof(SNPNET_CONTROLLER)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  // Each guard undoes one step if a later one fails, and guards run in reverse order of
  // declaration. If ArpServiceCreate fails, MNP is destroyed, then the wire, then SNP is closed,
  // the arena released and the record freed.
  ScopeGuard FreeRecord([&] { FreePool(Record); });
  Record->Signature = SNPNET_CONTROLLER_SIGNATURE;
  Record->Handle = Controller;
  // The deferred-procedure service, when one is installed: the services
  // run their clients' deferred work after each frame (Dpc.efi provides it
  // on firmware that has none).
  VOID *Dpc = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Dpc))) Dpc = nullptr;
  SnpNetArenaInit(&Record->Arena, gBS);
  ScopeGuard ReleaseArena([&] { SnpNetArenaRelease(&Record->Arena); });
  // The allocator refers to the arena inside the record, so the record must stay at this address
  // until the services and the wire are gone.
  Record->Env = LINK_ENV{gBS, SnpNetArenaAllocator(&Record->Arena), This->DriverBindingHandle,
                         static_cast<EFI_DPC_PROTOCOL *>(Dpc)};

  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &Interface,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseSnp(
      [&] { gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller); });
  Record->Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);

  // The period is in 100 ns units. At 1,000 (100 us) the wire allows 10,000,000 / 1,000 = 10,000
  // checks without a Poll before disarming its timer; at 0 it creates no timer.
  const SNP_WIRE_CONFIG WireConfig = {gSnpNetCheckPeriod};
  Status = SnpWireCreate(&Record->Env, Record->Snp, &WireConfig, &Record->Wire);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard DestroyWire([&] { SnpWireDestroy(Record->Wire); });

  Status = MnpServiceCreate(&Record->Env, SnpWireLink(Record->Wire), 0, Controller, &Record->Mnp);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard DestroyMnp([&] { MnpServiceDestroy(Record->Mnp); });

  Status = ArpServiceCreate(&Record->Env, Record->Mnp, Controller, &Record->Arp);
  if (EFI_ERROR(Status)) return Status;

  // Listed only once everything is built, so a lookup cannot find a half-made record. Nothing
  // after this can fail, which is why ARP needs no guard and the others are dismissed here.
  InsertTailList(&gSnpNetControllers, &Record->Link);
  DestroyMnp.Dismiss();
  DestroyWire.Dismiss();
  CloseSnp.Dismiss();
  ReleaseArena.Dismiss();
  FreeRecord.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNetStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  SNPNET_CONTROLLER *Record = SnpNetFindController(Controller);
  if (Record == nullptr) return EFI_DEVICE_ERROR;
  // The driver model stops the children in one call and the controller in a later one with a count
  // of zero. Only the latter tears the services down.
  if (NumberOfChildren == 0) return DestroyController(Record);
  if (ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    // One failure does not end the loop. If the second of three children fails, the third is still
    // tried and the call returns EFI_DEVICE_ERROR.
    if (EFI_ERROR(DestroyChild(Record, ChildHandleBuffer[Index]))) Result = EFI_DEVICE_ERROR;
  }
  return Result;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SnpNetDriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  // Must come before the binding is installed, since Supported and Start search this list.
  InitializeListHead(&gSnpNetControllers);

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;

  gSnpNetDriverBinding.ImageHandle = ImageHandle;
  gSnpNetDriverBinding.DriverBindingHandle = ImageHandle;
  // A copy, because the install call takes the handle by address. Being non-null, it makes the
  // protocols go onto the image's own handle instead of a new one.
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gSnpNetDriverBinding,
                                                  &gEfiComponentNameProtocolGuid, &gSnpNetComponentName,
                                                  &gEfiComponentName2ProtocolGuid, &gSnpNetComponentName2, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // Set only once the protocols are installed, so Unload has something to remove. Connecting comes
  // last because it needs the installed binding.
  LoadedImage->Unload = SnpNetUnload;
  ConnectDriverToHandlesWith(ImageHandle, &gEfiSimpleNetworkProtocolGuid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNetUnload(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle != gSnpNetDriverBinding.ImageHandle) return EFI_INVALID_PARAMETER;
  // A full pass before any disconnect makes the refusal all or nothing. With two controllers and a
  // child on the second, Unload returns here while the first is still running.
  for (LIST_ENTRY *Link : ListLinks(&gSnpNetControllers)) {
    if (HasChildren(CONTAINER_OF(Link, SNPNET_CONTROLLER, Link))) return EFI_ACCESS_DENIED;
  }
  for (LIST_ENTRY *Link : ListLinks(&gSnpNetControllers)) {
    EFI_HANDLE Controller = CONTAINER_OF(Link, SNPNET_CONTROLLER, Link)->Handle;
    // Disconnecting with no child named leads the firmware to SnpNetStop, which frees the record;
    // the handle was therefore copied out beforehand.
    EFI_STATUS Status = gBS->DisconnectController(Controller, gSnpNetDriverBinding.DriverBindingHandle, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  // Reached only when every disconnect succeeded. The interface pairs must match those the entry
  // point installed.
  return gBS->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDriverBindingProtocolGuid, &gSnpNetDriverBinding, &gEfiComponentNameProtocolGuid,
      &gSnpNetComponentName, &gEfiComponentName2ProtocolGuid, &gSnpNetComponentName2, nullptr);
}
