// The DHCP4 service: its life cycle, the service binding, and its side of
// the wire through its own MNP child (one receive always posted, two
// transmit slots, the tick that is the service's clock).
#include "Dhcp4Internal.h"
#include "link/LinkChild.h"
#include "runtime/ScopeGuard.h"

namespace {

DHCP4_SERVICE *ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  DHCP4_SERVICE *Service = CONTAINER_OF(This, DHCP4_SERVICE, ServiceBinding);
  // The signature shows that This really is embedded in a DHCP4_SERVICE before the computed
  // pointer is used.
  RUNTIME_INVARIANT(SignatureIs(Service, DHCP4_SERVICE_SIGNATURE));
  return Service;
}

DHCP4_INSTANCE *FindInstance(DHCP4_SERVICE *Service, EFI_DHCP4_PROTOCOL *Dhcp4) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    DHCP4_INSTANCE *Instance = CONTAINER_OF(Link, DHCP4_INSTANCE, Link);
    // Compares addresses only and never reads through Dhcp4, which may belong to another service.
    // Withdrawn records stay on the list while they are held, but no longer count as children.
    if (&Instance->Protocol == Dhcp4 && !Instance->Withdrawn) return Instance;
  }
  return nullptr;
}

EFI_STATUS EFIAPI Dhcp4CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  DHCP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Declared before FreeOnFailure and so destroyed after it: a failed creation frees its record
  // while the TPL is still raised.
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);

  auto *Instance = static_cast<DHCP4_INSTANCE *>(Dhcp4Allocate(Service, sizeof(DHCP4_INSTANCE)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeOnFailure([&] { Dhcp4Free(Service, Instance); });
  Dhcp4InitInstance(Service, Instance);

  // Works on a copy, so the caller's handle variable stays as it was unless every step succeeds.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = LinkPublishChild(&Service->Env, Service->Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                       &gEfiDhcp4ProtocolGuid, &Instance->Protocol, &Handle);
  if (EFI_ERROR(Status)) return Status;
  // The child uses our MNP child: the driver model then stops the children
  // before the MNP child goes.
  if (Service->Env.ImageHandle != nullptr) {
    VOID *Mnp = nullptr;
    Status = Service->Env.BootServices->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp,
                                                     Service->Env.ImageHandle, Handle,
                                                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      // The protocol is already published on the handle here, so it has to be withdrawn before
      // FreeOnFailure frees the memory that it lies in.
      LinkWithdrawChild(&Service->Env, Service->Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                        &gEfiDhcp4ProtocolGuid, &Instance->Protocol, Handle);
      return Status;
    }
  }

  Instance->Handle = Handle;
  InsertTailList(&Service->Instances, &Instance->Link);
  Service->ChildCount++;
  // ChildCount follows the published children and drops as soon as one is withdrawn; RecordCount
  // follows the memory and drops only in Dhcp4ReleaseInstance. Dhcp4ServiceDestroy tests the
  // latter.
  Service->RecordCount++;
  FreeOnFailure.Dismiss();
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  DHCP4_SERVICE *Service = ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Interface = nullptr;
  // The handle is only asked for its protocol here. Whether that protocol belongs to this service
  // is settled by FindInstance under the raised TPL.
  if (EFI_ERROR(Service->Env.BootServices->HandleProtocol(ChildHandle, &gEfiDhcp4ProtocolGuid, &Interface)))
    return EFI_UNSUPPORTED;

  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  DHCP4_INSTANCE *Instance = FindInstance(Service, static_cast<EFI_DHCP4_PROTOCOL *>(Interface));
  if (Instance == nullptr || Instance->Handle != ChildHandle) return EFI_INVALID_PARAMETER;
  // Stopping the process signals completions whose notifies may destroy it again.
  if (Instance->InDestroy) return EFI_SUCCESS;
  // Set before any step that can call out, and taken back if the withdrawal fails so that a later
  // attempt can succeed.
  Instance->InDestroy = TRUE;

  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  if (Service->Env.ImageHandle != nullptr)
    Bs->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Env.ImageHandle, ChildHandle);
  EFI_STATUS Status = LinkWithdrawChild(&Service->Env, Service->Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                        &gEfiDhcp4ProtocolGuid, &Instance->Protocol, ChildHandle);
  if (EFI_ERROR(Status)) {
    // The withdrawal was refused, so the child lives on: the BY_CHILD_CONTROLLER open closed above
    // is restored, or the driver model would lose the link between it and the MNP child.
    if (Service->Env.ImageHandle != nullptr) {
      VOID *Mnp = nullptr;
      Bs->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->Env.ImageHandle,
                       ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    Instance->InDestroy = FALSE;
    return Status;
  }
  // Dhcp4ReleaseInstance frees nothing until this is set, and FindInstance stops finding the
  // record from here on.
  Instance->Withdrawn = TRUE;
  Service->ChildCount--;
  Dhcp4DetachInstance(Instance);
  // May free Instance at once, so it must not be touched afterwards. If a hold remains, the record
  // stays until that is dropped.
  Dhcp4ReleaseInstance(Instance);
  // The TPL goes back to the caller's level before queued DPCs are dispatched, so they do not run
  // under this function's raise.
  Tpl.Restore();
  if (Service->Env.Dpc != nullptr) Service->Env.Dpc->DispatchDpc(Service->Env.Dpc);
  return EFI_SUCCESS;
}

