// Corvane's entry point and its driver binding: which controllers it
// serves, starting a service on one, and stopping it or its children.
#include "corvane/Ip4Driver.h"

#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Ipsec.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/IpSec.h"
#include "uefi/protocol/LoadedImage.h"

// Constant-initialised driver-wide records; the entry point fills in the
// handles.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {IpSvcSupported, IpSvcStart,     IpSvcStop,
                                                 IP4_DRIVER_VERSION, nullptr, nullptr};
BOOLEAN gIp4IpsecNotified = FALSE;
EFI_EVENT gIp4IpsecEvent = nullptr;
UINT16 gIp4Identification = 0;
EFI_SYSTEM_TABLE *gIp4SystemTable = nullptr;

namespace {

// What the per-child callback of Stop needs.
struct IP4_DESTROY_CHILD_CONTEXT {
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
};

EFI_STATUS InstallServiceProtocols(IP4_SERVICE_DATA *Service) {
  return gBS->InstallMultipleProtocolInterfaces(&Service->Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                &Service->Binding, &gEfiIp4Config2ProtocolGuid,
                                                &Service->CfgContext.Config2, nullptr);
}

EFI_STATUS UninstallServiceProtocols(IP4_SERVICE_DATA *Service) {
  return gBS->UninstallMultipleProtocolInterfaces(Service->Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &Service->Binding, &gEfiIp4Config2ProtocolGuid,
                                                  &Service->CfgContext.Config2, nullptr);
}

// Tears the whole service down. Its protocols are withdrawn before the
// records they point into go; if either step fails the service stays
// published in the state it had.
EFI_STATUS DestroyService(IP4_SERVICE_DATA *Service) {
  INTN OldState = Service->State;
  Service->State = IP4_SVC_DESTROYING;

  EFI_STATUS Status = UninstallServiceProtocols(Service);
  if (EFI_ERROR(Status)) {
    Service->State = OldState;
    return Status;
  }
  Status = IpSvcCleanService(Service);
  if (EFI_ERROR(Status)) {
    InstallServiceProtocols(Service);
    Service->State = OldState;
    return Status;
  }
  IpSvcFreeControllerNameTable();
  FreePool(Service);
  NbufCacheStop();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Ip4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gIp4SystemTable = SystemTable;

  EFI_STATUS Status = NetUtilDpcInit();
  if (EFI_ERROR(Status)) return Status;

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = IpSvcUnload;

  // Watch for IPsec: the event is signalled once at registration, so its
  // notify runs during load, and again at every install. The datapath looks
  // the protocol up only after a notification, and one failed look waits
  // for the next install: no lookup per datagram while there is none. The
  // event stays until the driver is unloaded. The protocol itself is looked
  // up afresh after each load.
  gIp4IpsecNotified = FALSE;
  gIp4IpSec = nullptr;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpSvcOnIpsecInstalled, nullptr, &gIp4IpsecEvent);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gEfiIpSec2ProtocolGuid, gIp4IpsecEvent, &Registration);
  if (!EFI_ERROR(Status)) {
    gBS->SignalEvent(gIp4IpsecEvent);
    gIp4DriverBinding.ImageHandle = ImageHandle;
    gIp4DriverBinding.DriverBindingHandle = ImageHandle;
    EFI_HANDLE Handle = ImageHandle;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                    &gEfiComponentNameProtocolGuid, &gIp4ComponentName,
                                                    &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  }
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(gIp4IpsecEvent);
    gIp4IpsecEvent = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI IpSvcUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetUtilDefaultUnload(ImageHandle);
  if (!EFI_ERROR(Status) && gIp4IpsecEvent != nullptr) {
    gBS->CloseEvent(gIp4IpsecEvent);
    gIp4IpsecEvent = nullptr;
  }
  return Status;
}

VOID EFIAPI IpSvcOnIpsecInstalled(EFI_EVENT Event, VOID *Context) { gIp4IpsecNotified = TRUE; }

EFI_STATUS EFIAPI IpSvcSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI IpSvcStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_ALREADY_STARTED;

  IP4_SERVICE_DATA *Service = nullptr;
  EFI_STATUS Status = IpSvcCreateService(Controller, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) return Status;

  Status = InstallServiceProtocols(Service);
  if (!EFI_ERROR(Status)) {
    // Receiving on the default interface, before the tick is armed.
    Status = IpLinkReceive(Service->DefaultIf, nullptr, IpRxAcceptFrame, Service);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
    if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_INTERVAL);
    if (!EFI_ERROR(Status)) {
      gIp4Identification = IpSvcIdentificationFromSeed(NetUtilRandomInitSeed());
      // The datapath's records come from the block cache while the service
      // runs; without its arena they come from the pool.
      NbufCacheStart();
      return EFI_SUCCESS;
    }
    UninstallServiceProtocols(Service);
  }
  IpSvcCleanService(Service);
  FreePool(Service);
  return Status;
}

