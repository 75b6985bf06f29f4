// The protocol template and new instances, and the service-wide pieces that
// follow the instances: the managed-network configuration, the
// reconfiguration event and the one-second tick.
#include "corvane/Ip4Impl.h"

#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Input.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"

// Sets up a child instance with its protocol functions and empty queues, and keeps the service in
// step with its children and the link. Promiscuous receive is worked out from the configured
// instances under the service's interfaces and applied to the managed network. The periodic tick
// ages the service's state and watches the media; when media appears it signals the
// reconfiguration event, whose deferred procedure starts default addressing again.
const EFI_IP4_ICMP_TYPE IP4_SUPPORTED_ICMP_TYPES[IP4_SUPPORTED_ICMP_TYPE_COUNT] = {
    {0, 0},  {3, 0},  {3, 1}, {3, 2}, {3, 3}, {3, 4},  {3, 5},  {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10},
    {3, 11}, {3, 12}, {4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

namespace {

// Filled by position, so the entries must keep the member order of EFI_IP4_PROTOCOL.
constexpr EFI_IP4_PROTOCOL kIp4ProtocolTemplate = {
    Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes, Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll,
};

// Valid only for links from an interface's IpInstances list; an instance's other list entry, Link,
// sits at a different offset.
IP4_INSTANCE_DATA *InstanceOfInterfaceLink(LIST_ENTRY *Link) {
  return CONTAINER_OF(Link, IP4_INSTANCE_DATA, InterfaceLink);
}

}  // namespace

// Zeroing drops whatever the instance held, so it must own nothing yet. The list heads need
// initializing afterwards, since an empty list points to itself, not to null. The caller links the
// instance to its service.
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
  InitializeListHead(&Instance->SpareRxWraps);
  InitializeListHead(&Instance->InterfaceLink);
}

// Force applies the stored configuration as it stands, without looking at the instances. Otherwise
// one configured promiscuous child is enough to turn the mode on, and MNP is left alone when the
// mode would not change.
EFI_STATUS IpSvcConfigureMnp(IP4_SERVICE_DATA *Service, BOOLEAN Force) {
  BOOLEAN Changed = FALSE;
  if (!Force) {
    BOOLEAN Wanted = FALSE;
    for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
      IP4_LINK_INTERFACE *Interface = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
      Interface->PromiscRecv = FALSE;
      for (LIST_ENTRY *ChildLink : ListLinks(&Interface->IpInstances)) {
        IP4_INSTANCE_DATA *Instance = InstanceOfInterfaceLink(ChildLink);
        if (Instance->State == IP4_INSTANCE_CONFIGURED && Instance->ConfigData.AcceptPromiscuous)
          Interface->PromiscRecv = TRUE;
      }
      if (Interface->PromiscRecv) Wanted = TRUE;
    }
    if (Wanted == Service->MnpConfig.EnablePromiscuousReceive) return EFI_SUCCESS;
    Service->MnpConfig.EnablePromiscuousReceive = Wanted;
    Changed = TRUE;
  }

  EFI_STATUS Status = Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig);
  // Put the old flag back, so that the next call still sees a difference and tries again: FALSE to
  // TRUE that fails returns to FALSE.
  if (EFI_ERROR(Status) && Changed)
    Service->MnpConfig.EnablePromiscuousReceive = !Service->MnpConfig.EnablePromiscuousReceive;
  return Status;
}

VOID EFIAPI IpSvcOnReconfigEvent(EFI_EVENT Event, VOID *Context) {
  NetUtilQueueDpc(TPL_CALLBACK, IpSvcReconfigure, Context);
}

VOID EFIAPI IpSvcReconfigure(VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_DATA *>(Context);
  // A service being torn down runs its queued procedures before it goes;
  // this one must not start anything on it.
  if (Service->State == IP4_SVC_DESTROYING) return;
  if (Service->State > IP4_SVC_NOT_STARTED) Service->State = IP4_SVC_NOT_STARTED;
  Service->ReconfigPending = TRUE;
  IpCfgStartDefaultAddress(&Service->CfgContext);
}

VOID EFIAPI IpSvcTimerTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_DATA *>(Context);
  BOOLEAN Previous = Service->MediaPresent;

  // Reassembly and queued datagrams age (and the receive is posted again if
  // none is out), then the children's transmits, then the IGMP delays.
  IpRxTick(Service);
  IpInstTxTick(Service);
  IpIgmpTick(Service);
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) IpLinkTick(CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link));

  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return;
  Service->MediaPresent = Mode.MediaPresent;
  // Only the change from absent to present counts; media that stays present signals nothing.
  if (!Previous && Service->MediaPresent && Service->ReconfigEvent != nullptr) {
    gBS->SignalEvent(Service->ReconfigEvent);
    NetUtilDispatchDpc();
  }
}
