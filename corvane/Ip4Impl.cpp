// IPv4 instances as far as they exist yet (creation, inspection, clean-up)
// and the service-wide managed-network configuration and tick.
#include "corvane/Ip4Impl.h"

#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Input.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

const EFI_IP4_ICMP_TYPE IP4_SUPPORTED_ICMP_TYPES[IP4_SUPPORTED_ICMP_TYPE_COUNT] = {
    {0, 0},  {3, 0},  {3, 1}, {3, 2}, {3, 3}, {3, 4},  {3, 5},  {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10},
    {3, 11}, {3, 12}, {4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

namespace {

IP4_INSTANCE_DATA *InstanceOf(EFI_IP4_PROTOCOL *This) { return CONTAINER_OF(This, IP4_INSTANCE_DATA, Protocol); }

EFI_STATUS EFIAPI IpInstGetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *ModeData,
                                    EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                    EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  IP4_SERVICE_DATA *Service = Instance->Service;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (ModeData != nullptr) {
    // The station address, the interface's Configured flag and the route
    // table of a configured instance join with configuration.
    ZeroMem(ModeData, sizeof(*ModeData));
    ModeData->IsStarted = Instance->State == IP4_INSTANCE_CONFIGURED ? TRUE : FALSE;
    ModeData->MaxPacketSize = Service->MaxPacketSize;
    ModeData->ConfigData = Instance->ConfigData;
    ModeData->IsConfigured = FALSE;
    ModeData->GroupCount = Instance->GroupCount;
    ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Instance->Groups);
    ModeData->IcmpTypeCount = IP4_SUPPORTED_ICMP_TYPE_COUNT;
    ModeData->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE *>(IP4_SUPPORTED_ICMP_TYPES);
  }
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI IpInstConfigure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *ConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  if (ConfigData != nullptr) return EFI_UNSUPPORTED;
  // A reset of an instance that holds nothing.
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EFI_STATUS Status = IpInstClean(Instance);
  if (Instance->State == IP4_INSTANCE_CONFIGURED) Instance->State = IP4_INSTANCE_UNCONFIGURED;
  IpSvcConfigureMnp(Instance->Service, FALSE);
  return Status;
}

// The operations an unconfigured instance refuses.
EFI_STATUS NotStarted(EFI_IP4_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_STARTED; }

EFI_STATUS EFIAPI IpInstGroups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && (GroupAddress->Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  return NotStarted(This);
}

EFI_STATUS EFIAPI IpInstRoutes(EFI_IP4_PROTOCOL *This, BOOLEAN, EFI_IPv4_ADDRESS *SubnetAddress,
                               EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) return EFI_INVALID_PARAMETER;
  return NotStarted(This);
}

EFI_STATUS EFIAPI IpInstTransmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *) { return NotStarted(This); }
EFI_STATUS EFIAPI IpInstReceive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *) { return NotStarted(This); }
EFI_STATUS EFIAPI IpInstCancelToken(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *) { return NotStarted(This); }
EFI_STATUS EFIAPI IpInstPoll(EFI_IP4_PROTOCOL *This) { return NotStarted(This); }

constexpr EFI_IP4_PROTOCOL kIp4ProtocolTemplate = {
    IpInstGetModeData, IpInstConfigure,  IpInstGroups,      IpInstRoutes,
    IpInstTransmit,    IpInstReceive,    IpInstCancelToken, IpInstPoll,
};

}  // namespace

VOID IpInstInit(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance) {
  ZeroMem(Instance, sizeof(*Instance));
  Instance->Signature = IP4_INSTANCE_SIGNATURE;
  Instance->Protocol = kIp4ProtocolTemplate;
  Instance->State = IP4_INSTANCE_UNCONFIGURED;
  Instance->Service = Service;
  InitializeListHead(&Instance->Link);
  TokenMapInit(&Instance->RxTokens);
  TokenMapInit(&Instance->TxTokens);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);
  InitializeListHead(&Instance->InterfaceLink);
}

EFI_STATUS IpInstClean(IP4_INSTANCE_DATA *Instance) {
  // Cancelling pending tokens, leaving groups, unbinding the interface and
  // releasing the route tables join with configuration; an unconfigured
  // instance holds none of them.
  if (Instance->ModeRouteTable != nullptr) FreePool(Instance->ModeRouteTable);
  Instance->ModeRouteTable = nullptr;
  Instance->ModeRouteCount = 0;
  if (Instance->Groups != nullptr) FreePool(Instance->Groups);
  Instance->Groups = nullptr;
  Instance->GroupCount = 0;
  TokenMapClean(&Instance->TxTokens);
  TokenMapClean(&Instance->RxTokens);
  return EFI_SUCCESS;
}

EFI_STATUS IpSvcConfigureMnp(IP4_SERVICE_DATA *Service, BOOLEAN Force) {
  // Without Force only a change of the promiscuous need is sent; that need
  // comes from the instances bound to interfaces, and none is bound yet.
  if (!Force) return EFI_SUCCESS;
  return Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig);
}

VOID EFIAPI IpSvcTimerTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_DATA *>(Context);
  BOOLEAN Previous = Service->MediaPresent;

  // The receive side: reassembly and queued datagrams age, the receive is
  // posted again if none is out. Transmit timeouts and the IGMP timers
  // join here.
  IpRxTick(Service);

  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return;
  Service->MediaPresent = Mode.MediaPresent;
  if (!Previous && Service->MediaPresent && Service->ReconfigEvent != nullptr) {
    gBS->SignalEvent(Service->ReconfigEvent);
    NetUtilDispatchDpc();
  }
}