EFI_STATUS EFIAPI IpSvcDestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  IP4_INSTANCE_DATA *Instance = CONTAINER_OF(Entry, IP4_INSTANCE_DATA, Link);
  auto *Destroy = static_cast<IP4_DESTROY_CHILD_CONTEXT *>(Context);
  if (!NetUtilIsInHandleBuffer(Instance->Handle, Destroy->NumberOfChildren, Destroy->ChildHandleBuffer))
    return EFI_SUCCESS;
  return Destroy->Binding->DestroyChild(Destroy->Binding, Instance->Handle);
}

EFI_STATUS EFIAPI IpSvcStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                            EFI_HANDLE *ChildHandleBuffer) {
  // Stop comes for the handle whose protocol is going away: the service's
  // MNP child, an interface's ARP child or the address configuration's
  // DHCP4 child; the controller is found through the open BY_DRIVER on it.
  BOOLEAN IsDhcp = FALSE;
  EFI_STATUS MnpLookup = EFI_SUCCESS, ArpLookup = EFI_SUCCESS, DhcpLookup = EFI_SUCCESS;
  EFI_HANDLE Nic = NetUtilGetNicHandle(Controller, &gEfiManagedNetworkProtocolGuid, &MnpLookup);
  if (Nic == nullptr) Nic = NetUtilGetNicHandle(Controller, &gEfiArpProtocolGuid, &ArpLookup);
  if (Nic == nullptr) {
    Nic = NetUtilGetNicHandle(Controller, &gEfiDhcp4ProtocolGuid, &DhcpLookup);
    IsDhcp = TRUE;
  }
  // Open records the firmware could not read may well be ours: claiming to
  // have stopped would leave the service published over a driver that is
  // about to be unloaded.
  if (Nic == nullptr)
    return EFI_ERROR(MnpLookup) || EFI_ERROR(ArpLookup) || EFI_ERROR(DhcpLookup) ? EFI_DEVICE_ERROR : EFI_SUCCESS;

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                                  This->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_DEVICE_ERROR;
  IP4_SERVICE_DATA *Service = CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding);
  RUNTIME_INVARIANT(SignatureIs(Service, IP4_SERVICE_SIGNATURE));

  // The DHCP4 driver takes the configuration's child away.
  if (IsDhcp) {
    IP4_CFG2_CONTEXT *Context = &Service->CfgContext;
    if (Controller != Context->DhcpChild) return EFI_SUCCESS;
    TplGuard Tpl(gBS, TPL_CALLBACK);
    EFI_STATUS Status = IpCfgDestroyDhcp(Context);
    if (Context->DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(Context->DhcpDoneEvent);
      Context->DhcpDoneEvent = nullptr;
    }
    return Status;
  }

  if (NumberOfChildren != 0) {
    IP4_DESTROY_CHILD_CONTEXT Context = {Binding, NumberOfChildren, ChildHandleBuffer};
    return NetUtilDestroyLinkList(&Service->Children, IpSvcDestroyListedChild, &Context, nullptr);
  }

  // The default interface's ARP child is going (its children are gone):
  // the service goes on with a new, unconfigured default interface and an
  // empty default route table (children chained to the old table keep it
  // until they go). If either cannot be made, the service has neither.
  if (Service->DefaultIf != nullptr && Controller == Service->DefaultIf->ArpHandle) {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    IpLinkCancelReceive(Service->DefaultIf);
    IpLinkFree(Service->DefaultIf, nullptr);
    if (Service->DefaultRoutes != nullptr) IpRtFreeTable(Service->DefaultRoutes);
    Service->DefaultIf = IpLinkCreate(Service->Mnp, Service->Controller, Service->ImageHandle);
    Service->DefaultRoutes = IpRtCreateTable();
    if (Service->DefaultIf == nullptr || Service->DefaultRoutes == nullptr) {
      if (Service->DefaultIf != nullptr) IpLinkFree(Service->DefaultIf, nullptr);
      if (Service->DefaultRoutes != nullptr) IpRtFreeTable(Service->DefaultRoutes);
      Service->DefaultIf = nullptr;
      Service->DefaultRoutes = nullptr;
    } else {
      InsertHeadList(&Service->Interfaces, &Service->DefaultIf->Link);
      IpLinkReceive(Service->DefaultIf, nullptr, IpRxAcceptFrame, Service);
    }
    Service->State = IP4_SVC_NOT_STARTED;
    return EFI_SUCCESS;
  }

  if (IsListEmpty(&Service->Children)) return DestroyService(Service);
  // Children remain that were not named (one being destroyed further up the
  // stack, its MNP open already closed): the service keeps the MNP child it
  // holds BY_DRIVER, and says so. Success here would make a firmware that is
  // uninstalling the MNP protocol ask again for as long as it is held.
  return EFI_DEVICE_ERROR;
}