// The status is preset so that a notify left over from an earlier
// completion of the same token can tell it is stale.
VOID PostReceive(DHCP4_SERVICE *Service) {
  // Every field that RxNotify examines is reset before Receive, because the token may complete
  // inside that call and a later write would wipe out the result.
  Service->RxToken.Event = Service->RxEvent;
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
}

// A receive posted again from here may complete at once, signalling the
// event whose notify is running; U-Boot drops that signal (it clears the
// event's signalled state only after the notify returns), so such a
// completion is handled here, in the loop, rather than waited for.
VOID EFIAPI RxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Service = static_cast<DHCP4_SERVICE *>(Context);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = &Service->RxToken;
  for (UINTN Round = 0; Round < DHCP4_RX_BURST; Round++) {
    // PostReceive leaves EFI_NOT_READY in the token, so any other value means that MNP has
    // completed it. This tells the loop whether the receive posted at the end of the previous
    // round is already done.
    if (Token->Status == EFI_NOT_READY) break;  // pending (or a stale signal)
    if (EFI_ERROR(Token->Status) || Token->Packet.RxData == nullptr) break;  // aborted: the child was reset

    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->Packet.RxData;
    Service->Stats.FramesReceived++;
    // Stays all zero when MNP reports no source address or one that is too short, so the client is
    // always given six readable bytes.
    UINT8 SourceMac[DHCP4_ETHER_ADDR_LEN] = {};
    if (RxData->SourceAddress != nullptr && RxData->AddressLength >= DHCP4_ETHER_ADDR_LEN)
      CopyMem(SourceMac, RxData->SourceAddress, DHCP4_ETHER_ADDR_LEN);
    // Handled before the frame goes back: nothing of it is kept but copies.
    Dhcp4ClientReceive(Service, static_cast<const UINT8 *>(RxData->PacketData), RxData->DataLength, SourceMac);
    // Gives the buffer back to MNP; neither RxData nor the packet may be read after this.
    Service->Env.BootServices->SignalEvent(RxData->RecycleEvent);
    if (Service->Mnp == nullptr) break;
    PostReceive(Service);
  }
  if (Service->Env.Dpc != nullptr) Service->Env.Dpc->DispatchDpc(Service->Env.Dpc);
}

// The slot becomes free whatever status the transmit ended with; a lost message is left to
// retransmission.
VOID EFIAPI TxNotify(IN EFI_EVENT Event, IN VOID *Context) { static_cast<DHCP4_TX_SLOT *>(Context)->Busy = FALSE; }

VOID EFIAPI TickNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Service = static_cast<DHCP4_SERVICE *>(Context);
  // The clock advances before the client looks at it, so deadlines are judged against the new
  // time. Dhcp4UpdateTick comes last because the client's work may have set or cleared deadlines.
  // The clock stands still while the timer is off.
  Service->Clock += DHCP4_TICK_100NS;
  Dhcp4ClientTick(Service);
  Dhcp4UpdateTick(Service);
  if (Service->Env.Dpc != nullptr) Service->Env.Dpc->DispatchDpc(Service->Env.Dpc);
}

