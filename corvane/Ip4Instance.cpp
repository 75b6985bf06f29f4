// IPv4 instances: configuration and its undoing, mode data, groups,
// routes, cancellation and polling.
#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Output.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/TplGuard.h"
#include "uefi/protocol/Arp.h"

namespace {

// This must point at the Protocol field of an instance. The macro subtracts that field's offset,
// so a null would come out non-null; callers test for null first.
IP4_INSTANCE_DATA *InstanceOf(EFI_IP4_PROTOCOL *This) { return CONTAINER_OF(This, IP4_INSTANCE_DATA, Protocol); }

// Reads through a copy because EFI_IPv4_ADDRESS is a byte array with no alignment promise. The
// wire bytes 01 02 03 04 come out as 0x01020304.
UINT32 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Wire;
  CopyMem(&Wire, &Address, sizeof(Wire));
  return NTOHL(Wire);
}

VOID PutNetworkOrder(EFI_IPv4_ADDRESS *Out, UINT32 HostOrderAddress) {
  UINT32 Wire = HTONL(HostOrderAddress);
  CopyMem(Out, &Wire, sizeof(Wire));
}

// The operations other than Configure, GetModeData and Poll need a
// configured instance whose address is usable.
EFI_STATUS UsableState(IP4_INSTANCE_DATA *Instance) {
  if (Instance->State != IP4_INSTANCE_CONFIGURED) return EFI_NOT_STARTED;
  if (Instance->ConfigData.UseDefaultAddress && !Instance->Interface->Configured) return EFI_NO_MAPPING;
  return EFI_SUCCESS;
}

// Whether a gateway may be used from Interface: on its subnet and neither
// its subnet nor its network broadcast address.
bool GatewayOnLink(UINT32 Gateway, const IP4_LINK_INTERFACE *Interface) {
  // The XOR leaves the bits that differ and the mask keeps the subnet part. Under a 24-bit mask, a
  // difference in the last byte gives 0 and passes, while one in the third byte is refused.
  if (((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0) return false;
  return IpInstGetNetCast(Gateway, Interface) <= IP4_CAST_LOCAL_HOST;
}

// Serves both kinds of cancel. With a null Context each item matches and EFI_SUCCESS keeps the
// walk going; with a token, the others are skipped and EFI_ABORTED stops the walk at the match.
// IpInstCancel reads that code as "found", not as a failure.
EFI_STATUS EFIAPI IpInstCancelTxToken(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) return EFI_SUCCESS;
  // Unlike the receive side, nothing is taken out of the map here: the token stays listed until
  // its frames are back, and IpInstCancel checks afterwards whether the map has emptied.
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Item->Value);
  // The send path completes the token as the frames come back aborted.
  if (Wrap->IpInstance->Interface != nullptr) IpTxCancelPacket(Wrap->IpInstance->Interface, Wrap->Packet, EFI_ABORTED);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpInstCancelRxToken(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) return EFI_SUCCESS;
  // A pending receive token is completed on the spot. The removal returns the map's key, which is
  // the child's token, and comes before the signal, so a handler that posts the same token again
  // does not find it still listed.
  auto *Pending = static_cast<EFI_IP4_COMPLETION_TOKEN *>(TokenMapRemoveItem(Map, Item, nullptr));
  Pending->Status = EFI_ABORTED;
  Pending->Packet.RxData = nullptr;
  gBS->SignalEvent(Pending->Event);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// The interface an instance with its own address is bound to: one of the
// service with exactly this address and mask, or a new one. The instance
// holds one reference on it.
EFI_STATUS BindOwnInterface(IP4_SERVICE_DATA *Service, UINT32 Ip, UINT32 Mask, IP4_LINK_INTERFACE **Result) {
  IP4_LINK_INTERFACE *Interface = IpInstFindAddress(Service, Ip, Mask);
  if (Interface != nullptr) {
    Interface->RefCnt++;
    *Result = Interface;
    return EFI_SUCCESS;
  }
  // The new interface is put on the service's list only once its address is set, so the failure
  // path can free it without unlinking it.
  Interface = IpLinkCreate(Service->Mnp, Service->Controller, Service->ImageHandle);
  if (Interface == nullptr) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(IpLinkSetAddress(Interface, Ip, Mask))) {
    IpLinkFree(Interface, nullptr);
    return EFI_DEVICE_ERROR;
  }
  InsertTailList(&Service->Interfaces, &Interface->Link);
  *Result = Interface;
  return EFI_SUCCESS;
}

