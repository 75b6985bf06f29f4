// Creating and cleaning one IPv4 service record.
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Reassembly.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

// The one managed-network configuration of a service: IPv4 frames, every
// cast but promiscuous (switched on while a child wants it).
constexpr EFI_MANAGED_NETWORK_CONFIG_DATA kMnpConfig = {
    0,       // ReceivedQueueTimeoutValue
    0,       // TransmitQueueTimeoutValue
    0x0800,  // ProtocolTypeFilter
    TRUE,    // EnableUnicastReceive
    TRUE,    // EnableMulticastReceive
    TRUE,    // EnableBroadcastReceive
    FALSE,   // EnablePromiscuousReceive
    TRUE,    // FlushQueuesOnReset
    FALSE,   // EnableReceiveTimestamps
    FALSE,   // DisableBackgroundPolling
};

EFI_STATUS CreateService(IP4_SERVICE_DATA *Service, EFI_HANDLE Controller) {
  Service->DefaultRoutes = IpRtCreateTable();
  if (Service->DefaultRoutes == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpSvcTimerTick, Service,
                                       &Service->TickTimer);
  if (EFI_ERROR(Status)) return Status;

  Status = NetUtilCreateServiceChild(Controller, Service->ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                     &Service->MnpChild);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Service->Mnp), Service->ImageHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = nullptr;
    return Status;
  }

  Status = IpSvcConfigureMnp(Service, TRUE);
  if (EFI_ERROR(Status)) return Status;

  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->SnpMode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return Status;

  // A link that cannot carry even an IPv4 header has no payload size: the
  // subtraction below would wrap around to a huge one.
  UINT32 Overhead = IP4_MIN_HEADER_LEN + (NetUtilGetVlanId(Controller) != 0 ? IP4_VLAN_TAG_LEN : 0);
  if (Service->SnpMode.MaxPacketSize < Overhead) return EFI_UNSUPPORTED;

  Status = IpIgmpInit(Service);
  if (EFI_ERROR(Status)) return Status;

  Status = NetUtilGetMacString(Controller, Service->ImageHandle, &Service->MacString);
  if (EFI_ERROR(Status)) return Status;

  Service->DefaultIf = IpLinkCreate(Service->Mnp, Controller, Service->ImageHandle);
  if (Service->DefaultIf == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertHeadList(&Service->Interfaces, &Service->DefaultIf->Link);

  Status = IpCfgInitContext(&Service->CfgContext);
  if (EFI_ERROR(Status)) return Status;

  Service->MaxPacketSize = Service->SnpMode.MaxPacketSize - Overhead;
  Service->BaseMaxPacketSize = Service->MaxPacketSize;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IpSvcCreateService(EFI_HANDLE Controller, EFI_HANDLE Image, IP4_SERVICE_DATA **Result) {
  *Result = nullptr;
  auto *Service = static_cast<IP4_SERVICE_DATA *>(AllocateZeroPool(sizeof(IP4_SERVICE_DATA)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;

  Service->Signature = IP4_SERVICE_SIGNATURE;
  Service->Binding = {IpSvcCreateChild, IpSvcDestroyChild};
  Service->State = IP4_SVC_NOT_STARTED;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Interfaces);
  IpRxInitReassembly(&Service->Reassembly);
  InitializeListHead(&Service->Igmp.Memberships);
  Service->ImageHandle = Image;
  Service->Controller = Controller;
  Service->MnpConfig = kMnpConfig;
  Service->MediaPresent = TRUE;

  EFI_STATUS Status = CreateService(Service, Controller);
  if (EFI_ERROR(Status)) {
    IpSvcCleanService(Service);
    FreePool(Service);
    return Status;
  }
  *Result = Service;
  return EFI_SUCCESS;
}

EFI_STATUS IpSvcCleanService(IP4_SERVICE_DATA *Service) {
  // At TPL_CALLBACK the tick and the deferred procedures of the service
  // cannot run in the middle of the clean-up.
  TplGuard Tpl(gBS, TPL_CALLBACK);

  // The default interface is freed first (its failure is the answer and
  // leaves everything else as it was); the route table follows it.
  if (Service->DefaultIf != nullptr) {
    EFI_STATUS Status = IpLinkFree(Service->DefaultIf, nullptr);
    if (EFI_ERROR(Status)) return Status;
    Service->DefaultIf = nullptr;
  }
  if (Service->DefaultRoutes != nullptr) {
    IpRtFreeTable(Service->DefaultRoutes);
    Service->DefaultRoutes = nullptr;
  }

  IpRxCleanReassembly(&Service->Reassembly);

  // No tick may run on records that are going: cancel and close it before
  // anything it reads is released. Closing drops a pending signal too.
  if (Service->TickTimer != nullptr) {
    gBS->SetTimer(Service->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->TickTimer);
    Service->TickTimer = nullptr;
  }
  // The memberships go with the managed network child and its filter.
  IpIgmpCleanService(Service);

  if (Service->Mnp != nullptr) {
    gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->ImageHandle,
                       Service->Controller);
    Service->Mnp = nullptr;
  }
  if (Service->MnpChild != nullptr) {
    NetUtilDestroyServiceChild(Service->Controller, Service->ImageHandle,
                               &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChild);
    Service->MnpChild = nullptr;
  }

  if (Service->ReconfigEvent != nullptr) {
    gBS->CloseEvent(Service->ReconfigEvent);
    Service->ReconfigEvent = nullptr;
  }
  Service->ReconfigPending = FALSE;

  if (Service->MacString != nullptr) {
    FreePool(Service->MacString);
    Service->MacString = nullptr;
  }
  IpCfgCleanContext(&Service->CfgContext);

  // Procedures queued by what was cancelled above run now, while the
  // record they point at still exists; the caller frees it afterwards.
  NetUtilDispatchDpc();
  return EFI_SUCCESS;
}