// Empty entries are skipped and freed ones set to null, so a second call finds nothing to do. Each
// event is closed before its slot is freed, since TxNotify writes to the slot.
VOID FreeSlots(DHCP4_SERVICE *Service) {
  for (DHCP4_TX_SLOT *&Slot : Service->TxSlots) {
    if (Slot == nullptr) continue;
    Service->Env.BootServices->CloseEvent(Slot->Event);
    Dhcp4Free(Service, Slot);
    Slot = nullptr;
  }
}

// The MNP child: IPv4 frames to our MAC or broadcast.
EFI_STATUS OpenMnpChild(DHCP4_SERVICE *Service) {
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  Service->MnpBinding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  Status = Service->MnpBinding->CreateChild(Service->MnpBinding, &Service->MnpChild);
  if (EFI_ERROR(Status)) return Status;
  // The guards run in reverse order on failure: Close ends our open of the protocol first, then
  // Destroy removes the child that carries it.
  ScopeGuard Destroy([&] {
    Service->MnpBinding->DestroyChild(Service->MnpBinding, Service->MnpChild);
    Service->MnpChild = nullptr;
  });
  // BY_DRIVER when the host names an agent, so that the MNP child is ours.
  if (Service->Env.ImageHandle != nullptr) {
    Status = Bs->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Interface,
                              Service->Env.ImageHandle, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  } else {
    Status = Bs->HandleProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Interface);
  }
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard Close([&] {
    if (Service->Env.ImageHandle != nullptr)
      Bs->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Env.ImageHandle,
                        Service->Controller);
  });
  Service->Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);

  // Receiving nothing until an exchange runs (Dhcp4UpdateTick).
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  // Both receive flags stay false from the zeroed structure; UpdateReceive turns them on later
  // with the same filter.
  Config.ProtocolTypeFilter = DHCP4_ETHER_TYPE_IPV4;
  Config.FlushQueuesOnReset = TRUE;
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) return Status;

  EFI_SIMPLE_NETWORK_MODE Mode = {};
  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  // Only six byte hardware addresses fit the frames built here, and the link must carry the
  // smallest permitted message together with its 20 bytes of IPv4 and 8 bytes of UDP header.
  if (EFI_ERROR(Status) || Mode.HwAddressSize != DHCP4_ETHER_ADDR_LEN ||
      Mode.MaxPacketSize < DHCP4_IP_HEADER_LEN + DHCP4_UDP_HEADER_LEN + DHCP4_MIN_MAX_MESSAGE) {
    Service->Mnp->Configure(Service->Mnp, nullptr);
    return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
  }
  CopyMem(Service->Mac, Mode.CurrentAddress.Addr, DHCP4_ETHER_ADDR_LEN);
  // Cannot wrap, since the test above demanded more than both headers. A 1500 byte packet leaves
  // 1500 - 20 - 8 = 1472 bytes, which DHCP4_MAX_MESSAGE may then cap.
  UINTN Max = Mode.MaxPacketSize - DHCP4_IP_HEADER_LEN - DHCP4_UDP_HEADER_LEN;
  Service->MaxMessage = (UINT32)(Max < DHCP4_MAX_MESSAGE ? Max : DHCP4_MAX_MESSAGE);
  Close.Dismiss();
  Destroy.Dismiss();
  return EFI_SUCCESS;
}

VOID CloseMnpChild(DHCP4_SERVICE *Service) {
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  // Resetting the instance ends its outstanding tokens before the child goes. The protocol has to
  // be closed before DestroyChild, in the reverse order of OpenMnpChild.
  if (Service->Mnp != nullptr) Service->Mnp->Configure(Service->Mnp, nullptr);
  if (Service->Env.ImageHandle != nullptr)
    Bs->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Env.ImageHandle,
                      Service->Controller);
  Service->Mnp = nullptr;
  Service->MnpBinding->DestroyChild(Service->MnpBinding, Service->MnpChild);
  Service->MnpChild = nullptr;
}

// splitmix64: xids and back-off jitter need to differ between clients, not
// to be secret.
UINT64 Mix(UINT64 *State) {
  // Only this addition changes the state; the lines below scramble a copy of it.
  UINT64 Z = (*State += 0x9e3779b97f4a7c15ull);
  Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ull;
  Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebull;
  return Z ^ (Z >> 31);
}

}  // namespace

