// The address by DHCP: a DHCP4 child of the controller's DHCP4 service
// binding runs one process per start; its lease (address, mask, router,
// DNS servers) is applied and the child is then stopped and destroyed.
// Nothing renews the lease.
//
// The DHCP4 child is the firmware's: every value it reports is checked
// before use (a lease whose address or mask cannot be used is dropped, a
// router off the leased subnet left out), and the reply's options are read
// only through its Parse. The child is opened BY_DRIVER, so the firmware
// tells the driver's Stop when the DHCP4 driver takes it away (Ip4Driver).
//
// Events: DhcpDoneEvent and the service-binding notification are
// notify-signal events at TPL_CALLBACK; each is closed exactly once, when
// its work is over or at clean-up at the latest.
#include "corvane/Ip4Config2Impl.h"

#include "corvane/Ip4Driver.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// The parameter request list sent with every start: subnet mask, router,
// domain name servers. The DHCP4 child copies it when configured.
struct PARAMETER_REQUEST {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[3];
};
static_assert(sizeof(PARAMETER_REQUEST) == 5);
PARAMETER_REQUEST gParameterRequest = {DHCP4_TAG_PARA_LIST, 3,
                                       {DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER}};

UINT32 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Wire;
  CopyMem(&Wire, &Address, sizeof(Wire));
  return NTOHL(Wire);
}

VOID CloseDoneEvent(IP4_CFG2_CONTEXT *Context) {
  if (Context->DhcpDoneEvent == nullptr) return;
  gBS->CloseEvent(Context->DhcpDoneEvent);
  Context->DhcpDoneEvent = nullptr;
}

// The first domain-name-servers option of the child's reply, stored when
// its length is a whole number of addresses. Nothing here is reported:
// without it the address and routes stand.
VOID StoreLeaseDnsServers(IP4_CFG2_CONTEXT *Context, EFI_DHCP4_PACKET *Reply) {
  if (Reply == nullptr) return;
  EFI_DHCP4_PROTOCOL *Dhcp4 = Context->Dhcp4;
  UINT32 Count = 0;
  if (Dhcp4->Parse(Dhcp4, Reply, &Count, nullptr) != EFI_BUFFER_TOO_SMALL || Count == 0) return;
  auto **Options = static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool((UINTN)Count * sizeof(VOID *)));
  if (Options == nullptr) return;
  UINT32 Filled = Count;
  if (!EFI_ERROR(Dhcp4->Parse(Dhcp4, Reply, &Filled, Options))) {
    if (Filled > Count) Filled = Count;
    for (UINT32 Index = 0; Index < Filled; Index++) {
      EFI_DHCP4_PACKET_OPTION *Option = Options[Index];
      if (Option == nullptr || Option->OpCode != DHCP4_TAG_DNS_SERVER) continue;
      if (Option->Length != 0 && Option->Length % sizeof(UINT32) == 0)
        IpCfgStoreDnsServers(Context, Option->Length, Option->Data);
      break;
    }
  }
  FreePool(Options);
}

}  // namespace

BOOLEAN IpCfgLeaseUsable(const EFI_DHCP4_MODE_DATA *Mode, UINT32 *Station, UINT32 *Mask, UINT32 *Router) {
  *Station = HostOrder(Mode->ClientAddress);
  *Mask = HostOrder(Mode->SubnetMask);
  *Router = HostOrder(Mode->RouterAddress);
  if (!IpCfgStationAddressValid(*Station, *Mask)) return FALSE;
  if (*Router != 0 && (((*Router ^ *Station) & *Mask) != 0 || !NetUtilIp4IsUnicast(*Router, *Mask))) *Router = 0;
  return TRUE;
}

