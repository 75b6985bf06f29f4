// The MNP service: its life cycle, the service binding that creates and
// destroys children, the buffer pools, the tick, and the filter the wire is
// given.
#include "link/LinkChild.h"
#include "MnpInternal.h"
#include "runtime/ScopeGuard.h"

namespace {

// This steps back from the binding embedded in the record to the record itself, so it works only
// for a This pointer that MnpServiceCreate installed. The signature, cleared when the service is
// destroyed, catches a pointer that is not one.
MNP_SERVICE *ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  MNP_SERVICE *Service = CONTAINER_OF(This, MNP_SERVICE, ServiceBinding);
  RUNTIME_INVARIANT(SignatureIs(Service, MNP_SERVICE_SIGNATURE));
  return Service;
}

// The child whose protocol is Mnp, found by walking our own list: a
// protocol pointer from the database may belong to another service.
MNP_INSTANCE *FindInstance(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    MNP_INSTANCE *Instance = CONTAINER_OF(Link, MNP_INSTANCE, Link);
    if (&Instance->Protocol == Mnp) return Instance;
  }
  return nullptr;
}

// Gives back a child that is initialised but not yet on the Instances list, or null when memory
// runs out. Both callers link and count it themselves once nothing more can fail.
MNP_INSTANCE *NewInstance(MNP_SERVICE *Service) {
  MNP_INSTANCE *Instance = LinkAllocateRecord<MNP_INSTANCE>(&Service->Env);
  if (Instance != nullptr) MnpInitInstance(Service, Instance);
  return Instance;
}

// Resets and frees a child that is already off the protocol database.
VOID FreeInstance(MNP_SERVICE *Service, MNP_INSTANCE *Instance) {
  // The reset comes while the child is still linked and its memory is whole. The signature is
  // wiped before the free so that a stale pointer fails the signature check.
  MnpResetInstance(Instance);
  RemoveEntryList(&Instance->Link);
  Instance->Signature = 0;
  LinkFree(&Service->Env, Instance);
}

// Publishes first and links second: until LinkPublishChild succeeds the child is on no list and in
// no count, so a plain free undoes everything.
EFI_STATUS EFIAPI MnpCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  MNP_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);

  MNP_INSTANCE *Instance = NewInstance(Service);
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeOnFailure([&] { LinkFree(&Service->Env, Instance); });

  // Works on a copy, so the caller's handle keeps its value when publishing fails.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      LinkPublishChild(&Service->Env, Service->ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                       &gEfiManagedNetworkProtocolGuid, &Instance->Protocol, &Handle);
  if (EFI_ERROR(Status)) return Status;

  Instance->Handle = Handle;
  InsertTailList(&Service->Instances, &Instance->Link);
  Service->ChildCount++;
  FreeOnFailure.Dismiss();
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

// Finds the child through the protocol on its handle, then checks it against this service's own
// list. A handle without the protocol gives EFI_UNSUPPORTED; one whose protocol belongs to another
// service gives EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI MnpDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  MNP_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;

  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;

  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  MNP_INSTANCE *Instance = FindInstance(Service, static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface));
  if (Instance == nullptr || Instance->Handle != ChildHandle) return EFI_INVALID_PARAMETER;
  // A token's notify may destroy the child while its destruction signals it.
  if (Instance->InDestroy) return EFI_SUCCESS;
  // Set before the withdrawal, which can run other drivers' code: from here Accepts refuses new
  // frames for this child and a nested destroy returns early.
  Instance->InDestroy = TRUE;

  Status = LinkWithdrawChild(&Service->Env, Service->ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                             &gEfiManagedNetworkProtocolGuid, &Instance->Protocol, ChildHandle);
  if (EFI_ERROR(Status)) {
    // Someone still uses it: the child stays as it was.
    Instance->InDestroy = FALSE;
    return Status;
  }
  // ChildCount covers published children only, and it drops just once the withdrawal has
  // succeeded, so MnpServiceDestroy keeps refusing while a child is still installed.
  Service->ChildCount--;
  FreeInstance(Service, Instance);
  return EFI_SUCCESS;
}

