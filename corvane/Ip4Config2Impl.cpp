// The address-configuration context and EFI_IP4_CONFIG2_PROTOCOL: the five
// data items, their set and get handlers, and the notifications.
#include "corvane/Ip4Config2Impl.h"

#include "corvane/Ip4Config2Store.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

// Keeps the address configuration of each service in a context embedded in it, and serves it
// through a table of data items indexed by data type. A set call goes through the item's handler,
// which validates, applies the change to the interface or route table and then takes over the
// value; the caller's events are signalled next and the result is stored. Initialization links the
// context, sets up the items, reads the stored values and replays them through the same handlers.
// Clean-up undoes this and may follow an initialization that failed half way.
LIST_ENTRY IpCfgContextList = {&IpCfgContextList, &IpCfgContextList};

namespace {

constexpr UINTN kRouteEntrySize = sizeof(EFI_IP4_ROUTE_TABLE);
// The interface info and its routes are handed out as one run of bytes, so both sizes are fixed:
// three 4-byte addresses per route, the first route at offset 128.
static_assert(kRouteEntrySize == 12 && IP4_CFG2_INTERFACE_INFO_SIZE == 128);

IP4_CFG2_CONTEXT *ContextOf(EFI_IP4_CONFIG2_PROTOCOL *This) {
  return CONTAINER_OF(This, IP4_CFG2_CONTEXT, Config2);
}

// Copies the bytes instead of dereferencing, because At may point anywhere in a caller's buffer
// and need not be aligned.
UINT32 ReadAddress(const VOID *At) {
  UINT32 Wire;
  CopyMem(&Wire, At, sizeof(Wire));
  return NTOHL(Wire);
}

VOID PutAddress(EFI_IPv4_ADDRESS *Out, UINT32 HostOrder) {
  UINT32 Wire = HTONL(HostOrder);
  CopyMem(Out, &Wire, sizeof(Wire));
}

// Whether the address at Data (network order) is one of the Count held at
// List.
bool AddressInList(const VOID *Data, const VOID *List, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++)
    if (CompareMem(Data, static_cast<const UINT8 *>(List) + Index * sizeof(UINT32), sizeof(UINT32)) == 0) return true;
  return false;
}

// Fixed-size items point at fields inside the context, so they are neither freed nor reset. The
// others own a pool block, and clearing pointer and size together makes a second call harmless.
VOID FreeItemValue(IP4_CFG2_DATA_ITEM *Item) {
  if ((Item->ItemFlags & IP4_CFG2_ITEM_FIXED_SIZE) == 0 && Item->Value != nullptr) FreePool(Item->Value);
  if ((Item->ItemFlags & IP4_CFG2_ITEM_FIXED_SIZE) == 0) {
    Item->Value = nullptr;
    Item->ValueSize = 0;
  }
}

// Interface numbering: the smallest number no other context uses, the
// context linked in before the first with a larger one.
VOID LinkContext(IP4_CFG2_CONTEXT *Context) {
  // Works because the list is kept sorted by number. With 0, 1 and 3 in use, Number reaches 2,
  // finds 3 larger and stops, and the new context becomes 2, just before 3. Without a gap Before
  // stays the list head, which means insertion at the tail.
  UINT16 Number = 0;
  LIST_ENTRY *Before = &IpCfgContextList;
  for (LIST_ENTRY *Link : ListLinks(&IpCfgContextList)) {
    IP4_CFG2_CONTEXT *Other = CONTAINER_OF(Link, IP4_CFG2_CONTEXT, ContextLink);
    if (Other->InterfaceNumber > Number) {
      Before = Link;
      break;
    }
    Number++;
  }
  Context->InterfaceNumber = Number;
  NetUtilListInsertBefore(Before, &Context->ContextLink);
}