// The first use of the default address on an unstarted service starts
// address acquisition (DHCP, or the manual address again under the static
// policy), with the event that restarts it when the media comes back.
EFI_STATUS StartDefaultAddress(IP4_SERVICE_DATA *Service) {
  if (Service->State != IP4_SVC_NOT_STARTED) return EFI_SUCCESS;
  if (Service->ReconfigEvent == nullptr) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpSvcOnReconfigEvent, Service,
                                         &Service->ReconfigEvent);
    if (EFI_ERROR(Status)) {
      Service->ReconfigEvent = nullptr;
      return Status;
    }
  }
  EFI_STATUS Status = IpCfgStartDefaultAddress(&Service->CfgContext);
  if (EFI_ERROR(Status)) {
    // A failed start leaves no event behind. Clearing the pointer matters, because the next
    // attempt creates an event only when it finds null here.
    gBS->CloseEvent(Service->ReconfigEvent);
    Service->ReconfigEvent = nullptr;
  }
  return Status;
}

// Drops what a destroyed child left queued, and detaches what it still
// holds so that recycling those touches nothing of the freed instance.
VOID ReleaseQueues(IP4_INSTANCE_DATA *Instance) {
  while (!IsListEmpty(&Instance->Received)) {
    LIST_ENTRY *Link = Instance->Received.ForwardLink;
    RemoveEntryList(Link);
    NbufFree(CONTAINER_OF(Link, NBUF, List));
  }
  Instance->ReceivedCount = 0;
  {
    TplGuard Lock(gBS, TPL_NOTIFY);  // the delivered-packet lock
    while (!IsListEmpty(&Instance->Delivered)) {
      IP4_RX_WRAP *Wrap = CONTAINER_OF(Instance->Delivered.ForwardLink, IP4_RX_WRAP, Link);
      RemoveEntryList(&Wrap->Link);
      Wrap->IpInstance = nullptr;  // its recycle frees it
    }
  }
  IpRxTrimSpareWraps(Instance, TRUE);
}

}  // namespace

// ---- Configuration -----------------------------------------------------------------

BOOLEAN IpInstStationAddressValid(UINT32 Ip, UINT32 Mask) {
  if (Mask == 0) return Ip == 0 ? TRUE : FALSE;
  UINTN Length = NetUtilGetMaskLength(Mask);
  if (Length > IP4_MASK_MAX) return FALSE;
  UINTN Class = NetUtilGetIpClass(Ip);
  if (Class > IP4_ADDR_CLASSC) return FALSE;
  // Under a 24-bit mask the host part is the last byte: 0 is the subnet itself and 255 its
  // broadcast, which leaves 1 to 254. A 31-bit mask has just these two values, and a 32-bit mask
  // makes Host 0, so neither length passes.
  UINT32 Host = Ip & ~Mask;
  if (Host == 0 || Host == ~Mask) return FALSE;
  // Nor the broadcast of the classful network, when that is wider.
  UINTN Shorter = Length < Class * 8 ? Length : Class * 8;
  UINT32 ClassHost = ~IP4_NETMASK_TABLE[Shorter];
  if ((Ip & ClassHost) == ClassHost) return FALSE;
  return TRUE;
}

