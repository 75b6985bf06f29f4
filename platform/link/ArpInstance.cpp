// EFI_ARP_PROTOCOL of one ARP child: configuration, requests and their
// cancellation, and the cache operations. Each method recovers its child
// from the protocol pointer and holds TPL_CALLBACK for its body.
#include "ArpInternal.h"

namespace {

// Steps back from the Protocol member embedded in the record to the record itself. The signature
// it checks is written by ArpInitInstance and zeroed by ArpDestroyChild just before the record is
// freed.
ARP_INSTANCE *InstanceFrom(EFI_ARP_PROTOCOL *This) {
  ARP_INSTANCE *Instance = CONTAINER_OF(This, ARP_INSTANCE, Protocol);
  RUNTIME_INVARIANT(SignatureIs(Instance, ARP_INSTANCE_SIGNATURE));
  return Instance;
}

bool IpIsLimitedBroadcast(const UINT8 *Ip) { return Ip[0] == 0xff && Ip[1] == 0xff && Ip[2] == 0xff && Ip[3] == 0xff; }
// The top four bits are 1110, so the first byte runs from 224 to 239: 0xef & 0xf0 gives 0xe0,
// while 0xf0 does not.
bool IpIsMulticast(const UINT8 *Ip) { return (Ip[0] & 0xf0) == 0xe0; }

bool Matches(const ARP_CACHE_ENTRY *Entry, BOOLEAN BySwAddress, const UINT8 *Address) {
  if (Address == nullptr) return true;
  if (BySwAddress) return Entry->HasIp && IpEqual(Entry->Ip, Address);
  return Entry->HasMac && MacEqual(Entry->Mac, Address);
}

// ---- Protocol methods ----------------------------------------------------------------

EFI_STATUS EFIAPI ArpConfigure(IN EFI_ARP_PROTOCOL *This, IN EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  // A zero length is an invalid parameter, while a non-zero length other than 4 is reported
  // further down as unsupported or, on a configured child, as access denied.
  if (ConfigData != nullptr && (ConfigData->SwAddressLength == 0 || ConfigData->StationAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);

  if (ConfigData == nullptr) {
    ArpUnconfigureInstance(Instance);
    return EFI_SUCCESS;
  }
  const auto *Station = static_cast<const UINT8 *>(ConfigData->StationAddress);
  if (Instance->Configured) {
    // The address a child speaks for changes only through Configure(NULL).
    if (ConfigData->SwAddressType != ETHER_TYPE_IPV4 || ConfigData->SwAddressLength != IPV4_ADDR_LEN ||
        !IpEqual(Station, Instance->StationAddress)) {
      return EFI_ACCESS_DENIED;
    }
  } else if (ConfigData->SwAddressType != ETHER_TYPE_IPV4 || ConfigData->SwAddressLength != IPV4_ADDR_LEN) {
    return EFI_UNSUPPORTED;
  }
  CopyMem(Instance->StationAddress, Station, IPV4_ADDR_LEN);
  // Zero selects the default for each of the three values. They affect requests started from now
  // on; a request already pending carries its own copies, taken in ArpRequest.
  Instance->EntryTimeOut = ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
  Instance->RetryCount = ConfigData->RetryCount != 0 ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
  Instance->RetryTimeOut = ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_TIMEOUT;
  Instance->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN DenyFlag, IN VOID *TargetSwAddress OPTIONAL,
                         IN VOID *TargetHwAddress OPTIONAL, IN UINT32 TimeoutValue, IN BOOLEAN Overwrite) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  // A normal entry needs both addresses, since it maps one to the other. A deny entry needs at
  // least one and may block by IP, by MAC or by both.
  if (Instance == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr) ||
      (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;

  const auto *Ip = static_cast<const UINT8 *>(TargetSwAddress);
  const auto *Mac = static_cast<const UINT8 *>(TargetHwAddress);
  // The IP is the key whenever it is given; the MAC is looked up only for a deny entry that has no
  // IP.
  ARP_CACHE_ENTRY *Entry = Ip != nullptr ? ArpFindByIp(Service, Ip) : ArpFindByMac(Service, Mac);
  if (Entry != nullptr && !Overwrite) return EFI_ACCESS_DENIED;
  if (Entry == nullptr) {
    Entry = ArpNewEntry(Service);
    if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // An overwritten entry is reused in place, so each field is set again. Both addresses are zeroed
  // first because ArpFind copies them out without looking at HasIp or HasMac, and a leftover
  // address would show up in its table.
  Entry->Deny = DenyFlag ? TRUE : FALSE;
  Entry->HasIp = Ip != nullptr;
  Entry->HasMac = Mac != nullptr;
  ZeroMem(Entry->Ip, sizeof(Entry->Ip));
  ZeroMem(Entry->Mac, sizeof(Entry->Mac));
  if (Ip != nullptr) CopyMem(Entry->Ip, Ip, IPV4_ADDR_LEN);
  if (Mac != nullptr) CopyMem(Entry->Mac, Mac, ETHER_ADDR_LEN);
  ArpSetLifetime(Service, Entry, TimeoutValue);

  // An added address answers whoever is waiting for it.
  if (!DenyFlag) {
    // Ip and Mac are both non-null here, as the parameter check demands them for an entry that
    // does not deny.
    if (ARP_PENDING *Pending = ArpFindPending(Service, Ip)) ArpCompletePending(Service, Pending, Mac);
  } else if (Ip != nullptr) {
    // A deny entry fails the pending request for its IP: a null MAC gives the waiters zeros. A
    // deny entry with only a MAC has no request to end, since requests are keyed by IP.
    if (ARP_PENDING *Pending = ArpFindPending(Service, Ip)) ArpCompletePending(Service, Pending, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL,
                          OUT UINT32 *EntryLength OPTIONAL, OUT UINT32 *EntryCount OPTIONAL,
                          OUT EFI_ARP_FIND_DATA **Entries OPTIONAL, IN BOOLEAN Refresh) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  // A call that only refreshes needs no output pointer. Otherwise EntryLength or EntryCount must
  // be given; Entries alone is not enough.
  if (Instance == nullptr || (!Refresh && EntryLength == nullptr && EntryCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;

  const auto *Address = static_cast<const UINT8 *>(AddressBuffer);
  UINT32 Count = 0;
  // The first of two passes counts the matches and refreshes them; the second fills the table.
  // TPL_CALLBACK is held across both, so the cache cannot change in between and the second pass
  // writes exactly the Count records allocated for.
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (!Matches(Entry, BySwAddress, Address)) continue;
    Count++;
    if (Refresh && !Entry->Static) Entry->Remaining = Entry->Lifetime;
  }
  // The outputs are written before the empty case returns, so a caller that gets EFI_NOT_FOUND
  // still sees a count of 0 and a null table.
  if (EntryLength != nullptr) *EntryLength = ARP_FIND_ENTRY_LENGTH;
  if (EntryCount != nullptr) *EntryCount = Count;
  if (Entries != nullptr) *Entries = nullptr;
  if (Count == 0) return EFI_NOT_FOUND;
  if (Entries == nullptr) return EFI_SUCCESS;

  // The caller frees the table with FreePool.
  VOID *Table = nullptr;
  if (EFI_ERROR(Service->Env.BootServices->AllocatePool(EfiBootServicesData, (UINTN)Count * ARP_FIND_ENTRY_LENGTH,
                                                        &Table))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Out = static_cast<UINT8 *>(Table);
  ZeroMem(Out, (UINTN)Count * ARP_FIND_ENTRY_LENGTH);
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (!Matches(Entry, BySwAddress, Address)) continue;
    auto *Data = reinterpret_cast<EFI_ARP_FIND_DATA *>(Out);
    Data->Size = ARP_FIND_ENTRY_LENGTH;
    Data->DenyFlag = Entry->Deny;
    Data->StaticFlag = Entry->Static;
    Data->HwAddressType = ARP_HW_TYPE_ETHERNET;
    Data->SwAddressType = ETHER_TYPE_IPV4;
    Data->SwAddressLength = IPV4_ADDR_LEN;
    Data->HwAddressLength = ETHER_ADDR_LEN;
    // The addresses follow the fixed header back to back: 4 bytes of IP, then 6 bytes of MAC. An
    // address the entry lacks comes out as zeros.
    CopyMem(Out + sizeof(EFI_ARP_FIND_DATA), Entry->Ip, IPV4_ADDR_LEN);
    CopyMem(Out + sizeof(EFI_ARP_FIND_DATA) + IPV4_ADDR_LEN, Entry->Mac, ETHER_ADDR_LEN);
    Out += ARP_FIND_ENTRY_LENGTH;
  }
  *Entries = static_cast<EFI_ARP_FIND_DATA *>(Table);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDelete(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  UINTN Count = 0;
  // A null address removes the whole cache, static and deny entries included, whereas ArpFlush
  // spares the static ones. The body unlinks the current entry, so the walk must not depend on
  // that entry afterwards.
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (!Matches(Entry, BySwAddress, static_cast<const UINT8 *>(AddressBuffer))) continue;
    ArpRemoveEntry(Service, Entry);
    Count++;
  }
  // The removals may have taken the last entry that expires, in which case the tick has nothing
  // left to time unless a request is pending.
  ArpUpdateTick(Service);
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpFlush(IN EFI_ARP_PROTOCOL *This) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  UINTN Count = 0;
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->Static) continue;
    ArpRemoveEntry(Service, Entry);
    Count++;
  }
  ArpUpdateTick(Service);
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                             IN EFI_EVENT ResolvedEvent OPTIONAL, OUT VOID *TargetHwAddress) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr || TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = Instance->Service;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;

  const auto *Target = static_cast<const UINT8 *>(TargetSwAddress);
  auto *Mac = static_cast<UINT8 *>(TargetHwAddress);

  // Answers that need no packet.
  bool Known = false;
  // A null target asks for the broadcast address, so it is answered in the same way as
  // 255.255.255.255.
  if (Target == nullptr || IpIsLimitedBroadcast(Target)) {
    CopyMem(Mac, ETHER_BROADCAST, ETHER_ADDR_LEN);
    Known = true;
  } else if (IpIsMulticast(Target)) {
    // RFC 1112: 01:00:5e and the low 23 bits of the group.
    const UINT8 Group[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, (UINT8)(Target[1] & 0x7f), Target[2], Target[3]};
    CopyMem(Mac, Group, ETHER_ADDR_LEN);
    Known = true;
  } else if (IpEqual(Target, Instance->StationAddress)) {
    // The child's own address is tested before the cache, so a cache entry for it cannot change
    // this answer.
    MnpServiceGetStationAddress(Service->MnpService, Mac);
    Known = true;
  } else if (ARP_CACHE_ENTRY *Entry = ArpFindByIp(Service, Target)) {
    // The event is not signalled for a denied address; the status is the caller's only answer.
    if (Entry->Deny) return EFI_ACCESS_DENIED;
    CopyMem(Mac, Entry->Mac, ETHER_ADDR_LEN);
    Known = true;
  }
  if (Known) {
    // The event is signalled for an immediate answer too, so a caller may wait on it whichever way
    // the address was found.
    if (ResolvedEvent != nullptr) Bs->SignalEvent(ResolvedEvent);
    return EFI_SUCCESS;
  }
  if (Target[0] == 0 && Target[1] == 0 && Target[2] == 0 && Target[3] == 0) return EFI_INVALID_PARAMETER;

  ARP_PENDING *Pending = ArpFindPending(Service, Target);
  ARP_WAITER *Waiter = nullptr;
  // The waiter is allocated before any shared state changes, so running out of memory leaves
  // nothing to undo. Without an event no waiter exists and the caller's buffer is not filled
  // later; such a caller has to ask again.
  if (ResolvedEvent != nullptr) {
    Waiter = LinkAllocateRecord<ARP_WAITER>(&Service->Env);
    if (Waiter == nullptr) return EFI_OUT_OF_RESOURCES;
    Waiter->Instance = Instance;
    Waiter->Event = ResolvedEvent;
    Waiter->HwAddress = Mac;
  }
  // A second request for the same target joins the pending one and sends no packet of its own. It
  // therefore runs with the sender address, retry settings and entry lifetime of the child that
  // asked first.
  if (Pending == nullptr) {
    if (Service->PendingCount >= ARP_MAX_PENDING ||
        (Pending = LinkAllocateRecord<ARP_PENDING>(&Service->Env)) == nullptr) {
      LinkFree(&Service->Env, Waiter);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Pending->TargetIp, Target, IPV4_ADDR_LEN);
    CopyMem(Pending->SenderIp, Instance->StationAddress, IPV4_ADDR_LEN);
    Pending->RetriesLeft = Instance->RetryCount;
    Pending->RetryInterval = Instance->RetryTimeOut;
    Pending->UntilRetry = Instance->RetryTimeOut;
    Pending->EntryLifetime = Instance->EntryTimeOut;
    InitializeListHead(&Pending->Waiters);
    InsertTailList(&Service->Pending, &Pending->Link);
    // ArpUpdateTick reads this count, so it must rise before the call or the tick might not start
    // and the request would not be retried. A failed send is not reported here either; it is left
    // to the retries.
    Service->PendingCount++;
    ArpUpdateTick(Service);
    ArpSendRequest(Service, Pending);
  }
  // The receive and tick notifies run at TPL_CALLBACK too, so while this level is held they cannot
  // complete and free Pending between the send and this insertion.
  if (Waiter != nullptr) InsertTailList(&Pending->Waiters, &Waiter->Link);
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI ArpCancel(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                            IN EFI_EVENT ResolvedEvent OPTIONAL) {
  ARP_INSTANCE *Instance = InstanceFrom(This);
  // Both name one request, or neither: all of this child's.
  if (Instance == nullptr || (TargetSwAddress == nullptr) != (ResolvedEvent == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Tpl(LinkBootServices(&Instance->Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  // With both arguments null this cancels all of the child's waiters. A request made without an
  // event has no waiter, so it is not counted.
  const UINTN Cancelled = ArpCancelWaiters(Instance->Service, Instance, static_cast<const UINT8 *>(TargetSwAddress),
                                           ResolvedEvent);
  return Cancelled != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

VOID ArpInitInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance) {
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // The initializer is positional, so the functions must stay in the member order of
  // EFI_ARP_PROTOCOL. Configured is not set here: a new child counts as unconfigured because its
  // record is expected to come zeroed from LinkAllocateRecord.
  Instance->Protocol = EFI_ARP_PROTOCOL{ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel};
  InitializeListHead(&Instance->Link);
}

VOID ArpUnconfigureInstance(ARP_INSTANCE *Instance) {
  if (!Instance->Configured) return;
  ARP_SERVICE *Service = Instance->Service;
  // Cleared first so that the scan below counts only the other children. The early return above
  // lets ArpDestroyChild call this for a child that Configure(NULL) has already reset.
  Instance->Configured = FALSE;
  ArpCancelWaiters(Service, Instance, nullptr, nullptr);

  // Requests nobody can send any more go too.
  bool AnyStation = false;
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    if (CONTAINER_OF(Link, ARP_INSTANCE, Link)->Configured) AnyStation = true;
  }
  // Requests without waiters survive the cancellation above. While another child is configured
  // they go on; once the last one is gone they are failed here.
  if (!AnyStation) {
    for (LIST_ENTRY *Link : ListLinks(&Service->Pending)) {
      ArpCompletePending(Service, CONTAINER_OF(Link, ARP_PENDING, Link), nullptr);
    }
  }
}

ARP_INSTANCE *ArpFindStation(ARP_SERVICE *Service, const UINT8 *Ip) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    ARP_INSTANCE *Instance = CONTAINER_OF(Link, ARP_INSTANCE, Link);
    // Unconfiguring leaves the address bytes in the record, so Configured has to be tested as
    // well. If two children share an address, the one created first is returned, as children are
    // added at the tail.
    if (Instance->Configured && IpEqual(Instance->StationAddress, Ip)) return Instance;
  }
  return nullptr;
}