UINT32 Dhcp4Random(DHCP4_SERVICE *Service) {
  UINT64 Count = 0;
  // A failing counter is tolerated: the clock and the stepping in Mix still change the state from
  // call to call.
  if (!EFI_ERROR(Service->Env.BootServices->GetNextMonotonicCount(&Count))) Service->Random ^= Count << 17;
  Service->Random ^= Service->Clock;
  // Returns bits 16 to 47 of the mixed value.
  return (UINT32)(Mix(&Service->Random) >> 16);
}

EFI_STATUS Dhcp4ServiceCreate(IN const LINK_ENV *Env, IN EFI_HANDLE Controller, OUT DHCP4_SERVICE **Result) {
  if (Env == nullptr || Env->BootServices == nullptr || Env->Allocator.Allocate == nullptr ||
      Env->Allocator.Free == nullptr || Controller == nullptr || Result == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  // Fields such as ChildCount, RecordCount, Clock and Receiving are never set below but are used
  // as if they started at zero, so the allocator has to return zeroed memory.
  auto *Service = static_cast<DHCP4_SERVICE *>(Env->Allocator.Allocate(Env->Allocator.Context, sizeof(DHCP4_SERVICE)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeOnFailure([&] { Env->Allocator.Free(Env->Allocator.Context, Service); });

  Service->Signature = DHCP4_SERVICE_SIGNATURE;
  // A copy, so the caller's structure may go once this returns; Dhcp4Driver.cpp passes one from
  // its stack.
  Service->Env = *Env;
  Service->Controller = Controller;
  Service->ServiceBinding = EFI_SERVICE_BINDING_PROTOCOL{Dhcp4CreateChild, Dhcp4DestroyChild};
  Service->State = Dhcp4Stopped;
  InitializeListHead(&Service->Instances);
  Service->Random = reinterpret_cast<UINTN>(Service);

  EFI_STATUS Status = OpenMnpChild(Service);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseMnp([&] { CloseMnpChild(Service); });
  // Needs the address that OpenMnpChild read, and must come before the first draw on the next
  // line. It makes the seed differ between controllers, even where the service lands at the same
  // address.
  for (UINTN Index = 0; Index < DHCP4_ETHER_ADDR_LEN; Index++) Service->Random = Service->Random * 131 + Service->Mac[Index];
  Service->IpId = (UINT16)Dhcp4Random(Service);

  for (DHCP4_TX_SLOT *&Slot : Service->TxSlots) {
    Slot = static_cast<DHCP4_TX_SLOT *>(Dhcp4Allocate(Service, sizeof(DHCP4_TX_SLOT)));
    if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
    Slot->Service = Service;
    if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxNotify, Slot, &Slot->Event))) {
      Dhcp4Free(Service, Slot);
      Slot = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  ScopeGuard FreeTx([&] { FreeSlots(Service); });

  Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxNotify, Service, &Service->RxEvent);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseRx([&] { Bs->CloseEvent(Service->RxEvent); });
  Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TickNotify, Service, &Service->Tick);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseTick([&] { Bs->CloseEvent(Service->Tick); });

  // InstallProtocolInterface takes a pointer to the handle, so it gets a copy. This is the last
  // step that can fail, which is why no guard has to uninstall the binding.
  EFI_HANDLE Handle = Controller;
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;
  {
    // RxNotify runs at TPL_CALLBACK, so at this level it cannot start until PostReceive has
    // returned.
    TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
    PostReceive(Service);
  }
  CloseTick.Dismiss();
  CloseRx.Dismiss();
  FreeTx.Dismiss();
  CloseMnp.Dismiss();
  FreeOnFailure.Dismiss();
  *Result = Service;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4ServiceDestroy(IN DHCP4_SERVICE *Service) {
  if (Service == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_SERVICES *Bs = Service->Env.BootServices;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  // Counts records rather than children: a destroyed child still held by a waiting call points
  // back to this service.
  if (Service->RecordCount != 0) return EFI_ACCESS_DENIED;
  // Comes before any teardown, so if the firmware refuses, the service is still whole and running.
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Service->Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                     &Service->ServiceBinding);
  if (EFI_ERROR(Status)) return Status;

  Dhcp4ClientStop(Service);
  Bs->SetTimer(Service->Tick, TimerCancel, 0);
  Bs->CloseEvent(Service->Tick);
  // The reset completes the receive and transmit tokens; closing their
  // events drops those signals before any notify could run.
  Service->Mnp->Configure(Service->Mnp, nullptr);
  Bs->CloseEvent(Service->RxEvent);
  FreeSlots(Service);
  CloseMnpChild(Service);
  Service->Signature = 0;
  Tpl.Restore();
  Dhcp4Free(Service, Service);
  return EFI_SUCCESS;
}

UINTN Dhcp4ServiceChildCount(IN const DHCP4_SERVICE *Service) { return Service->ChildCount; }
EFI_HANDLE Dhcp4ServiceMnpChild(IN const DHCP4_SERVICE *Service) { return Service->MnpChild; }

VOID Dhcp4ServiceGetStatistics(IN const DHCP4_SERVICE *Service, OUT DHCP4_STATISTICS *Statistics) {
  *Statistics = Service->Stats;
}

VOID Dhcp4ReleaseInstance(DHCP4_INSTANCE *Instance) {
  // Called by whoever might be the last user: Dhcp4DestroyChild after withdrawing, and a holder
  // after dropping its hold. Whichever comes second does the freeing, so callers must treat
  // Instance as gone afterwards.
  if (!Instance->Withdrawn || Instance->Holds != 0) return;
  DHCP4_SERVICE *Service = Instance->Service;
  RemoveEntryList(&Instance->Link);
  Service->RecordCount--;
  Instance->Signature = 0;
  Dhcp4Free(Service, Instance);
}

bool Dhcp4Send(DHCP4_SERVICE *Service, const UINT8 *Message, UINTN Length, UINT32 Source, UINT32 Destination,
               const UINT8 *DestinationMac) {
  // Keeps the copy below inside the slot's datagram and the result within what the link carries.
  if (Length > Service->MaxMessage) return false;
  // Ready for the answer before the question leaves (the wire may hand up
  // frames inside Transmit).
  Dhcp4UpdateTick(Service);
  DHCP4_TX_SLOT *Slot = nullptr;
  for (DHCP4_TX_SLOT *Candidate : Service->TxSlots) {
    if (!Candidate->Busy) {
      Slot = Candidate;
      break;
    }
  }
  // Nothing is queued: with both slots in flight the message is not sent, and the caller learns it
  // from false.
  if (Slot == nullptr) return false;

  const UINTN UdpLength = DHCP4_UDP_HEADER_LEN + Length;
  const UINTN TotalLength = DHCP4_IP_HEADER_LEN + UdpLength;
  UINT8 *Ip = Slot->Datagram;
  // Clears both headers, as a slot is reused. The checksum fields must be zero while the sums are
  // taken, and zero fragment fields mark a whole datagram.
  ZeroMem(Ip, DHCP4_IP_HEADER_LEN + DHCP4_UDP_HEADER_LEN);
  // Version 4 with a header of five 32-bit words, that is 20 bytes without options.
  Ip[0] = 0x45;
  Dhcp4PutBe16(Ip + 2, (UINT16)TotalLength);
  Dhcp4PutBe16(Ip + 4, Service->IpId++);
  Ip[8] = DHCP4_IP_TTL;
  Ip[9] = 17;
  Dhcp4PutBe32(Ip + 12, Source);
  Dhcp4PutBe32(Ip + 16, Destination);
  // Taken after every other header field is in place; a later change to one would make the sum
  // wrong.
  Dhcp4PutBe16(Ip + 10, (UINT16)~Dhcp4Checksum(Ip, DHCP4_IP_HEADER_LEN, 0));
  UINT8 *Udp = Ip + DHCP4_IP_HEADER_LEN;
  Dhcp4PutBe16(Udp, DHCP4_CLIENT_PORT);
  Dhcp4PutBe16(Udp + 2, DHCP4_SERVER_PORT);
  Dhcp4PutBe16(Udp + 4, (UINT16)UdpLength);
  CopyMem(Udp + DHCP4_UDP_HEADER_LEN, Message, Length);
  const UINT32 Pseudo = (Source >> 16) + (Source & 0xffff) + (Destination >> 16) + (Destination & 0xffff) + 17 +
                        (UINT32)UdpLength;
  UINT16 Sum = (UINT16)~Dhcp4Checksum(Udp, UdpLength, Pseudo);
  // Zero would tell the receiver that no checksum was computed. 0xffff is sent instead, which
  // counts the same in one's complement arithmetic.
  Dhcp4PutBe16(Udp + 6, Sum == 0 ? 0xffff : Sum);

  ZeroMem(&Slot->Destination, sizeof(Slot->Destination));
  if (DestinationMac != nullptr) {
    CopyMem(Slot->Destination.Addr, DestinationMac, DHCP4_ETHER_ADDR_LEN);
  } else {
    SetMem(Slot->Destination.Addr, DHCP4_ETHER_ADDR_LEN, 0xff);
  }
  // HeaderLength stays zero, which makes MNP build the Ethernet header from the destination and
  // protocol type given here. Descriptor, address and datagram all live in the slot because MNP
  // may use them after this function has returned.
  Slot->TxData = EFI_MANAGED_NETWORK_TRANSMIT_DATA{};
  Slot->TxData.DestinationAddress = &Slot->Destination;
  Slot->TxData.ProtocolType = DHCP4_ETHER_TYPE_IPV4;
  Slot->TxData.DataLength = (UINT32)TotalLength;
  Slot->TxData.FragmentCount = 1;
  Slot->TxData.FragmentTable[0] = EFI_MANAGED_NETWORK_FRAGMENT_DATA{(UINT32)TotalLength, Slot->Datagram};
  Slot->Token.Event = Slot->Event;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.TxData = &Slot->TxData;
  // Busy before MNP sees it: the completion may be signalled inside Transmit.
  Slot->Busy = TRUE;
  if (EFI_ERROR(Service->Mnp->Transmit(Service->Mnp, &Slot->Token))) {
    // A refused token is never signalled, so TxNotify would not free the slot.
    Slot->Busy = FALSE;
    return false;
  }
  Service->Stats.MessagesSent++;
  return true;
}

namespace {

// IPv4 frames to our MAC or broadcast while an exchange runs, none
// otherwise: every IPv4 frame the link carries would else be copied for us
// and go through our notify, for nothing while bound or stopped.
VOID UpdateReceive(DHCP4_SERVICE *Service) {
  const EFI_DHCP4_STATE State = Service->State;
  const bool Want = State == Dhcp4Selecting || State == Dhcp4Requesting || State == Dhcp4Rebooting ||
                    State == Dhcp4Renewing || State == Dhcp4Rebinding;
  // Does nothing when the filter already fits, so it can be called on each tick and before each
  // send without reconfiguring MNP.
  if (Want == (Service->Receiving != FALSE) || Service->Mnp == nullptr) return;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Config.ProtocolTypeFilter = DHCP4_ETHER_TYPE_IPV4;
  Config.EnableUnicastReceive = Want ? TRUE : FALSE;
  Config.EnableBroadcastReceive = Want ? TRUE : FALSE;
  Config.FlushQueuesOnReset = TRUE;
  // Receiving changes only when MNP accepted the setting, so the next call tries again after a
  // failure.
  if (!EFI_ERROR(Service->Mnp->Configure(Service->Mnp, &Config))) Service->Receiving = Want ? TRUE : FALSE;
}

}  // namespace

VOID Dhcp4UpdateTick(DHCP4_SERVICE *Service) {
  UpdateReceive(Service);
  // A deadline of zero means that none is set. The timer runs as long as at least one of the four
  // is pending.
  const bool Want = Service->RetryAt != 0 || Service->T1At != 0 || Service->T2At != 0 || Service->ExpireAt != 0;
  if (Want == (Service->TickRunning != FALSE)) return;
  EFI_STATUS Status = Service->Env.BootServices->SetTimer(Service->Tick, Want ? TimerPeriodic : TimerCancel,
                                                          Want ? DHCP4_TICK_100NS : 0);
  // Recorded only on success, so a SetTimer that failed is repeated at the next call.
  if (!EFI_ERROR(Status)) Service->TickRunning = Want ? TRUE : FALSE;
}