// A fresh configuration gathers the route table, the interface and ARP access in locals under
// scope guards, and fills in the instance after the last step that can fail. The address itself is
// not validated here: Ip4Configure does that first, and also refuses changed address settings.
EFI_STATUS IpInstConfigure(IP4_INSTANCE_DATA *Instance, const EFI_IP4_CONFIG_DATA *ConfigData) {
  IP4_SERVICE_DATA *Service = Instance->Service;

  if (Instance->State == IP4_INSTANCE_CONFIGURED) {
    // The same address settings: only the other parameters change, at once.
    if (EFI_ERROR(IpInstCancel(Instance, nullptr))) return EFI_DEVICE_ERROR;
    Instance->ConfigData = *ConfigData;
    Instance->TxLifeTicks = (INTN)IpInstTimeoutTicks(ConfigData->TransmitTimeout);
    return EFI_SUCCESS;
  }

  // A clean-up that stopped part-way (a token that would not complete) left
  // the interface or the tables held: finish it before anything is taken
  // again, or the instance would be linked twice and its table lost.
  if (Instance->Interface != nullptr || Instance->RouteTable != nullptr || Instance->GroupCount != 0) {
    EFI_STATUS Status = IpInstClean(Instance);
    if (EFI_ERROR(Status)) return Status;
  }

  IP4_RT_TABLE *Table = IpRtCreateTable();
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeTable([&] { IpRtFreeTable(Table); });

  IP4_LINK_INTERFACE *Interface = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (ConfigData->UseDefaultAddress) {
    Status = StartDefaultAddress(Service);
    if (EFI_ERROR(Status)) return Status;
    // Without a default interface (a Stop that could not replace it) there
    // is no address to share.
    if (Service->DefaultIf == nullptr) return EFI_NO_MAPPING;
    Interface = Service->DefaultIf;
    Interface->RefCnt++;
    // The child's own table is chained in front of the shared default one, which gains a
    // reference. Ip4Routes passes the child's table, not the default one, to the route functions.
    if (Service->DefaultRoutes != nullptr) {
      Service->DefaultRoutes->RefCnt++;
      Table->Next = Service->DefaultRoutes;
    }
  } else {
    UINT32 Ip = HostOrder(ConfigData->StationAddress);
    UINT32 Mask = HostOrder(ConfigData->SubnetMask);
    Status = BindOwnInterface(Service, Ip, Mask, &Interface);
    if (EFI_ERROR(Status)) return Status;
    // Without its subnet route the child reaches nobody: that is a failed
    // configuration, not a successful one.
    Status = IpRtAddRoute(Table, Ip, Mask, 0);
    if (EFI_ERROR(Status)) {
      IpLinkFree(Interface, Instance);
      return Status;
    }
  }
  // Guards run in reverse order of declaration, so this one acts before FreeTable: it gives back
  // the reference on the shared default table and clears the link, and FreeTable then sees a table
  // without a Next.
  ScopeGuard Unbind([&] {
    if (Table->Next != nullptr) IpRtFreeTable(Table->Next);
    Table->Next = nullptr;
    IpLinkFree(Interface, Instance);
  });

  if (Interface->Arp != nullptr) {
    VOID *Arp = nullptr;
    // Opened with the child's handle as controller, so the handle database records this child as a
    // user of ARP. IpInstClean closes it with the same handles, and the two calls must stay
    // matched.
    Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, &Arp, Service->ImageHandle,
                               Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) return Status;
  }

  // The instance takes ownership from here and no later step fails. A guard left armed would free
  // the interface or table just stored.
  Unbind.Dismiss();
  FreeTable.Dismiss();
  InsertTailList(&Interface->IpInstances, &Instance->InterfaceLink);
  Instance->Interface = Interface;
  Instance->RouteTable = Table;
  Instance->ConfigData = *ConfigData;
  Instance->TxLifeTicks = (INTN)IpInstTimeoutTicks(ConfigData->TransmitTimeout);
  Instance->State = IP4_INSTANCE_CONFIGURED;
  // Configured all the same: usable once address configuration completes.
  if (ConfigData->UseDefaultAddress && !Interface->Configured) return EFI_NO_MAPPING;
  return EFI_SUCCESS;
}

