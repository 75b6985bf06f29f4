// The ARP service: its life cycle, the service binding, and its side of the
// wire through its own MNP child (one receive always posted, transmit slots
// reused, the tick).
#include "ArpInternal.h"
#include "link/LinkChild.h"
#include "runtime/ScopeGuard.h"

namespace {

// Works like InstanceFrom, but starts from the service binding embedded in the service record.
ARP_SERVICE *ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  ARP_SERVICE *Service = CONTAINER_OF(This, ARP_SERVICE, ServiceBinding);
  RUNTIME_INVARIANT(SignatureIs(Service, ARP_SERVICE_SIGNATURE));
  return Service;
}

// Compares pointers only and reads nothing through Arp, so an interface that belongs to another
// ARP service is simply not found.
ARP_INSTANCE *FindInstance(ARP_SERVICE *Service, EFI_ARP_PROTOCOL *Arp) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    ARP_INSTANCE *Instance = CONTAINER_OF(Link, ARP_INSTANCE, Link);
    if (&Instance->Protocol == Arp) return Instance;
  }
  return nullptr;
}

EFI_STATUS EFIAPI ArpCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  ARP_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);

  ARP_INSTANCE *Instance = LinkAllocateRecord<ARP_INSTANCE>(&Service->Env);
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  // Frees the record on each return until it is dismissed. It is declared after Tpl and so is
  // destroyed first, which means the free happens with the TPL still raised.
  ScopeGuard FreeOnFailure([&] { LinkFree(&Service->Env, Instance); });
  // The record must be complete before it is published, because the protocol can be called through
  // the handle from then on.
  ArpInitInstance(Service, Instance);

  // Works on a copy, so the caller's handle stays unchanged if publishing fails.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = LinkPublishChild(&Service->Env, Service->ServiceHandle, &gEfiArpServiceBindingProtocolGuid,
                                       &gEfiArpProtocolGuid, &Instance->Protocol, &Handle);
  if (EFI_ERROR(Status)) return Status;

  Instance->Handle = Handle;
  InsertTailList(&Service->Instances, &Instance->Link);
  Service->ChildCount++;
  FreeOnFailure.Dismiss();
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  ARP_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;

  VOID *Interface = nullptr;
  // A handle without an ARP protocol is unsupported; one whose protocol belongs to a different
  // service is an invalid parameter below.
  if (EFI_ERROR(Bs->HandleProtocol(ChildHandle, &gEfiArpProtocolGuid, &Interface))) return EFI_UNSUPPORTED;

  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  ARP_INSTANCE *Instance = FindInstance(Service, static_cast<EFI_ARP_PROTOCOL *>(Interface));
  if (Instance == nullptr || Instance->Handle != ChildHandle) return EFI_INVALID_PARAMETER;
  // Withdrawing the protocol can make its consumers shut down and call back in here for the same
  // child. The nested call reports success and leaves the work to the outer one.
  if (Instance->InDestroy) return EFI_SUCCESS;
  Instance->InDestroy = TRUE;

  // Withdrawing comes first because it can fail. The child is then still configured, listed and
  // counted, and clearing InDestroy lets a later call try again.
  EFI_STATUS Status = LinkWithdrawChild(&Service->Env, Service->ServiceHandle, &gEfiArpServiceBindingProtocolGuid,
                                        &gEfiArpProtocolGuid, &Instance->Protocol, ChildHandle);
  if (EFI_ERROR(Status)) {
    Instance->InDestroy = FALSE;
    return Status;
  }
  // Waiters hold a pointer to this record, so they have to be cancelled before it is freed.
  ArpUnconfigureInstance(Instance);
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  Instance->Signature = 0;
  LinkFree(&Service->Env, Instance);
  return EFI_SUCCESS;
}

// Posts the one receive. The status is preset so that a notify left over
// from an earlier completion of the same token can tell it is stale.
VOID PostReceive(ARP_SERVICE *Service) {
  Service->RxToken.Event = Service->RxEvent;
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
}