VOID InitInterfaceInfo(IP4_CFG2_CONTEXT *Context) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Context->CachedInfo;
  ZeroMem(Info, sizeof(*Info));
  // One character for the number: from 10 on it is what follows '9'.
  Info->Name[0] = u'e';
  Info->Name[1] = u't';
  Info->Name[2] = u'h';
  Info->Name[3] = (CHAR16)(u'0' + Context->InterfaceNumber);
  Info->Name[4] = 0;
  Info->IfType = Service->SnpMode.IfType;
  UINT32 Size = Service->SnpMode.HwAddressSize;
  // The size comes from the SNP mode data; capping it keeps the copy below within HwAddress.
  if (Size > sizeof(Info->HwAddress)) Size = sizeof(Info->HwAddress);
  Info->HwAddressSize = Size;
  CopyMem(&Info->HwAddress, &Service->SnpMode.CurrentAddress, Size);
}

// The default route table's routes, longest prefix first and in the
// table's order within a length; at most Room entries.
VOID BuildRouteList(IP4_SERVICE_DATA *Service, UINT8 *Entries, UINT32 Room) {
  IP4_RT_TABLE *Table = Service->DefaultRoutes;
  UINT32 Count = 0;
  // The decrement happens in the test, so the body sees IP4_MASK_NUM - 1 down to 0 and the
  // unsigned counter ends the loop before it could wrap.
  for (UINTN Length = IP4_MASK_NUM; Length-- > 0;) {
    for (LIST_ENTRY *Link : ListLinks(&Table->PrefixLists[Length])) {
      // Room is the route count the caller sized its buffer by; stopping here keeps the writes
      // inside it.
      if (Count == Room) return;
      IP4_RT_ENTRY *Route = CONTAINER_OF(Link, IP4_RT_ENTRY, Link);
      EFI_IP4_ROUTE_TABLE Entry;
      PutAddress(&Entry.SubnetAddress, Route->Dest & Route->Netmask);
      PutAddress(&Entry.SubnetMask, Route->Netmask);
      PutAddress(&Entry.GatewayAddress, Route->NextHop);
      CopyMem(Entries + (UINTN)Count * kRouteEntrySize, &Entry, kRouteEntrySize);
      Count++;
    }
  }
}

// ---- The protocol ------------------------------------------------------------------------