// Undoes IpInstConfigure and can be run again after stopping part-way. The steps that can fail
// come first, so an error leaves the interface and routes in place; the later ones clear each
// pointer they release, so a second run skips what is gone. State is left to the caller.
EFI_STATUS IpInstClean(IP4_INSTANCE_DATA *Instance) {
  if (EFI_ERROR(IpInstCancel(Instance, nullptr))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(IpInstGroups(Instance, FALSE, nullptr))) return EFI_DEVICE_ERROR;

  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Interface != nullptr) {
    // Has to come before IpLinkFree, which may drop the last reference and with it the list head
    // this link points to.
    RemoveEntryList(&Instance->InterfaceLink);
    if (Interface->Arp != nullptr)
      gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Instance->Service->ImageHandle,
                         Instance->Handle);
    Instance->Interface = nullptr;
    IpLinkFree(Interface, Instance);
  }

  if (Instance->RouteTable != nullptr) {
    // Next is the shared default table, so this gives back the one reference IpInstConfigure took;
    // the child's own table is released separately below.
    if (Instance->RouteTable->Next != nullptr) IpRtFreeTable(Instance->RouteTable->Next);
    Instance->RouteTable->Next = nullptr;
    IpRtFreeTable(Instance->RouteTable);
    Instance->RouteTable = nullptr;
  }

  if (Instance->ModeRouteTable != nullptr) FreePool(Instance->ModeRouteTable);
  Instance->ModeRouteTable = nullptr;
  Instance->ModeRouteCount = 0;
  if (Instance->Groups != nullptr) FreePool(Instance->Groups);
  Instance->Groups = nullptr;
  Instance->GroupCount = 0;

  TokenMapClean(&Instance->TxTokens);
  TokenMapClean(&Instance->RxTokens);
  // The exchange takes the wrap and leaves null in one atomic step, so code at a higher TPL that
  // takes the spare the same way cannot end up with the same wrap.
  if (IP4_TX_WRAP *Spare = __atomic_exchange_n(&Instance->SpareTxWrap, nullptr, __ATOMIC_ACQ_REL))
    NbufCacheFree(Spare);
  // A child that is merely unconfigured lives on, so wraps it still holds may keep pointing at it.
  // Those links are cut only when the instance itself is going away.
  if (Instance->State == IP4_INSTANCE_DESTROYING) ReleaseQueues(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *ConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  EFI_STATUS Status = EFI_SUCCESS;
  if (ConfigData == nullptr) {
    Status = IpInstClean(Instance);
    // The state changes even when the clean-up failed. What is still held is then released by the
    // next IpInstConfigure, which looks for it before taking anything new.
    if (Instance->State == IP4_INSTANCE_CONFIGURED) Instance->State = IP4_INSTANCE_UNCONFIGURED;
  } else {
    UINT32 Ip = HostOrder(ConfigData->StationAddress);
    UINT32 Mask = HostOrder(ConfigData->SubnetMask);
    if (!ConfigData->UseDefaultAddress && !IpInstStationAddressValid(Ip, Mask)) return EFI_INVALID_PARAMETER;

    if (Instance->State == IP4_INSTANCE_CONFIGURED) {
      const EFI_IP4_CONFIG_DATA &Current = Instance->ConfigData;
      // A configured child has to call Configure with null before it can change its address.
      // Refusing here, ahead of IpInstConfigure, leaves its pending tokens uncancelled.
      if (ConfigData->UseDefaultAddress != Current.UseDefaultAddress) return EFI_ALREADY_STARTED;
      if (!ConfigData->UseDefaultAddress &&
          (Ip != HostOrder(Current.StationAddress) || Mask != HostOrder(Current.SubnetMask)))
        return EFI_ALREADY_STARTED;
      if (Current.UseDefaultAddress && !Instance->Interface->Configured) return EFI_NO_MAPPING;
    }
    Status = IpInstConfigure(Instance, ConfigData);
  }

  // The promiscuous need may have changed; a refusal changes nothing here.
  IpSvcConfigureMnp(Instance->Service, FALSE);
  return Status;
}