// A receive posted again from here may complete at once, signalling the
// event whose notify is running; U-Boot drops that signal, so such a
// completion is handled in the loop (a bounded number per notify; the rest
// wait in MNP's queue for the next signal).
VOID EFIAPI ArpRxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = &Service->RxToken;
  for (UINTN Round = 0; Round < ARP_RX_BURST; Round++) {
    // After PostReceive below, this test also ends the loop: a status still at EFI_NOT_READY means
    // no further packet was waiting.
    if (Token->Status == EFI_NOT_READY) return;  // stale, or posted and pending
    if (EFI_ERROR(Token->Status) || Token->Packet.RxData == nullptr) return;  // aborted: the child was reset

    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->Packet.RxData;
    Service->Stats.PacketsReceived++;
    ArpProcessPacket(Service, static_cast<const UINT8 *>(RxData->PacketData), RxData->DataLength);
    // The packet belongs to MNP again once this event is signalled, so it must be fully processed
    // first. RxData is held in a local because PostReceive clears the token's pointer.
    Service->Env.BootServices->SignalEvent(RxData->RecycleEvent);
    PostReceive(Service);
  }
}

VOID EFIAPI ArpTxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Slot = static_cast<ARP_TX_SLOT *>(Context);
  // A finished slot moves from TxBusy to the head of TxFree, whether or not the transmit
  // succeeded; the token's status is not read.
  RemoveEntryList(&Slot->Link);
  InsertHeadList(&Slot->Service->TxFree, &Slot->Link);
}

VOID EFIAPI ArpTickNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  // Ageing comes before the tick update because it may end the last pending request or expire the
  // last dynamic entry, and the timer can then stop.
  ArpAge(Service, ARP_TICK_100NS);
  ArpUpdateTick(Service);
  // Failed resolutions signalled above queued their consumers' work.
  LinkDispatchDeferred(&Service->Env);
}

// The slot returned is on neither list. The caller must put it on TxBusy or TxFree, or it is lost
// both to reuse and to FreeSlots.
ARP_TX_SLOT *AcquireSlot(ARP_SERVICE *Service) {
  if (!IsListEmpty(&Service->TxFree)) {
    LIST_ENTRY *Link = Service->TxFree.ForwardLink;
    RemoveEntryList(Link);
    return CONTAINER_OF(Link, ARP_TX_SLOT, Link);
  }
  // The count covers free and busy slots together. It does not fall while the service runs, since
  // finished slots are kept for reuse, so at most 16 slots are ever allocated.
  if (Service->TxSlotCount >= ARP_MAX_TX_SLOTS) return nullptr;
  ARP_TX_SLOT *Slot = LinkAllocateRecord<ARP_TX_SLOT>(&Service->Env);
  if (Slot == nullptr) return nullptr;
  if (EFI_ERROR(Service->Env.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTxNotify, Slot,
                                                       &Slot->Event))) {
    LinkFree(&Service->Env, Slot);
    return nullptr;
  }
  Slot->Service = Service;
  InitializeListHead(&Slot->Link);
  Service->TxSlotCount++;
  return Slot;
}

VOID FreeSlots(ARP_SERVICE *Service, LIST_ENTRY *Head) {
  for (LIST_ENTRY *Link : ListLinks(Head)) {
    ARP_TX_SLOT *Slot = CONTAINER_OF(Link, ARP_TX_SLOT, Link);
    RemoveEntryList(Link);
    // The event's notify has the slot as its context, so the event is closed before the slot is
    // freed.
    Service->Env.BootServices->CloseEvent(Slot->Event);
    LinkFree(&Service->Env, Slot);
  }
}

}  // namespace