EFI_STATUS EFIAPI IpCfgSetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                               VOID *Data) {
  if (This == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if ((UINT32)DataType >= IP4_CFG2_ITEM_COUNT) return EFI_UNSUPPORTED;
  IP4_CFG2_CONTEXT *Context = ContextOf(This);
  // The DHCP events also notify at TPL_CALLBACK, so they cannot run in the middle of the change.
  TplGuard Tpl(gBS, TPL_CALLBACK);

  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[DataType];
  // NOT_READY marks a manual address that is still being applied; a further set of that item is
  // refused until it is settled.
  if (Item->Status == EFI_NOT_READY) return EFI_ACCESS_DENIED;
  if (Item->SetHandler == nullptr) return EFI_WRITE_PROTECTED;

  EFI_STATUS Status = Item->SetHandler(Context, DataSize, Data);
  // EFI_ABORTED is a handler's way to say that the value is already in force. The caller then gets
  // success and the events are signalled, but the store is skipped.
  if (Status != EFI_SUCCESS && Status != EFI_ABORTED) return Status;
  // Notify, then store; a handler that found nothing to change stores
  // nothing. A store that fails leaves the configuration in force.
  TokenMapIterate(&Item->NotifyMap, IpCfgSignalEvent, nullptr);
  if (Status == EFI_SUCCESS) IpCfgWriteStored(IpCfgServiceOf(Context)->MacString, Context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpCfgGetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize,
                               VOID *Data) {
  // A null Data is accepted with a size of zero, which is how a caller asks for the size needed.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if ((UINT32)DataType >= IP4_CFG2_ITEM_COUNT) return EFI_NOT_FOUND;
  IP4_CFG2_CONTEXT *Context = ContextOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[DataType];
  // An item that was never given a value answers EFI_NOT_FOUND here, the status it starts with.
  if (EFI_ERROR(Item->Status)) return Item->Status;
  if (Item->GetHandler != nullptr) return Item->GetHandler(Context, DataSize, Data);

  // The caller's room is saved before the size is overwritten. With room for 4 bytes and an 8-byte
  // value, the caller gets 8 back with EFI_BUFFER_TOO_SMALL and Data is untouched.
  UINTN Room = *DataSize;
  *DataSize = Item->ValueSize;
  if (Room < Item->ValueSize) return EFI_BUFFER_TOO_SMALL;
  CopyMem(Data, Item->Value, Item->ValueSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpCfgRegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                          EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if ((UINT32)DataType >= IP4_CFG2_ITEM_COUNT) return EFI_UNSUPPORTED;
  IP4_CFG2_CONTEXT *Context = ContextOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  NET_TOKEN_MAP *Map = &Context->DataItem[DataType].NotifyMap;
  // An event can be registered once per data item, but the same event may be used for several
  // items, as each has its own map.
  if (TokenMapFindKey(Map, Event) != nullptr) return EFI_ACCESS_DENIED;
  return EFI_ERROR(TokenMapInsertTail(Map, Event, nullptr)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpCfgUnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                            EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if ((UINT32)DataType >= IP4_CFG2_ITEM_COUNT) return EFI_NOT_FOUND;
  IP4_CFG2_CONTEXT *Context = ContextOf(This);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  NET_TOKEN_MAP *Map = &Context->DataItem[DataType].NotifyMap;
  NET_TOKEN_MAP_ITEM *Found = TokenMapFindKey(Map, Event);
  if (Found == nullptr) return EFI_NOT_FOUND;
  // Only the registration goes; the event still belongs to the caller and is not closed.
  TokenMapRemoveItem(Map, Found, nullptr);
  return EFI_SUCCESS;
}

}  // namespace

// The context is a member of the service data, so the service is found by offset alone. This holds
// only for a context that lives inside a service, never for a copy.
IP4_SERVICE_DATA *IpCfgServiceOf(IP4_CFG2_CONTEXT *Context) {
  return CONTAINER_OF(Context, IP4_SERVICE_DATA, CfgContext);
}

EFI_STATUS EFIAPI IpCfgSignalEvent(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg) {
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

// Each address is compared only with those after it, which finds every duplicate once: for A, B, A
// the first pass already fails. An empty list passes and a trailing partial address is ignored, so
// callers check the size first.
BOOLEAN IpCfgAddressListValid(const VOID *Data, UINTN DataSize) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  UINTN Count = DataSize / sizeof(UINT32);
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINT8 *Address = Bytes + Index * sizeof(UINT32);
    if (!NetUtilIp4IsUnicast(ReadAddress(Address), 0)) return FALSE;
    if (AddressInList(Address, Address + sizeof(UINT32), Count - Index - 1)) return FALSE;
  }
  return TRUE;
}

// Shared by the manual address and the DHCP lease check; a zero address or mask is turned down
// before the interface's own rules are asked.
BOOLEAN IpCfgStationAddressValid(UINT32 Address, UINT32 Mask) {
  return (Address != 0 && Mask != 0 && IpInstStationAddressValid(Address, Mask)) ? TRUE : FALSE;
}

// ---- Handlers ------------------------------------------------------------------------------

EFI_STATUS IpCfgGetInterfaceInfo(IP4_CFG2_CONTEXT *Context, UINTN *DataSize, VOID *Data) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  UINT32 RouteCount = Service->DefaultRoutes != nullptr ? Service->DefaultRoutes->RouteCount : 0;
  // With three routes this is 128 + 3 * 12 = 164 bytes. A smaller buffer receives nothing but the
  // needed size.
  UINTN Needed = IP4_CFG2_INTERFACE_INFO_SIZE + (UINTN)RouteCount * kRouteEntrySize;
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  // Built aside and copied: the caller's buffer need not be aligned.
  EFI_IP4_CONFIG2_INTERFACE_INFO Info = Context->CachedInfo;
  // Address and routes are read from the live interface and table at each query, since the cached
  // info is set up once and does not follow them.
  if (Service->DefaultIf != nullptr) {
    PutAddress(&Info.StationAddress, Service->DefaultIf->Address);
    PutAddress(&Info.SubnetMask, Service->DefaultIf->SubnetMask);
  }
  auto *Bytes = static_cast<UINT8 *>(Data);
  if (Service->DefaultRoutes != nullptr) {
    Info.RouteTableSize = RouteCount;
    // The pointer refers into the caller's own buffer, so it is good only while that buffer stays
    // in place; a copy elsewhere must be adjusted.
    Info.RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Bytes + IP4_CFG2_INTERFACE_INFO_SIZE);
    BuildRouteList(Service, Bytes + IP4_CFG2_INTERFACE_INFO_SIZE, RouteCount);
  }
  CopyMem(Bytes, &Info, sizeof(Info));
  return EFI_SUCCESS;
}