// ---- Mode data -----------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData, EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  IP4_SERVICE_DATA *Service = Instance->Service;
  TplGuard Tpl(gBS, TPL_CALLBACK);

  if (ModeData != nullptr) {
    ZeroMem(ModeData, sizeof(*ModeData));
    ModeData->IsStarted = Instance->State == IP4_INSTANCE_CONFIGURED ? TRUE : FALSE;
    ModeData->MaxPacketSize = Service->MaxPacketSize;
    ModeData->ConfigData = Instance->ConfigData;
    ModeData->IsConfigured = FALSE;
    ModeData->GroupCount = Instance->GroupCount;
    // This is the instance's own array, not a copy: a later join or leave replaces, shifts or
    // frees it.
    ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Instance->Groups);
    ModeData->IcmpTypeCount = IP4_SUPPORTED_ICMP_TYPE_COUNT;
    ModeData->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE *>(IP4_SUPPORTED_ICMP_TYPES);

    if (ModeData->IsStarted) {
      IP4_LINK_INTERFACE *Interface = Instance->Interface;
      // The copied ConfigData holds what the child asked for, which under UseDefaultAddress need
      // not be the address in use. The interface has the current one.
      PutNetworkOrder(&ModeData->ConfigData.StationAddress, Interface->Address);
      PutNetworkOrder(&ModeData->ConfigData.SubnetMask, Interface->SubnetMask);
      ModeData->IsConfigured = Interface->Configured;
      EFI_STATUS Status = IpRtBuildModeTable(Instance);
      if (EFI_ERROR(Status)) return Status;
      ModeData->RouteCount = Instance->ModeRouteCount;
      ModeData->RouteTable = Instance->ModeRouteTable;
    }
  }
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

// ---- Groups ------------------------------------------------------------------------

EFI_STATUS IpInstGroups(IP4_INSTANCE_DATA *Instance, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress) {
  UINT32 Group = 0;  // network order, as the child gave it
  if (GroupAddress != nullptr) CopyMem(&Group, GroupAddress, sizeof(Group));

  if (JoinFlag) {
    for (UINT32 Index = 0; Index < Instance->GroupCount; Index++)
      if (Instance->Groups[Index] == Group) return EFI_ALREADY_STARTED;
    // Allocated before the IGMP join, so that running out of memory cannot leave a group joined
    // but unlisted. With 2 groups this makes room for 3 * 4 = 12 bytes, copies 8 and puts the new
    // group at index 2; the old array stays valid until the join succeeds.
    auto *Groups = static_cast<UINT32 *>(AllocatePool(((UINTN)Instance->GroupCount + 1) * sizeof(UINT32)));
    if (Groups == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Instance->GroupCount != 0) CopyMem(Groups, Instance->Groups, Instance->GroupCount * sizeof(UINT32));
    Groups[Instance->GroupCount] = Group;
    if (EFI_ERROR(IpIgmpJoin(Instance, NTOHL(Group)))) {
      FreePool(Groups);
      return EFI_DEVICE_ERROR;
    }
    if (Instance->Groups != nullptr) FreePool(Instance->Groups);
    Instance->Groups = Groups;
    Instance->GroupCount++;
    return EFI_SUCCESS;
  }

  // Runs from the end, so removing an entry moves only those already visited. Leaving 3 groups
  // visits indexes 2, 1 and 0, each the last entry at that moment, and nothing is shifted.
  for (UINT32 Index = Instance->GroupCount; Index-- > 0;) {
    if (GroupAddress != nullptr && Instance->Groups[Index] != Group) continue;
    // An entry is dropped only after its leave succeeded. On an error, the array and GroupCount
    // still list the groups not yet left, and a later IpInstClean resumes from there.
    if (EFI_ERROR(IpIgmpLeave(Instance, NTOHL(Instance->Groups[Index])))) return EFI_DEVICE_ERROR;
    for (UINT32 Later = Index + 1; Later < Instance->GroupCount; Later++)
      Instance->Groups[Later - 1] = Instance->Groups[Later];
    if (--Instance->GroupCount == 0) {
      FreePool(Instance->Groups);
      Instance->Groups = nullptr;
    }
    if (GroupAddress != nullptr) return EFI_SUCCESS;
  }
  return GroupAddress != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && !Ip4IsMulticast(HostOrder(*GroupAddress))) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EFI_STATUS Status = UsableState(Instance);
  if (EFI_ERROR(Status)) return Status;
  return IpInstGroups(Instance, JoinFlag, GroupAddress);
}