EFI_STATUS ArpServiceCreate(IN const LINK_ENV *Env, IN MNP_SERVICE *MnpService, IN EFI_HANDLE ServiceHandle,
                            OUT ARP_SERVICE **Result) {
  if (Env == nullptr || Env->BootServices == nullptr || Env->Allocator.Allocate == nullptr ||
      Env->Allocator.Free == nullptr || MnpService == nullptr || ServiceHandle == nullptr || Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  ARP_SERVICE *Service = LinkAllocateRecord<ARP_SERVICE>(Env);
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  // Each guard below undoes one step. They run in reverse order on an early return, so the MNP
  // child is reset before it is destroyed and the record is freed last.
  ScopeGuard FreeOnFailure([&] { LinkFree(Env, Service); });

  Service->Signature = ARP_SERVICE_SIGNATURE;
  // The environment is copied into the record, so later calls do not depend on the caller's
  // structure.
  Service->Env = *Env;
  Service->MnpService = MnpService;
  Service->ServiceHandle = ServiceHandle;
  Service->ServiceBinding = EFI_SERVICE_BINDING_PROTOCOL{ArpCreateChild, ArpDestroyChild};
  LIST_ENTRY *const Lists[] = {&Service->Instances, &Service->Cache, &Service->Pending, &Service->TxFree,
                               &Service->TxBusy};
  // An empty list is a head that points to itself, so the heads must be set up before any walk or
  // insertion.
  for (LIST_ENTRY *Head : Lists) InitializeListHead(Head);

  EFI_STATUS Status = MnpServiceCreateInternalChild(MnpService, &Service->Mnp);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard DestroyMnpChild([&] { MnpServiceDestroyInternalChild(MnpService, Service->Mnp); });

  // ARP frames to us or broadcast; the wire is polled in the background.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Config.ProtocolTypeFilter = ETHER_TYPE_ARP;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard ResetMnpChild([&] { Service->Mnp->Configure(Service->Mnp, nullptr); });

  Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpRxNotify, Service, &Service->RxEvent);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseRxEvent([&] { Bs->CloseEvent(Service->RxEvent); });

  // The timer is created but not armed. ArpUpdateTick starts it when the first request or expiring
  // entry appears.
  Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTickNotify, Service, &Service->Tick);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseTick([&] { Bs->CloseEvent(Service->Tick); });

  EFI_HANDLE Handle = ServiceHandle;
  // This is the last step that can fail, which is why there is no guard to uninstall the binding.
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;

  {
    // Holding TPL_CALLBACK keeps ArpRxNotify from running until PostReceive has returned, even if
    // a packet completes the token at once.
    TplGuard Tpl(LinkBootServices(Env), TPL_CALLBACK);
    PostReceive(Service);
  }
  CloseTick.Dismiss();
  CloseRxEvent.Dismiss();
  ResetMnpChild.Dismiss();
  DestroyMnpChild.Dismiss();
  FreeOnFailure.Dismiss();
  *Result = Service;
  return EFI_SUCCESS;
}