EFI_STATUS IpCfgSetPolicy(IP4_CFG2_CONTEXT *Context, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(UINT32)) return EFI_BAD_BUFFER_SIZE;
  UINT32 Policy;
  CopyMem(&Policy, Data, sizeof(Policy));
  if (Policy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  // The policy in force is reported as no change, so SetData neither switches nor stores.
  if (Policy == Context->CurrentPolicy) return EFI_ABORTED;

  EFI_STATUS Status = IpCfgSwitchPolicy(Context, (EFI_IP4_CONFIG2_POLICY)Policy);
  if (EFI_ERROR(Status)) return Status;
  // Recorded only after the switch succeeded, so a failed one leaves the old policy in the field,
  // which is also the policy item's value.
  Context->CurrentPolicy = (EFI_IP4_CONFIG2_POLICY)Policy;
  return EFI_SUCCESS;
}

EFI_STATUS IpCfgSetManualAddress(IP4_CFG2_CONTEXT *Context, UINTN DataSize, VOID *Data) {
  // The data is one or more address and mask pairs of 8 bytes. The whole list is held as the
  // item's value, but only the first pair is applied to the interface.
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (Context->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;

  // The copy is made, and the address read from it, before anything is
  // freed: Data may be the item's own value (the stored one replayed).
  auto *Copy = static_cast<UINT8 *>(AllocatePool(DataSize));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, Data, DataSize);
  UINT32 Station = ReadAddress(Copy);
  UINT32 Mask = ReadAddress(Copy + sizeof(EFI_IPv4_ADDRESS));

  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeManualAddress];
  EFI_STATUS OldStatus = Item->Status;
  BOOLEAN OldPending = Service->ReconfigPending;
  // Marks the item as in progress while the address is applied. Both old values are kept above
  // because a refusal has to restore them; on success the pending flag is left set here.
  Item->Status = EFI_NOT_READY;
  Service->ReconfigPending = TRUE;
  EFI_STATUS Status = IpCfgApplyAddress(Service, Station, Mask);
  if (EFI_ERROR(Status)) {
    // Refused as a whole: the address in force and the one held stay.
    FreePool(Copy);
    Item->Status = OldStatus;
    Service->ReconfigPending = OldPending;
    return Status;
  }
  // The old value is released only now, when nothing can fail any more, and the item takes
  // ownership of the copy.
  FreeItemValue(Item);
  Item->Value = Copy;
  Item->ValueSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS IpCfgSetGateway(IP4_CFG2_CONTEXT *Context, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(UINT32) != 0) return EFI_BAD_BUFFER_SIZE;
  if (Context->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  // Checked before any route is touched, so a bad list changes nothing.
  if (!IpCfgAddressListValid(Data, DataSize)) return EFI_INVALID_PARAMETER;

  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeGateway];
  UINTN NewCount = DataSize / sizeof(UINT32);
  UINTN OldCount = Item->Value != nullptr ? Item->ValueSize / sizeof(UINT32) : 0;
  UINT8 *Buffer = static_cast<UINT8 *>(Item->Value);
  // A new block is needed only when the count changes. It is allocated before the routes are
  // changed, so running out of memory here leaves everything as it was.
  if (NewCount != OldCount) {
    Buffer = static_cast<UINT8 *>(AllocatePool(DataSize));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  // The old default routes go and the new ones come in list order. A route
  // that cannot be added undoes the change: the old routes come back.
  IP4_RT_TABLE *Table = IpCfgServiceOf(Context)->DefaultRoutes;
  const auto *Old = static_cast<const UINT8 *>(Item->Value);
  const auto *New = static_cast<const UINT8 *>(Data);
  if (Table != nullptr) {
    // Destination 0 with mask 0 is a default route. Old is null only when OldCount is 0, and then
    // the loop does not read it.
    for (UINTN Index = 0; Index < OldCount; Index++) IpRtDelRoute(Table, 0, 0, ReadAddress(Old + Index * 4));
    for (UINTN Index = 0; Index < NewCount; Index++) {
      // Only a lack of memory counts as failure; with any other answer the loop goes on. If the
      // third of three gateways fails, Index is 2, so the first two are removed again before the
      // old ones return.
      if (IpRtAddRoute(Table, 0, 0, ReadAddress(New + Index * 4)) != EFI_OUT_OF_RESOURCES) continue;
      for (UINTN Added = 0; Added < Index; Added++) IpRtDelRoute(Table, 0, 0, ReadAddress(New + Added * 4));
      for (UINTN Back = 0; Back < OldCount; Back++) IpRtAddRoute(Table, 0, 0, ReadAddress(Old + Back * 4));
      if (Buffer != Item->Value) FreePool(Buffer);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // When the data is the item's own value, as in the replay at start, the counts are equal and
  // Buffer is that same block. It is therefore not freed before the copy below reads it.
  if (Buffer != Item->Value) {
    FreeItemValue(Item);
    Item->Value = Buffer;
  }
  CopyMem(Item->Value, Data, DataSize);
  Item->ValueSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// The policy is checked here and not in the store step, because a DHCP lease brings its servers
// through IpCfgStoreDnsServers under the DHCP policy.
EFI_STATUS IpCfgSetDnsServer(IP4_CFG2_CONTEXT *Context, UINTN DataSize, VOID *Data) {
  if (Context->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  return IpCfgStoreDnsServers(Context, DataSize, Data);
}

EFI_STATUS IpCfgStoreDnsServers(IP4_CFG2_CONTEXT *Context, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(UINT32) != 0) return EFI_BAD_BUFFER_SIZE;
  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeDnsServer];
  UINTN NewCount = DataSize / sizeof(UINT32);
  UINTN OldCount = Item->Value != nullptr ? Item->ValueSize / sizeof(UINT32) : 0;
  VOID *Buffer = Item->Value;
  if (NewCount != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (!IpCfgAddressListValid(Data, DataSize)) {
    // The buffer may have been allocated just above; the item's own block must survive a refused
    // list.
    if (Buffer != Item->Value) FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }

  // The same set in any order is no change.
  bool AllHeld = true;
  for (UINTN Index = 0; Index < NewCount && AllHeld; Index++)
    AllHeld = AddressInList(static_cast<const UINT8 *>(Data) + Index * 4, Item->Value, OldCount);
  // Equal sizes also mean that no new buffer was allocated, so there is nothing to free on this
  // way out.
  if (AllHeld && Item->Value != nullptr && DataSize == Item->ValueSize) {
    Item->Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }

  if (Buffer != Item->Value) {
    FreeItemValue(Item);
    Item->Value = Buffer;
  }
  CopyMem(Item->Value, Data, DataSize);
  Item->ValueSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// ---- The context's life --------------------------------------------------------------------

VOID IpCfgInitItems(IP4_CFG2_CONTEXT *Context) {
  for (IP4_CFG2_DATA_ITEM &Item : Context->DataItem) {
    // Overwrites the item without freeing anything, so this is for items that hold neither a value
    // nor registered events.
    Item = {};
    TokenMapInit(&Item.NotifyMap);
    Item.Status = EFI_NOT_FOUND;
  }
  Context->CurrentPolicy = Ip4Config2PolicyDhcp;

  IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Ip4Config2DataTypeInterfaceInfo];
  Item->GetHandler = IpCfgGetInterfaceInfo;
  Item->ItemFlags = IP4_CFG2_ITEM_FIXED_SIZE | IP4_CFG2_ITEM_VOLATILE;
  // The value is the cached info inside the context, and there is no set handler, which makes
  // SetData answer EFI_WRITE_PROTECTED for this item.
  Item->Value = &Context->CachedInfo;
  Item->ValueSize = IP4_CFG2_INTERFACE_INFO_SIZE;
  Item->Status = EFI_SUCCESS;

  Item = &Context->DataItem[Ip4Config2DataTypePolicy];
  Item->SetHandler = IpCfgSetPolicy;
  Item->ItemFlags = IP4_CFG2_ITEM_FIXED_SIZE;
  // The item points at the policy field itself, so updating CurrentPolicy updates what GetData
  // returns.
  Item->Value = &Context->CurrentPolicy;
  Item->ValueSize = sizeof(Context->CurrentPolicy);
  Item->Status = EFI_SUCCESS;

  // These three start without a value and own a pool block once they are set.
  Context->DataItem[Ip4Config2DataTypeManualAddress].SetHandler = IpCfgSetManualAddress;
  Context->DataItem[Ip4Config2DataTypeGateway].SetHandler = IpCfgSetGateway;
  Context->DataItem[Ip4Config2DataTypeDnsServer].SetHandler = IpCfgSetDnsServer;
}

VOID IpCfgCleanItems(IP4_CFG2_CONTEXT *Context) {
  // The registered events are the callers': dropped, neither signalled nor
  // closed.
  for (IP4_CFG2_DATA_ITEM &Item : Context->DataItem) {
    FreeItemValue(&Item);
    TokenMapClean(&Item.NotifyMap);
  }
}

EFI_STATUS IpCfgInitContext(IP4_CFG2_CONTEXT *Context) {
  IP4_SERVICE_DATA *Service = IpCfgServiceOf(Context);
  Context->Signature = IP4_CFG2_CONTEXT_SIGNATURE;
  // Linking comes first because it assigns the interface number, from which InitInterfaceInfo
  // builds the name.
  LinkContext(Context);
  IpCfgInitItems(Context);
  InitInterfaceInfo(Context);
  // Set before the first step that can fail, so that IpCfgCleanContext does its work after an
  // error return below, when the context is already linked.
  Context->Initialized = TRUE;

  EFI_STATUS Status = IpCfgReadStored(Service->MacString, Context);
  // With nothing stored for this MAC address, the defaults are written out and become the stored
  // configuration.
  if (Status == EFI_NOT_FOUND) Status = IpCfgWriteStored(Service->MacString, Context);
  if (EFI_ERROR(Status)) return Status;

  // What was stored comes into effect through the handlers, as a SetData
  // would bring it (their answers do not matter here): under the static
  // policy the address and gateways are applied; under DHCP the handlers
  // refuse and the items keep what was stored.
  constexpr EFI_IP4_CONFIG2_DATA_TYPE kReplayed[] = {Ip4Config2DataTypePolicy, Ip4Config2DataTypeManualAddress,
                                                      Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer};
  for (EFI_IP4_CONFIG2_DATA_TYPE Type : kReplayed) {
    IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Type];
    // The handlers are called directly, not through SetData, so the replay signals no events and
    // writes nothing back to the store.
    if (Item->Value != nullptr) Item->SetHandler(Context, Item->ValueSize, Item->Value);
  }

  // The protocol functions are filled in only after the replay.
  Context->Config2 = {IpCfgSetData, IpCfgGetData, IpCfgRegisterDataNotify, IpCfgUnregisterDataNotify};
  return IpCfgFormInit(Context);
}

VOID IpCfgCleanContext(IP4_CFG2_CONTEXT *Context) {
  // Makes the call harmless for a context that was never initialized or is already cleaned.
  if (!Context->Initialized) return;
  // The DHCP child goes before the done event, as it may still signal that event until it is
  // stopped. IpCfgDestroyDhcp leaves the event open, so it is closed here.
  if (Context->DhcpChild != nullptr) IpCfgDestroyDhcp(Context);
  if (Context->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Context->DhcpDoneEvent);
    Context->DhcpDoneEvent = nullptr;
  }
  // Closing the event withdraws its registration: a DHCP4 service binding
  // installed later finds no context that is gone.
  if (Context->DhcpServiceNotifyEvent != nullptr) {
    gBS->CloseEvent(Context->DhcpServiceNotifyEvent);
    Context->DhcpServiceNotifyEvent = nullptr;
  }
  IpCfgCleanItems(Context);
  IpCfgFormUnload(Context);
  // Unlinking frees the interface number: once context 1 of 0, 1 and 2 is gone, the next one
  // linked becomes 1.
  RemoveEntryList(&Context->ContextLink);
  Context->Initialized = FALSE;
}
