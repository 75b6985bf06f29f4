// What the address configuration does to the service: a change of policy
// gives it a fresh default interface and route table, and an address (set
// by hand or leased) goes onto a new default interface with its routes.
//
// The one rule here: the service's default interface and route table are
// replaced only once their successors are complete (address set, ARP
// opened for every child, routes added), so a failure leaves the service
// exactly as it was. The children that use the default address move with
// the replacement; a child with its own address that happened to share the
// old interface keeps it.
#include "corvane/Ip4Config2Impl.h"

#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Reassembly.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/protocol/Arp.h"

namespace {

UINT32 ReadAddress(const VOID *At) {
  UINT32 Wire;
  CopyMem(&Wire, At, sizeof(Wire));
  return NTOHL(Wire);
}

IP4_INSTANCE_DATA *InstanceOfInterfaceLink(LIST_ENTRY *Link) {
  return CONTAINER_OF(Link, IP4_INSTANCE_DATA, InterfaceLink);
}

bool UsesDefaultAddress(const IP4_INSTANCE_DATA *Instance) {
  return Instance->State == IP4_INSTANCE_CONFIGURED && Instance->ConfigData.UseDefaultAddress;
}

// A default interface and route table in the making.
struct DEFAULT_PAIR {
  IP4_LINK_INTERFACE *Interface = nullptr;
  IP4_RT_TABLE *Routes = nullptr;
};

EFI_STATUS CreatePair(IP4_SERVICE_DATA *Service, DEFAULT_PAIR *Pair) {
  Pair->Interface = IpLinkCreate(Service->Mnp, Service->Controller, Service->ImageHandle);
  if (Pair->Interface == nullptr) return EFI_OUT_OF_RESOURCES;
  Pair->Routes = IpRtCreateTable();
  if (Pair->Routes == nullptr) {
    IpLinkFree(Pair->Interface, nullptr);
    Pair->Interface = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

VOID FreePair(DEFAULT_PAIR *Pair) {
  if (Pair->Interface != nullptr) IpLinkFree(Pair->Interface, nullptr);
  if (Pair->Routes != nullptr) IpRtFreeTable(Pair->Routes);
  *Pair = {};
}

// The ARP protocol of the new interface for every default-address child of
// the old one, before anything moves; all or none.
EFI_STATUS OpenArpForChildren(IP4_SERVICE_DATA *Service, IP4_LINK_INTERFACE *Old, IP4_LINK_INTERFACE *New) {
  if (Old == nullptr || New->Arp == nullptr) return EFI_SUCCESS;
  for (LIST_ENTRY *Link : ListLinks(&Old->IpInstances)) {
    IP4_INSTANCE_DATA *Instance = InstanceOfInterfaceLink(Link);
    if (!UsesDefaultAddress(Instance)) continue;
    VOID *Arp = nullptr;
    EFI_STATUS Status = gBS->OpenProtocol(New->ArpHandle, &gEfiArpProtocolGuid, &Arp, Service->ImageHandle,
                                          Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      for (LIST_ENTRY *Opened : ListLinks(&Old->IpInstances)) {
        if (Opened == Link) break;
        IP4_INSTANCE_DATA *Done = InstanceOfInterfaceLink(Opened);
        if (UsesDefaultAddress(Done))
          gBS->CloseProtocol(New->ArpHandle, &gEfiArpProtocolGuid, Service->ImageHandle, Done->Handle);
      }
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Makes Pair the service's default interface and route table. The
// default-address children move onto them (their ARP opened on the new
// interface already, see OpenArpForChildren), their tables chained to the
// new default table with their route caches emptied; then the old pair is
// given up and the new interface receives.
VOID InstallPair(IP4_SERVICE_DATA *Service, DEFAULT_PAIR *Pair) {
  IP4_LINK_INTERFACE *Old = Service->DefaultIf;
  IP4_LINK_INTERFACE *New = Pair->Interface;

  if (Old != nullptr) {
    // Membership first, without running any completion; the old
    // interface's references and frames are given up below.
    for (LIST_ENTRY *Link : ListLinks(&Old->IpInstances)) {
      IP4_INSTANCE_DATA *Instance = InstanceOfInterfaceLink(Link);
      if (!UsesDefaultAddress(Instance)) continue;
      RemoveEntryList(&Instance->InterfaceLink);
      if (Old->Arp != nullptr)
        gBS->CloseProtocol(Old->ArpHandle, &gEfiArpProtocolGuid, Service->ImageHandle, Instance->Handle);
      InsertTailList(&New->IpInstances, &Instance->InterfaceLink);
      Instance->Interface = New;
      New->RefCnt++;
      IP4_RT_TABLE *Table = Instance->RouteTable;
      if (Table != nullptr) {
        if (Table->Next != nullptr) IpRtFreeTable(Table->Next);
        Table->Next = Pair->Routes;
        Pair->Routes->RefCnt++;
        IpRtFlushCache(Table);
      }
    }
    // Each moved child's reference on the old interface, with its frames
    // there (aborted), then the service's own with the receive.
    for (LIST_ENTRY *Link : ListLinks(&New->IpInstances)) IpLinkFree(Old, InstanceOfInterfaceLink(Link));
    IpLinkCancelReceive(Old);
    IpLinkFree(Old, nullptr);
  }
  if (Service->DefaultRoutes != nullptr) IpRtFreeTable(Service->DefaultRoutes);

  Service->DefaultIf = New;
  InsertHeadList(&Service->Interfaces, &New->Link);
  Service->DefaultRoutes = Pair->Routes;
  *Pair = {};
  IpLinkReceive(New, nullptr, IpRxAcceptFrame, Service);
}

// The gateways of the static configuration, whose default routes every
// default route table of the static policy carries.
const IP4_CFG2_DATA_ITEM *StaticGateways(IP4_CFG2_CONTEXT *Context) {
  const IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeGateway];
  if (Context->CurrentPolicy != Ip4Config2PolicyStatic || Item->Status != EFI_SUCCESS || Item->Value == nullptr)
    return nullptr;
  return Item;
}

// IpCfgApplyAddress with a further default route (Gateway, 0 for none).
EFI_STATUS ApplyAddress(IP4_SERVICE_DATA *Service, UINT32 Station, UINT32 Mask, UINT32 Gateway) {
  IP4_LINK_INTERFACE *Current = Service->DefaultIf;
  if (Current != nullptr && Current->Configured && Current->Address == Station && Current->SubnetMask == Mask) {
    Service->State = IP4_SVC_CONFIGURED;
    if (Gateway != 0 && Service->DefaultRoutes != nullptr) IpRtAddRoute(Service->DefaultRoutes, 0, 0, Gateway);
    return EFI_SUCCESS;
  }

  DEFAULT_PAIR Pair;
  EFI_STATUS Status = CreatePair(Service, &Pair);
  if (EFI_ERROR(Status)) return Status;
  Status = IpLinkSetAddress(Pair.Interface, Station, Mask);
  if (EFI_ERROR(Status)) {
    FreePair(&Pair);
    return Status;
  }

  // The subnet route (the second add is refused as the same route: the
  // table compares under the mask), the static gateways, the lease's
  // router. Only running out of memory counts as a failure.
  EFI_STATUS Added[2] = {IpRtAddRoute(Pair.Routes, Station, Mask, 0),
                         IpRtAddRoute(Pair.Routes, Station & Mask, Mask, 0)};
  bool Failed = Added[0] == EFI_OUT_OF_RESOURCES || Added[1] == EFI_OUT_OF_RESOURCES;
  if (const IP4_CFG2_DATA_ITEM *Gateways = StaticGateways(&Service->CfgContext)) {
    const auto *List = static_cast<const UINT8 *>(Gateways->Value);
    for (UINTN Index = 0; Index < Gateways->ValueSize / sizeof(UINT32) && !Failed; Index++)
      Failed = IpRtAddRoute(Pair.Routes, 0, 0, ReadAddress(List + Index * sizeof(UINT32))) == EFI_OUT_OF_RESOURCES;
  }
  if (Gateway != 0 && !Failed) Failed = IpRtAddRoute(Pair.Routes, 0, 0, Gateway) == EFI_OUT_OF_RESOURCES;
  if (Failed) {
    FreePair(&Pair);
    return EFI_OUT_OF_RESOURCES;
  }

  Status = OpenArpForChildren(Service, Current, Pair.Interface);
  if (EFI_ERROR(Status)) {
    FreePair(&Pair);
    return Status;
  }
  InstallPair(Service, &Pair);
  Service->ReconfigPending = FALSE;
  Service->State = IP4_SVC_CONFIGURED;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IpCfgSwitchPolicy(IP4_CFG2_CONTEXT *Context, EFI_IP4_CONFIG2_POLICY NewPolicy) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  // Everything the change needs is had first: a policy change that cannot
  // be made changes nothing.
  DEFAULT_PAIR Pair;
  EFI_STATUS Status = CreatePair(Service, &Pair);
  if (EFI_ERROR(Status)) return Status;

  if (NewPolicy == Ip4Config2PolicyDhcp) {
    constexpr EFI_IP4_CONFIG2_DATA_TYPE kCleared[] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                                       Ip4Config2DataTypeDnsServer};
    for (EFI_IP4_CONFIG2_DATA_TYPE Type : kCleared) {
      IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Type];
      if (Item->Value != nullptr) FreePool(Item->Value);
      Item->Value = nullptr;
      Item->ValueSize = 0;
      Item->Status = EFI_NOT_FOUND;
      TokenMapIterate(&Item->NotifyMap, IpCfgSignalEvent, nullptr);
    }
  } else {
    if (Context->DhcpChild != nullptr) IpCfgDestroyDhcp(Context);
    if (Context->DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(Context->DhcpDoneEvent);
      Context->DhcpDoneEvent = nullptr;
    }
  }
  IpCfgResetDefaultInterface(Service, NewPolicy, Pair.Interface, Pair.Routes);
  return EFI_SUCCESS;
}

VOID IpCfgResetDefaultInterface(IP4_SERVICE_DATA *Service, EFI_IP4_CONFIG2_POLICY NewPolicy,
                                IP4_LINK_INTERFACE *Interface, IP4_RT_TABLE *Routes) {
  DEFAULT_PAIR Pair;
  Pair.Interface = Interface;
  Pair.Routes = Routes;
  // The children on the default address lose it with the old interface.
  InstallPair(Service, &Pair);
  IpRxCleanReassembly(&Service->Reassembly);
  if (Service->State == IP4_SVC_CONFIGURED) Service->State = IP4_SVC_NOT_STARTED;
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    Service->ReconfigPending = TRUE;
    IpCfgStartDhcp(&Service->CfgContext);
  }
}

EFI_STATUS IpCfgApplyAddress(IP4_SERVICE_DATA *Service, UINT32 Station, UINT32 Mask) {
  return ApplyAddress(Service, Station, Mask, 0);
}

EFI_STATUS IpCfgApplyAddressAndGateway(IP4_CFG2_CONTEXT *Context, UINT32 Station, UINT32 Mask, UINT32 Gateway) {
  return ApplyAddress(IpCfgServiceOf(Context), Station, Mask, Gateway);
}

EFI_STATUS IpCfgStartDefaultAddress(IP4_CFG2_CONTEXT *Context) {
  if (Context->CurrentPolicy == Ip4Config2PolicyDhcp) return IpCfgStartDhcp(Context);
  const IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeManualAddress];
  if (Item->Status != EFI_SUCCESS || Item->Value == nullptr) return EFI_SUCCESS;
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  const auto *Address = static_cast<const UINT8 *>(Item->Value);
  Service->ReconfigPending = TRUE;
  return IpCfgApplyAddress(Service, ReadAddress(Address), ReadAddress(Address + sizeof(EFI_IPv4_ADDRESS)));
}