EFI_STATUS IpCfgStartDhcp(IP4_CFG2_CONTEXT *Context) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  if (Service->State != IP4_SVC_NOT_STARTED || Context->DhcpChild != nullptr) return EFI_SUCCESS;

  EFI_STATUS Status = NetUtilCreateServiceChild(Service->Controller, Service->ImageHandle,
                                                &gEfiDhcp4ServiceBindingProtocolGuid, &Context->DhcpChild);
  if (Status == EFI_UNSUPPORTED && Context->DhcpServiceRegistration == nullptr &&
      Context->DhcpServiceNotifyEvent == nullptr) {
    // No DHCP4 service on the controller yet: try again when one appears
    // (once per context; signalled once now, as every such notification).
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpCfgOnDhcpServiceInstalled, Context, &Event))) {
      if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Event,
                                                &Context->DhcpServiceRegistration))) {
        gBS->CloseEvent(Event);
        Context->DhcpServiceRegistration = nullptr;
      } else {
        Context->DhcpServiceNotifyEvent = Event;
        gBS->SignalEvent(Event);
      }
    }
  }
  if (EFI_ERROR(Status)) {
    Context->DhcpChild = nullptr;
    return Status;
  }
  if (Context->DhcpServiceNotifyEvent != nullptr) {
    gBS->CloseEvent(Context->DhcpServiceNotifyEvent);
    Context->DhcpServiceNotifyEvent = nullptr;
  }

  Status = gBS->OpenProtocol(Context->DhcpChild, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Context->Dhcp4),
                             Service->ImageHandle, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Context->Dhcp4 = nullptr;
    IpCfgReleaseDhcp(Context);
    return Status;
  }

  // A start that cannot run leaves nothing behind, so a later one can.
  EFI_DHCP4_MODE_DATA Mode;
  Status = Context->Dhcp4->GetModeData(Context->Dhcp4, &Mode);
  if (!EFI_ERROR(Status) && Mode.State == Dhcp4Bound) {
    // The controller holds a lease already: it is applied at once.
    IpCfgOnDhcpDone(nullptr, Context);
    return EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
    EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&gParameterRequest)};
    Config.OptionCount = 1;
    Config.OptionList = Options;
    Status = Context->Dhcp4->Configure(Context->Dhcp4, &Config);
  }
  if (!EFI_ERROR(Status))
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpCfgOnDhcpDone, Context, &Context->DhcpDoneEvent);
  if (!EFI_ERROR(Status)) Status = Context->Dhcp4->Start(Context->Dhcp4, Context->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    if (Context->Dhcp4 != nullptr) Context->Dhcp4->Configure(Context->Dhcp4, nullptr);
    IpCfgReleaseDhcp(Context);
    return Status;
  }

  Service->State = IP4_SVC_STARTED;
  NetUtilDispatchDpc();
  return EFI_SUCCESS;
}

VOID EFIAPI IpCfgOnDhcpServiceInstalled(EFI_EVENT Event, VOID *Arg) {
  auto *Context = static_cast<IP4_CFG2_CONTEXT *>(Arg);
  if (Context->DhcpChild == nullptr && Context->CurrentPolicy == Ip4Config2PolicyDhcp) IpCfgStartDhcp(Context);
}

VOID EFIAPI IpCfgOnDhcpDone(EFI_EVENT Event, VOID *Arg) {
  auto *Context = static_cast<IP4_CFG2_CONTEXT *>(Arg);
  EFI_DHCP4_MODE_DATA Mode;
  if (Context->Dhcp4 != nullptr && !EFI_ERROR(Context->Dhcp4->GetModeData(Context->Dhcp4, &Mode)) &&
      Mode.State == Dhcp4Bound) {
    UINT32 Station, Mask, Router;
    if (IpCfgLeaseUsable(&Mode, &Station, &Mask, &Router) &&
        !EFI_ERROR(IpCfgApplyAddressAndGateway(Context, Station, Mask, Router)))
      StoreLeaseDnsServers(Context, Mode.ReplyPacket);
  }
  // Bound or not, the process is over: the child goes (the lease stays in
  // use; it is not renewed).
  IpCfgReleaseDhcp(Context);
  NetUtilDispatchDpc();
}

VOID IpCfgReleaseDhcp(IP4_CFG2_CONTEXT *Context) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  if (Context->Dhcp4 != nullptr) {
    Context->Dhcp4->Stop(Context->Dhcp4);
    gBS->CloseProtocol(Context->DhcpChild, &gEfiDhcp4ProtocolGuid, Service->ImageHandle, Service->Controller);
    Context->Dhcp4 = nullptr;
  }
  if (Context->DhcpChild != nullptr) {
    EFI_HANDLE Child = Context->DhcpChild;
    Context->DhcpChild = nullptr;
    NetUtilDestroyServiceChild(Service->Controller, Service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid, Child);
  }
  CloseDoneEvent(Context);
}

EFI_STATUS IpCfgDestroyDhcp(IP4_CFG2_CONTEXT *Context) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  if (Context->Dhcp4 != nullptr) {
    EFI_DHCP4_PROTOCOL *Dhcp4 = Context->Dhcp4;
    Dhcp4->Stop(Dhcp4);
    Dhcp4->Configure(Dhcp4, nullptr);
    Context->Dhcp4 = nullptr;
    EFI_STATUS Status =
        gBS->CloseProtocol(Context->DhcpChild, &gEfiDhcp4ProtocolGuid, Service->ImageHandle, Service->Controller);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Context->DhcpChild == nullptr) return EFI_SUCCESS;
  // Forgotten first: the destruction may come back through the driver's
  // Stop for this very child.
  EFI_HANDLE Child = Context->DhcpChild;
  Context->DhcpChild = nullptr;
  return NetUtilDestroyServiceChild(Service->Controller, Service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                    Child);
}