// Runs for a buffer the wire has finished with, whether it was sent or failed. Token is null when
// nobody is waiting any more; the buffer is then just returned to the pool.
VOID CompleteTransmit(MNP_SERVICE *Service, MNP_TX_BUFFER *Buffer, EFI_STATUS Status) {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Buffer->Token;
  // The token is read out first because the release clears Buffer->Token. Releasing before the
  // signal also means a notify that transmits at once can reuse this buffer.
  MnpReleaseTxBuffer(Service, Buffer);
  if (Token != nullptr) {
    Token->Status = Status;
    Service->Env.BootServices->SignalEvent(Token->Event);
  }
}

// The wire hands back as Cookie the MNP_TX_BUFFER it was given. The completion goes through
// MnpWireUpcall, like a received frame.
VOID EFIAPI MnpOnTransmitDone(IN VOID *Context, IN VOID *Cookie, IN EFI_STATUS Status) {
  auto *Service = static_cast<MNP_SERVICE *>(Context);
  auto *Buffer = static_cast<MNP_TX_BUFFER *>(Cookie);
  MnpWireUpcall(Service, [&] { CompleteTransmit(Service, Buffer, Status); });
}

// Runs on each timer period while at least one child is configured, see MnpUpdateTick. TickCount
// is the clock that queued frames are aged against, so it moves on first.
VOID EFIAPI MnpTickNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Service = static_cast<MNP_SERVICE *>(Context);
  Service->TickCount++;
  // Ageing comes before trimming: the deliveries it releases land on the free list, where the trim
  // can already count them as spares.
  MnpAgeRxQueues(Service);
  MnpTrimSpareDeliveries(Service);
  bool Poll = false;
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    MNP_INSTANCE *Instance = CONTAINER_OF(Link, MNP_INSTANCE, Link);
    if (Instance->Configured && !Instance->Config.DisableBackgroundPolling) Poll = true;
  }
  // Polling waits until the walk is over, since it can deliver frames and signal tokens, and a
  // notify may then destroy children on the list being walked. One poll serves all children.
  if (Poll) MnpWirePoll(Service);
  // A tick notify runs only when nobody holds TPL_CALLBACK: the outermost work.
  LinkDispatchDeferred(&Service->Env);
}

// Frees the records of a pool whose entries own nothing but their memory. Record must have a
// member named Link. Deliveries do not fit, as each also owns an event.
template <typename Record>
VOID FreeList(MNP_SERVICE *Service, LIST_ENTRY *Head) {
  for (LIST_ENTRY *Link : ListLinks(Head)) {
    RemoveEntryList(Link);
    LinkFree(&Service->Env, CONTAINER_OF(Link, Record, Link));
  }
}

}  // namespace

// Builds the service step by step, with a guard after each step that undoes it on an early return.
// Guards run in reverse order: the binding is withdrawn, then the tick event closed, then the
// record freed that both point into. VlanId 0 means untagged traffic.
EFI_STATUS MnpServiceCreate(IN const LINK_ENV *Env, IN LINK_WIRE *Wire, IN UINT16 VlanId, IN EFI_HANDLE ServiceHandle,
                            OUT MNP_SERVICE **Result) {
  if (Env == nullptr || Env->BootServices == nullptr || Env->Allocator.Allocate == nullptr ||
      Env->Allocator.Free == nullptr || Wire == nullptr || Wire->Mode == nullptr || ServiceHandle == nullptr ||
      Result == nullptr || VlanId > VLAN_ID_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  if (Wire->Mode->HwAddressSize != ETHER_ADDR_LEN || Wire->Mode->IfType != NET_IFTYPE_ETHERNET) return EFI_UNSUPPORTED;
  // On a VLAN the 4-byte tag comes out of MaxPacketSize, so a link with a size of 4 or less would
  // leave no room for data.
  if (VlanId != 0 && Wire->Mode->MaxPacketSize <= VLAN_TAG_LEN) return EFI_UNSUPPORTED;

  MNP_SERVICE *Service = LinkAllocateRecord<MNP_SERVICE>(Env);
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeOnFailure([&] { LinkFree(Env, Service); });

  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->Env = *Env;
  Service->Wire = Wire;
  // The wire is given the address of this member, so the service record must stay in place until
  // Detach.
  Service->Client = LINK_WIRE_CLIENT{Service, MnpOnReceived, MnpOnTransmitDone};
  Service->VlanId = VlanId;
  Service->ServiceHandle = ServiceHandle;
  Service->ServiceBinding = EFI_SERVICE_BINDING_PROTOCOL{MnpCreateChild, MnpDestroyChild};
  LIST_ENTRY *const Lists[] = {&Service->Instances,    &Service->TxFree,    &Service->TxInFlight,
                               &Service->FrameFree,    &Service->DeliveryFree, &Service->Delivered,
                               &Service->TokenEntryFree, &Service->Groups};
  for (LIST_ENTRY *Head : Lists) InitializeListHead(Head);

  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  // The timer event is only created here; MnpUpdateTick starts it when a first child is
  // configured.
  EFI_STATUS Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpTickNotify, Service,
                                      &Service->Tick);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseTick([&] { Bs->CloseEvent(Service->Tick); });

  EFI_HANDLE Handle = ServiceHandle;
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard Uninstall([&] {
    Bs->UninstallProtocolInterface(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->ServiceBinding);
  });

  // Attached last, when lists, event and binding are ready, because the wire may call back from
  // now on. No later step can fail, so no guard has to detach it.
  Status = Wire->Attach(Wire, &Service->Client);
  if (EFI_ERROR(Status)) return Status;

  Uninstall.Dismiss();
  CloseTick.Dismiss();
  FreeOnFailure.Dismiss();
  *Result = Service;
  return EFI_SUCCESS;
}