EFI_STATUS ArpServiceDestroy(IN ARP_SERVICE *Service) {
  if (Service == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  // Checked with the TPL already raised, so ArpCreateChild cannot add a child from a notify
  // between this test and the uninstall.
  if (Service->ChildCount != 0) return EFI_ACCESS_DENIED;
  // The uninstall is the only later step that can refuse. It comes before anything is torn down,
  // so a failure leaves the service working.
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Service->ServiceHandle, &gEfiArpServiceBindingProtocolGuid,
                                                     &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;

  Bs->SetTimer(Service->Tick, TimerCancel, 0);
  Bs->CloseEvent(Service->Tick);
  // The reset completes the receive and the transmit tokens; closing their
  // events below drops those signals before any notify could run.
  Service->Mnp->Configure(Service->Mnp, nullptr);
  Bs->CloseEvent(Service->RxEvent);
  // Busy slots can be freed only after the reset above, because until then MNP may still use their
  // tokens and packet buffers.
  FreeSlots(Service, &Service->TxBusy);
  FreeSlots(Service, &Service->TxFree);
  MnpServiceDestroyInternalChild(Service->MnpService, Service->Mnp);
  ArpFreeAll(Service);

  Service->Signature = 0;
  // Restored by hand because the guard was built from the service's own Env; left to its
  // destructor, it would act after the record is freed.
  Tpl.Restore();
  LinkFree(&Service->Env, Service);
  return EFI_SUCCESS;
}

UINTN ArpServiceChildCount(IN const ARP_SERVICE *Service) { return Service->ChildCount; }

VOID ArpServiceGetStatistics(IN const ARP_SERVICE *Service, OUT ARP_STATISTICS *Statistics) {
  *Statistics = Service->Stats;
  // These two figures come from the live counters and must be set after the structure copy, which
  // would otherwise overwrite them.
  Statistics->CacheEntries = Service->CacheCount;
  Statistics->PendingRequests = Service->PendingCount;
}

// A true result means that MNP accepted the packet, not that it has gone out. Everything the
// transmit needs lives in the slot, because MNP may still read it after this function returns.
bool ArpSendPacket(ARP_SERVICE *Service, UINT16 Opcode, const UINT8 *EtherDestination, const UINT8 *TargetMac,
                   const UINT8 *SenderIp, const UINT8 *TargetIp) {
  ARP_TX_SLOT *Slot = AcquireSlot(Service);
  if (Slot == nullptr) return false;

  UINT8 *P = Slot->Packet;
  WriteBe16(P + ARP_OFFSET_HW_TYPE, ARP_HW_TYPE_ETHERNET);
  WriteBe16(P + ARP_OFFSET_PROTOCOL_TYPE, ETHER_TYPE_IPV4);
  P[ARP_OFFSET_HW_LEN] = ETHER_ADDR_LEN;
  P[ARP_OFFSET_PROTOCOL_LEN] = IPV4_ADDR_LEN;
  WriteBe16(P + ARP_OFFSET_OPCODE, Opcode);
  // The sender MAC is read from MNP for each packet, so no copy is kept that could go out of date.
  MnpServiceGetStationAddress(Service->MnpService, P + ARP_OFFSET_SENDER_HW);
  CopyMem(P + ARP_OFFSET_SENDER_IP, SenderIp, IPV4_ADDR_LEN);
  CopyMem(P + ARP_OFFSET_TARGET_HW, TargetMac, ETHER_ADDR_LEN);
  CopyMem(P + ARP_OFFSET_TARGET_IP, TargetIp, IPV4_ADDR_LEN);

  // EFI_MAC_ADDRESS is larger than the 6 bytes of an Ethernet address, so the rest is cleared
  // before the copy; a reused slot would otherwise keep old contents.
  ZeroMem(&Slot->Destination, sizeof(Slot->Destination));
  CopyMem(Slot->Destination.Addr, EtherDestination, ETHER_ADDR_LEN);
  // The fresh structure leaves the header length at zero, so MNP builds the media header itself
  // and the single fragment holds just the 28 bytes of ARP.
  Slot->TxData = EFI_MANAGED_NETWORK_TRANSMIT_DATA{};
  Slot->TxData.DestinationAddress = &Slot->Destination;
  Slot->TxData.ProtocolType = ETHER_TYPE_ARP;
  Slot->TxData.DataLength = ARP_PACKET_LEN;
  Slot->TxData.FragmentCount = 1;
  Slot->TxData.FragmentTable[0] = EFI_MANAGED_NETWORK_FRAGMENT_DATA{ARP_PACKET_LEN, Slot->Packet};
  Slot->Token.Event = Slot->Event;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.TxData = &Slot->TxData;

  // Busy before MNP sees it: the completion may be signalled inside Transmit.
  InsertTailList(&Service->TxBusy, &Slot->Link);
  if (EFI_ERROR(Service->Mnp->Transmit(Service->Mnp, &Slot->Token))) {
    // A transmit that is refused does not signal the token, so ArpTxNotify will not run and the
    // slot has to be returned to TxFree here.
    RemoveEntryList(&Slot->Link);
    InsertHeadList(&Service->TxFree, &Slot->Link);
    return false;
  }
  return true;
}

VOID ArpSendRequest(ARP_SERVICE *Service, const ARP_PENDING *Pending) {
  // The target's MAC is what is being asked for, so its field goes out as zeros while the frame
  // itself is broadcast. The sender address comes from the request, so a retry does not need the
  // child that started it.
  static constexpr UINT8 Unknown[ETHER_ADDR_LEN] = {};
  if (ArpSendPacket(Service, ARP_OP_REQUEST, ETHER_BROADCAST, Unknown, Pending->SenderIp, Pending->TargetIp)) {
    Service->Stats.RequestsSent++;
  }
}

VOID ArpUpdateTick(ARP_SERVICE *Service) {
  // Static entries are not in DynamicCount, so a cache that holds nothing else needs no tick.
  const bool Want = Service->PendingCount != 0 || Service->DynamicCount != 0;
  // Leaves a running timer alone. Setting it again would restart its period, and calls arriving 50
  // ms apart would keep a 100 ms tick from ever firing.
  if (Want == (Service->TickRunning != FALSE)) return;
  EFI_STATUS Status = Service->Env.BootServices->SetTimer(Service->Tick, Want ? TimerPeriodic : TimerCancel,
                                                          Want ? ARP_TICK_100NS : 0);
  // The flag changes only if the timer did, so after a failure the next call sees the mismatch and
  // tries again.
  if (!EFI_ERROR(Status)) Service->TickRunning = Want ? TRUE : FALSE;
}