// ---- Routes ------------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                            EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr)
    return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EFI_STATUS Status = UsableState(Instance);
  if (EFI_ERROR(Status)) return Status;

  UINT32 Dest = HostOrder(*SubnetAddress);
  UINT32 Mask = HostOrder(*SubnetMask);
  UINT32 Gateway = HostOrder(*GatewayAddress);
  if (NetUtilGetMaskLength(Mask) > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;
  // A gateway of 0 marks a directly attached subnet, as in the route IpInstConfigure adds, and
  // skips the on-link test.
  if (Gateway != 0 && !GatewayOnLink(Gateway, Instance->Interface)) return EFI_INVALID_PARAMETER;

  if (DeleteRoute) return IpRtDelRoute(Instance->RouteTable, Dest, Mask, Gateway);
  return IpRtAddRoute(Instance->RouteTable, Dest, Mask, Gateway);
}

// ---- Cancel and poll -------------------------------------------------------------------

EFI_STATUS IpInstCancel(IP4_INSTANCE_DATA *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  // A completion inside the walk must not run deferred procedures that
  // could take other tokens out from under it; they run once it is over.
  Instance->TxWalkDepth++;
  // Transmit tokens are walked first. A given token found here ends the cancel, and the receive
  // map is not searched.
  EFI_STATUS Status = TokenMapIterate(&Instance->TxTokens, IpInstCancelTxToken, Token);
  Instance->TxWalkDepth--;
  if (EFI_ERROR(Status)) {
    NetUtilDispatchDpc();
    return (Token != nullptr && Status == EFI_ABORTED) ? EFI_SUCCESS : Status;
  }

  Status = TokenMapIterate(&Instance->RxTokens, IpInstCancelRxToken, Token);
  // Deferred procedures run before the emptiness test below, so a token that one of them takes out
  // is not counted as left over.
  NetUtilDispatchDpc();
  if (EFI_ERROR(Status)) return (Token != nullptr && Status == EFI_ABORTED) ? EFI_SUCCESS : Status;
  if (Token != nullptr) return EFI_NOT_FOUND;
  // Cancelling everything succeeds only when both maps are empty. A transmit token still waiting
  // for its frames gives EFI_DEVICE_ERROR, which stops IpInstClean before it lets go of the
  // interface.
  return (TokenMapIsEmpty(&Instance->TxTokens) && TokenMapIsEmpty(&Instance->RxTokens)) ? EFI_SUCCESS
                                                                                         : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EFI_STATUS Status = UsableState(Instance);
  if (EFI_ERROR(Status)) return Status;
  return IpInstCancel(Instance, Token);
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = InstanceOf(This);
  // Looser than UsableState: a child still waiting for its default address may poll. Mnp belongs
  // to the service, so one child's poll can move frames for its other children too.
  if (Instance->State == IP4_INSTANCE_UNCONFIGURED) return EFI_NOT_STARTED;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Instance->Service->Mnp;
  return Mnp->Poll(Mnp);
}