// Refuses with EFI_ACCESS_DENIED while any child, published or internal, is left. The uninstall is
// the last step that can fail, and nothing has been torn down before it, so on an error the
// service goes on working.
EFI_STATUS MnpServiceDestroy(IN MNP_SERVICE *Service) {
  if (Service == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (Service->ChildCount != 0 || Service->InternalCount != 0) return EFI_ACCESS_DENIED;

  EFI_STATUS Status = Bs->UninstallProtocolInterface(
      Service->ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;

  Bs->SetTimer(Service->Tick, TimerCancel, 0);
  Bs->CloseEvent(Service->Tick);
  // Gives back every frame the wire still holds (their tokens are gone with
  // the children), so that all buffers are on the free lists below.
  Service->Wire->Detach(Service->Wire);

  // Frames handed to receivers that never recycled them.
  for (LIST_ENTRY *Link : ListLinks(&Service->Delivered)) {
    // A delivered entry has no Instance, and its state keeps the release from touching a queue
    // count. The release moves the delivery and its frame to their free lists, so this loop must
    // come before those lists are emptied.
    MnpReleaseDelivery(Service, CONTAINER_OF(Link, MNP_DELIVERY, Link));
  }
  for (LIST_ENTRY *Link : ListLinks(&Service->DeliveryFree)) {
    MNP_DELIVERY *Delivery = CONTAINER_OF(Link, MNP_DELIVERY, Link);
    RemoveEntryList(Link);
    // The event's context is the delivery, so it is closed before the memory goes.
    Bs->CloseEvent(Delivery->RecycleEvent);
    Delivery->Signature = 0;
    LinkFree(&Service->Env, Delivery);
  }
  RUNTIME_INVARIANT(IsListEmpty(&Service->TxInFlight));
  FreeList<MNP_TX_BUFFER>(Service, &Service->TxFree);
  FreeList<MNP_RX_FRAME>(Service, &Service->FrameFree);
  FreeList<MNP_TOKEN_ENTRY>(Service, &Service->TokenEntryFree);
  RUNTIME_INVARIANT(IsListEmpty(&Service->Groups));

  Service->Signature = 0;
  Tpl.Restore();
  LinkFree(&Service->Env, Service);
  return EFI_SUCCESS;
}

UINTN MnpServiceChildCount(IN const MNP_SERVICE *Service) { return Service->ChildCount; }

// Copies the running counters, then counts the free list on the spot, as the number of spare
// deliveries is not kept in Stats.
VOID MnpServiceGetStatistics(IN const MNP_SERVICE *Service, OUT MNP_STATISTICS *Statistics) {
  *Statistics = Service->Stats;
  Statistics->SpareDeliveries = 0;
  for (const LIST_ENTRY *Link = Service->DeliveryFree.ForwardLink; Link != &Service->DeliveryFree;
       Link = Link->ForwardLink)
    Statistics->SpareDeliveries++;
}

VOID MnpServiceGetStationAddress(IN const MNP_SERVICE *Service, OUT UINT8 Mac[6]) {
  CopyMem(Mac, Service->Wire->Mode->CurrentAddress.Addr, ETHER_ADDR_LEN);
}

// Makes a child that is linked and receives like the others but is not put in the protocol
// database. Its Handle stays null, and it is counted in InternalCount rather than ChildCount.
EFI_STATUS MnpServiceCreateInternalChild(IN MNP_SERVICE *Service, OUT EFI_MANAGED_NETWORK_PROTOCOL **Mnp) {
  if (Service == nullptr || Mnp == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  MNP_INSTANCE *Instance = NewInstance(Service);
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertTailList(&Service->Instances, &Instance->Link);
  Service->InternalCount++;
  *Mnp = &Instance->Protocol;
  return EFI_SUCCESS;
}

VOID MnpServiceDestroyInternalChild(IN MNP_SERVICE *Service, IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  MNP_INSTANCE *Instance = FindInstance(Service, Mnp);
  // A child with a handle was published and has to go through MnpDestroyChild, which withdraws its
  // protocol first.
  if (Instance == nullptr || Instance->Handle != nullptr) return;
  Service->InternalCount--;
  FreeInstance(Service, Instance);
}

// ---- Pools -------------------------------------------------------------------

MNP_TX_BUFFER *MnpAcquireTxBufferSlow(MNP_SERVICE *Service, UINTN Length) {
  // Takes the first pooled buffer that is large enough and frees the smaller ones it meets.
  // TransmitsInFlight rises here, at the acquire, and falls in MnpReleaseTxBuffer. The caller gets
  // null when memory runs out.
  while (!IsListEmpty(&Service->TxFree)) {
    MNP_TX_BUFFER *Buffer = CONTAINER_OF(Service->TxFree.ForwardLink, MNP_TX_BUFFER, Link);
    RemoveEntryList(&Buffer->Link);
    if (Buffer->Capacity >= Length) {
      Service->Stats.TransmitsInFlight++;
      return Buffer;
    }
    // Made before MaxPacketSize grew: too small from now on.
    LinkFree(&Service->Env, Buffer);
  }
  // Room for the largest frame the wire takes now, so that the buffer serves
  // any later frame too.
  UINT64 Capacity = ETHER_HEADER_LEN + VLAN_TAG_LEN + (UINT64)Service->Wire->Mode->MaxPacketSize;
  // With MaxPacketSize 1500 the capacity is 14 + 4 + 1500 = 1518 bytes; a longer request raises it
  // to its own length.
  if (Capacity < Length) Capacity = Length;
  auto *Buffer = static_cast<MNP_TX_BUFFER *>(
      LinkAllocate(&Service->Env, sizeof(MNP_TX_BUFFER) + Capacity + MNP_TX_ALIGN - 1));
  if (Buffer == nullptr) return nullptr;
  InitializeListHead(&Buffer->Link);
  Buffer->Capacity = (UINT32)Capacity;
  Buffer->Data = MnpTxStorage(Buffer);
  Service->Stats.TransmitsInFlight++;
  return Buffer;
}

// Takes the buffer off the list it is on and drops its ties to the token and child, so that its
// next user does not inherit them. It goes to the head of the free list and is the first to be
// reused.
VOID MnpReleaseTxBuffer(MNP_SERVICE *Service, MNP_TX_BUFFER *Buffer) {
  RemoveEntryList(&Buffer->Link);
  Service->Stats.TransmitsInFlight--;
  Buffer->Token = nullptr;
  Buffer->Instance = nullptr;
  Buffer->CancelSignal = nullptr;
  InsertHeadList(&Service->TxFree, &Buffer->Link);
}

MNP_TOKEN_ENTRY *MnpNewTokenEntry(MNP_SERVICE *Service) {
  MNP_TOKEN_ENTRY *Entry = LinkAllocateRecord<MNP_TOKEN_ENTRY>(&Service->Env);
  if (Entry != nullptr) InitializeListHead(&Entry->Link);
  return Entry;
}

// ---- Mode, filter and tick -------------------------------------------------------

VOID MnpFillMode(const MNP_SERVICE *Service, EFI_SIMPLE_NETWORK_MODE *Mode) {
  // MaxPacketSize stays the link's: on a VLAN the layer above takes the
  // 4-byte tag off itself, as it does on real firmware.
  *Mode = *Service->Wire->Mode;
  Mode->MediaHeaderSize = ETHER_HEADER_LEN;
  // Some devices report zeros here; Ethernet's broadcast address is fixed.
  ZeroMem(&Mode->BroadcastAddress, sizeof(Mode->BroadcastAddress));
  CopyMem(Mode->BroadcastAddress.Addr, ETHER_BROADCAST, ETHER_ADDR_LEN);
  // Filter fields come from the service's own record of what it last asked for, not from the
  // device's mode. FilterCount is 0 when the groups did not fit, so the list is then empty
  // although multicast is received.
  Mode->ReceiveFilterSetting = Service->FilterSetting;
  Mode->MCastFilterCount = (UINT32)Service->FilterCount;
  ZeroMem(Mode->MCastFilter, sizeof(Mode->MCastFilter));
  CopyMem(Mode->MCastFilter, Service->Filter, Service->FilterCount * sizeof(EFI_MAC_ADDRESS));
}

// Merges the wishes of all configured children into one device filter: the result is the union, so
// a child may be offered frames it did not ask for and Accepts turns them away. With no child
// configured and no groups the setting is 0.
VOID MnpUpdateFilter(MNP_SERVICE *Service) {
  UINT32 Setting = 0;
  bool Promiscuous = false;
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    MNP_INSTANCE *Instance = CONTAINER_OF(Link, MNP_INSTANCE, Link);
    if (!Instance->Configured) continue;
    if (Instance->Config.EnableUnicastReceive) Setting |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    if (Instance->Config.EnableBroadcastReceive) Setting |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    if (Instance->Config.EnablePromiscuousReceive) Promiscuous = true;
  }
  if (Promiscuous) Setting |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;

  EFI_MAC_ADDRESS Groups[MAX_MCAST_FILTER_CNT];
  // Only 6 bytes of each larger EFI_MAC_ADDRESS are filled below. Without the zeroing, the compare
  // would see leftover stack bytes and could program the device again for an unchanged filter.
  ZeroMem(Groups, sizeof(Groups));
  UINTN Count = 0;
  // With a limit of 16, a 17th group switches to this mode: Count stays 0 and the wire gets a null
  // list. Back at 16 groups, the exact list is used again.
  if (Service->GroupCount > MAX_MCAST_FILTER_CNT) {
    // More groups than a device can hold: take every multicast frame and
    // let the children's own lists decide.
    Setting |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  } else if (Service->GroupCount != 0) {
    Setting |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
    for (LIST_ENTRY *Link : ListLinks(&Service->Groups)) {
      CopyMem(Groups[Count++].Addr, CONTAINER_OF(Link, MNP_GROUP, Link)->Address, ETHER_ADDR_LEN);
    }
  }

  // Skips the device call when nothing changed. Count is compared first, so the memory compare
  // covers the same number of entries on both sides.
  if (Setting == Service->FilterSetting && Count == Service->FilterCount &&
      CompareMem(Groups, Service->Filter, Count * sizeof(EFI_MAC_ADDRESS)) == 0) {
    return;
  }
  Service->FilterSetting = Setting;
  Service->FilterCount = Count;
  CopyMem(Service->Filter, Groups, sizeof(Groups));
  // Advisory: every frame is filtered again on the way up, so a device that
  // cannot filter loses nothing.
  Service->Wire->SetReceiveFilters(Service->Wire, Setting, Count, Count != 0 ? Service->Filter : nullptr);
}

// Keeps the timer running exactly while some child is configured. Going from one configured child
// to two changes nothing, so the period under way is not restarted.
VOID MnpUpdateTick(MNP_SERVICE *Service) {
  const bool Want = Service->ConfiguredCount != 0;
  if (Want == (Service->TickRunning != FALSE)) return;
  EFI_STATUS Status = Service->Env.BootServices->SetTimer(Service->Tick, Want ? TimerPeriodic : TimerCancel,
                                                          Want ? MNP_TICK_100NS : 0);
  // Recorded only on success: after a failed SetTimer the flag still shows the old state, and the
  // next call tries again.
  if (!EFI_ERROR(Status)) Service->TickRunning = Want ? TRUE : FALSE;
}
