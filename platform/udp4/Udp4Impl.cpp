// EFI_UDP4_PROTOCOL of one child: configuration and ports, transmit with
// the header and checksum built here, receive with the checksum verified
// and the datagram handed over without a copy, ICMP errors for the port
// this child sent from.
#include "Udp4Internal.h"
#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

// Moves datagrams between callers' tokens and the tokens of the IPv4 child below. Udp4IpReceived
// takes the result of the one posted IPv4 receive, AcceptDatagram checks and queues it, and
// Deliver pairs it with a waiting token; Udp4Transmit lends the caller's fragments to IPv4 and
// TxDone completes the token. Receive wrappers go from RxQueue to RxDelivered to RxSpare, transmit
// wrappers from TxPending to TxSpare. Records are unlinked before a caller's event is signalled,
// because its notify may call back in. Protocol calls raise to TPL_CALLBACK, the notify level,
// before touching the lists.
UDP4_CHILD *ChildOf(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  UDP4_CHILD *Child = CONTAINER_OF(This, UDP4_CHILD, Protocol);
  return SignatureIs(Child, UDP4_CHILD_SIGNATURE) ? Child : nullptr;
}

UINT32 HostOrder(const EFI_IPv4_ADDRESS &A) {
  return (UINT32)A.Addr[0] << 24 | (UINT32)A.Addr[1] << 16 | (UINT32)A.Addr[2] << 8 | A.Addr[3];
}
bool IsZero(const EFI_IPv4_ADDRESS &A) { return HostOrder(A) == 0; }
bool Equal(const EFI_IPv4_ADDRESS &A, const EFI_IPv4_ADDRESS &B) { return HostOrder(A) == HostOrder(B); }
// Reads byte by byte, so the pointer needs no alignment; the bytes 0x00 0x35 give 53.
UINT16 Be16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }
VOID PutBe16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}

// A host address on its subnet: not zero, multicast or class E, and not the
// subnet's own or broadcast address; the mask contiguous.
bool ValidStation(UINT32 Ip, UINT32 Mask) {
  if (Mask != 0 && ((~Mask + 1) & ~Mask) != 0) return false;
  // A top nibble of 0xE is multicast and 0xF is class E.
  if (Ip == 0 || (Ip >> 28) >= 0xE) return false;
  // Masks of 31 and 32 bits leave no room for separate subnet and broadcast addresses, so the host
  // test is skipped for them, as it is for a zero mask.
  if (Mask != 0 && Mask < 0xFFFFFFFE) {
    UINT32 Host = Ip & ~Mask;
    if (Host == 0 || Host == ~Mask) return false;
  }
  return true;
}

// Counts configured children alone, and leaves out Except so that a child does not collide with
// itself. Whether the holder allowed duplicates is not looked at.
bool PortTaken(UDP4_SERVICE *Service, UINT16 Port, UDP4_CHILD *Except) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    UDP4_CHILD *Other = CONTAINER_OF(Link, UDP4_CHILD, Link);
    if (Other != Except && Other->Configured && Other->Config.StationPort == Port) return true;
  }
  return false;
}

// An ephemeral port (RFC 6335's dynamic range) no child of the service
// holds, 0 when all are taken.
UINT16 AllocatePort(UDP4_SERVICE *Service, UDP4_CHILD *Child) {
  const UINT32 Range = 65536 - UDP4_EPHEMERAL_FIRST;
  // One full round of the range at most, so the search ends even when every port is held.
  for (UINT32 Tried = 0; Tried < Range; Tried++) {
    UINT16 Port = Service->NextPort;
    // The wrap is explicit because adding one to 65535 in 16 bits would give port 0. Moving on
    // from the last port also delays the reuse of one just given up.
    Service->NextPort = Port == 65535 ? UDP4_EPHEMERAL_FIRST : (UINT16)(Port + 1);
    if (Port >= UDP4_EPHEMERAL_FIRST && !PortTaken(Service, Port, Child)) return Port;
  }
  return 0;
}

// Translates the UDP configuration for the IPv4 child. Address and mask stay zero when the default
// address is used.
EFI_IP4_CONFIG_DATA IpConfigOf(const EFI_UDP4_CONFIG_DATA &Config) {
  EFI_IP4_CONFIG_DATA Ip = {};
  Ip.DefaultProtocol = UDP4_PROTOCOL;
  // AcceptIcmpError depends on this: without it the IPv4 child would not pass ICMP errors up.
  Ip.AcceptIcmpErrors = TRUE;
  Ip.AcceptBroadcast = Config.AcceptBroadcast;
  Ip.AcceptPromiscuous = Config.AcceptPromiscuous;
  Ip.UseDefaultAddress = Config.UseDefaultAddress;
  if (!Config.UseDefaultAddress) {
    Ip.StationAddress = Config.StationAddress;
    Ip.SubnetMask = Config.SubnetMask;
  }
  Ip.TypeOfService = Config.TypeOfService;
  Ip.TimeToLive = Config.TimeToLive;
  Ip.DoNotFragment = Config.DoNotFragment;
  // Zero keeps the IPv4 child from dropping assembled packets because of their age.
  Ip.ReceiveTimeout = 0;
  Ip.TransmitTimeout = Config.TransmitTimeout;
  return Ip;
}

// The fields that name the access point; the others may change while
// configured.
bool SameAccessPoint(const EFI_UDP4_CONFIG_DATA &A, const EFI_UDP4_CONFIG_DATA &B) {
  if (A.UseDefaultAddress != B.UseDefaultAddress) return false;
  // Addresses count just when the caller chose them; with the default address these fields are
  // ignored.
  if (!A.UseDefaultAddress && (!Equal(A.StationAddress, B.StationAddress) || !Equal(A.SubnetMask, B.SubnetMask)))
    return false;
  // A is the current configuration and B the wanted one, and the order matters: port 0 in B
  // accepts whatever port A holds, so a child with an allocated port can be configured again with
  // the same request.
  return (B.StationPort == 0 || A.StationPort == B.StationPort) && Equal(A.RemoteAddress, B.RemoteAddress) &&
         A.RemotePort == B.RemotePort && A.AllowDuplicatePort == B.AllowDuplicatePort;
}

// ---- Receive side ---------------------------------------------------------------

VOID EFIAPI RecycleNotify(IN EFI_EVENT Event, IN VOID *Context);

// The event goes first, because its notify has this wrapper as context. RxData lies in the same
// block and needs no free of its own.
VOID FreeWrap(UDP4_RX_WRAP *Wrap) {
  gBS->CloseEvent(Wrap->RxData->RecycleSignal);
  FreePool(Wrap);
}

// Gives the IPv4 child its buffer back and keeps the wrapper for reuse.
VOID RetireWrap(UDP4_CHILD *Child, UDP4_RX_WRAP *Wrap) {
  // The wrapper must be on a list when this is called; which one does not matter.
  RemoveEntryList(&Wrap->Link);
  if (Wrap->IpRx != nullptr) gBS->SignalEvent(Wrap->IpRx->RecycleSignal);
  // A null IpRx is the mark of a spare wrapper that RecycleNotify tests.
  Wrap->IpRx = nullptr;
  if (Child->RxSpareCount < UDP4_RX_SPARE_MAX) {
    InsertTailList(&Child->RxSpare, &Wrap->Link);
    Child->RxSpareCount++;
  } else {
    FreeWrap(Wrap);
  }
}

// Spares too small for this datagram are freed on the way, so the search leaves nothing behind
// that was tried and did not fit.
UDP4_RX_WRAP *TakeWrap(UDP4_CHILD *Child, UINT32 Fragments) {
  if (Fragments < 4) Fragments = 4;
  while (!IsListEmpty(&Child->RxSpare)) {
    UDP4_RX_WRAP *Wrap = CONTAINER_OF(Child->RxSpare.ForwardLink, UDP4_RX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    Child->RxSpareCount--;
    if (Wrap->FragmentCapacity >= Fragments) return Wrap;
    FreeWrap(Wrap);
  }
  // EFI_UDP4_RECEIVE_DATA already holds one table entry, so four fragments need three more.
  UINTN RxSize = sizeof(EFI_UDP4_RECEIVE_DATA) + (Fragments - 1) * sizeof(EFI_UDP4_FRAGMENT_DATA);
  auto *Wrap = static_cast<UDP4_RX_WRAP *>(AllocateZeroPool(sizeof(UDP4_RX_WRAP) + RxSize));
  if (Wrap == nullptr) return nullptr;
  InitializeListHead(&Wrap->Link);
  Wrap->Child = Child;
  Wrap->FragmentCapacity = Fragments;
  // The receive data follows the wrapper in the same pool block, and one FreePool releases both.
  Wrap->RxData = reinterpret_cast<EFI_UDP4_RECEIVE_DATA *>(Wrap + 1);
  // The event is made once and stays with the wrapper through its reuses, so AcceptDatagram must
  // preserve it.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecycleNotify, Wrap, &Wrap->RxData->RecycleSignal))) {
    FreePool(Wrap);
    return nullptr;
  }
  return Wrap;
}

VOID EFIAPI RecycleNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Wrap = static_cast<UDP4_RX_WRAP *>(Context);
  // Only a datagram a receiver holds is recycled; a second signal finds
  // the wrapper spare and changes nothing.
  if (Wrap->IpRx == nullptr) return;
  RetireWrap(Wrap->Child, Wrap);
}

// Copies up to Length bytes from the start of the IPv4 payload.
UINTN Gather(const EFI_IP4_RECEIVE_DATA *IpRx, UINT8 *Out, UINTN Length) {
  UINTN Have = 0;
  for (UINT32 I = 0; I < IpRx->FragmentCount && Have < Length; I++) {
    UINTN Take = IpRx->FragmentTable[I].FragmentLength;
    // Cut to the room left in Out. Callers compare the result with what they need, as a short
    // payload returns less than Length; a header split into 3 and 5 bytes comes out whole.
    if (Take > Length - Have) Take = Length - Have;
    CopyMem(Out + Have, IpRx->FragmentTable[I].FragmentBuffer, Take);
    Have += Take;
  }
  return Have;
}

// A record for a receive token: one of the child's own while one is free.
UDP4_RX_WAIT *NewWait(UDP4_CHILD *Child) {
  // A null Token marks a free slot, so the caller must set Token before asking again or the same
  // slot is handed out twice. When the slots run out the record comes from the pool.
  for (UDP4_RX_WAIT &Slot : Child->RxWaitSlots)
    if (Slot.Token == nullptr) return &Slot;
  return static_cast<UDP4_RX_WAIT *>(AllocateZeroPool(sizeof(UDP4_RX_WAIT)));
}

// Tells a built-in slot from a pool block by its address. The record must be off its list and its
// Token read beforehand, because both are lost here.
VOID DropWait(UDP4_CHILD *Child, UDP4_RX_WAIT *Wait) {
  if (Wait >= Child->RxWaitSlots && Wait < Child->RxWaitSlots + UDP4_RX_WAIT_SLOTS)
    Wait->Token = nullptr;
  else
    FreePool(Wait);
}

// Pairs waiting tokens with queued datagrams, oldest first.
VOID Deliver(UDP4_CHILD *Child) {
  while (!IsListEmpty(&Child->RxWaits) && !IsListEmpty(&Child->RxQueue)) {
    UDP4_RX_WAIT *Wait = CONTAINER_OF(Child->RxWaits.ForwardLink, UDP4_RX_WAIT, Link);
    UDP4_RX_WRAP *Wrap = CONTAINER_OF(Child->RxQueue.ForwardLink, UDP4_RX_WRAP, Link);
    RemoveEntryList(&Wait->Link);
    RemoveEntryList(&Wrap->Link);
    Child->RxQueued--;
    // The wrapper is on RxDelivered before the signal, so a receiver that recycles from its notify
    // finds it in its proper place.
    InsertTailList(&Child->RxDelivered, &Wrap->Link);
    // Read before DropWait, which clears the slot or frees the record.
    EFI_UDP4_COMPLETION_TOKEN *Token = Wait->Token;
    DropWait(Child, Wait);
    Token->Packet.RxData = Wrap->RxData;
    Token->Status = EFI_SUCCESS;
    gBS->SignalEvent(Token->Event);
  }
}

// Completes the oldest waiting token with Status and no data; false when
// none waits.
bool CompleteWait(UDP4_CHILD *Child, EFI_STATUS Status) {
  // The false return is what ends the loop in Udp4ResetChild and tells AcceptIcmpError to store
  // the error instead.
  if (IsListEmpty(&Child->RxWaits)) return false;
  UDP4_RX_WAIT *Wait = CONTAINER_OF(Child->RxWaits.ForwardLink, UDP4_RX_WAIT, Link);
  RemoveEntryList(&Wait->Link);
  EFI_UDP4_COMPLETION_TOKEN *Token = Wait->Token;
  DropWait(Child, Wait);
  Token->Packet.RxData = nullptr;
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
  return true;
}

// Takes the datagram onto the child's queue when it is sound and for us;
// false when it was dropped (the caller recycles it).
bool AcceptDatagram(UDP4_CHILD *Child, EFI_IP4_RECEIVE_DATA *IpRx) {
  UINT8 Header[UDP4_HEADER_LEN];
  // The header is copied out because it may be split between fragments.
  if (IpRx->Header == nullptr || IpRx->DataLength < UDP4_HEADER_LEN ||
      Gather(IpRx, Header, UDP4_HEADER_LEN) != UDP4_HEADER_LEN)
    return false;
  UINT16 Length = Be16(Header + 4);
  // The UDP length may be shorter than the IPv4 payload but not longer. A length of 12 in an
  // 18-byte payload leaves 4 data bytes, and the 6 after them are ignored.
  if (Length < UDP4_HEADER_LEN || Length > IpRx->DataLength) return false;
  UINT16 SourcePort = Be16(Header);
  UINT16 DestinationPort = Be16(Header + 2);
  const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
  if (!Config.AcceptAnyPort && DestinationPort != Config.StationPort) return false;
  // A zero remote port or address in the configuration accepts every sender.
  if (Config.RemotePort != 0 && SourcePort != Config.RemotePort) return false;
  if (!IsZero(Config.RemoteAddress) && !Equal(Config.RemoteAddress, IpRx->Header->SourceAddress)) return false;

  // A zero checksum field means the sender computed none, so there is nothing to verify.
  if (Be16(Header + 6) != 0) {
    // Remembers between fragments that a 16-bit word was left half done. After a 3-byte fragment
    // the last byte has been added as a high byte, and the first byte of the next fragment is
    // added as its low one.
    bool Odd = false;
    UINT32 Sum = Udp4PseudoSum(IpRx->Header->SourceAddress, IpRx->Header->DestinationAddress, Length);
    UINTN Left = Length;
    for (UINT32 I = 0; I < IpRx->FragmentCount && Left > 0; I++) {
      UINTN Take = IpRx->FragmentTable[I].FragmentLength;
      // Bytes past the UDP length are not covered by the checksum and must stay out of the sum.
      if (Take > Left) Take = Left;
      Sum = Udp4SumBytes(static_cast<const UINT8 *>(IpRx->FragmentTable[I].FragmentBuffer), Take, Sum, &Odd);
      Left -= Take;
    }
    // The sum includes the transmitted checksum, so an intact datagram folds to 0xFFFF.
    if (Udp4Fold(Sum) != 0xFFFF) return false;
  }
  // A full queue drops the newcomer and keeps the older datagrams. Tested before a wrapper is
  // taken, so nothing has to be undone.
  if (Child->RxQueued >= UDP4_RX_QUEUE_MAX) return false;

  // Cutting off the header can only lower the number of pieces, so the IPv4 fragment count is
  // enough room.
  UDP4_RX_WRAP *Wrap = TakeWrap(Child, IpRx->FragmentCount);
  if (Wrap == nullptr) return false;
  EFI_UDP4_RECEIVE_DATA *Rx = Wrap->RxData;
  // The clearing below would wipe the wrapper's event, so it is carried across.
  EFI_EVENT Recycle = Rx->RecycleSignal;
  ZeroMem(Rx, sizeof(*Rx));
  Rx->RecycleSignal = Recycle;
  Rx->UdpSession.SourceAddress = IpRx->Header->SourceAddress;
  Rx->UdpSession.SourcePort = SourcePort;
  Rx->UdpSession.DestinationAddress = IpRx->Header->DestinationAddress;
  Rx->UdpSession.DestinationPort = DestinationPort;
  Rx->DataLength = (UINT32)(Length - UDP4_HEADER_LEN);
  // The payload's pieces, past the header and cut at the UDP length.
  UINTN Skip = UDP4_HEADER_LEN;
  UINTN Left = Rx->DataLength;
  UINT32 Count = 0;
  for (UINT32 I = 0; I < IpRx->FragmentCount && Left > 0; I++) {
    UINTN FragmentLength = IpRx->FragmentTable[I].FragmentLength;
    auto *Bytes = static_cast<UINT8 *>(IpRx->FragmentTable[I].FragmentBuffer);
    // With fragments of 5 and 20 bytes and a UDP length of 25, the first is all header and leaves
    // Skip at 3; the second then gives 17 bytes starting at offset 3.
    if (Skip >= FragmentLength) {
      Skip -= FragmentLength;
      continue;
    }
    UINTN Take = FragmentLength - Skip;
    if (Take > Left) Take = Left;
    Rx->FragmentTable[Count++] = {(UINT32)Take, Bytes + Skip};
    Skip = 0;
    Left -= Take;
  }
  // A datagram without data has no pieces and a count of 0, and is queued like the others.
  Rx->FragmentCount = Count;
  // The table points into IPv4's buffers, so IpRx is held until RetireWrap signals its recycle
  // event.
  Wrap->IpRx = IpRx;
  InsertTailList(&Child->RxQueue, &Wrap->Link);
  Child->RxQueued++;
  return true;
}

// An ICMP error quoting a datagram this child sent: reported to its next
// (or waiting) receive.
VOID AcceptIcmpError(UDP4_CHILD *Child, const EFI_IP4_RECEIVE_DATA *IpRx) {
  // Room for the 8-byte ICMP header, the longest IPv4 header of 60 bytes and the quoted UDP
  // header.
  UINT8 Bytes[8 + 60 + UDP4_HEADER_LEN] = {};
  UINTN Have = Gather(IpRx, Bytes, sizeof(Bytes));
  if (Have < 8 + 20) return;
  const UINT8 *Quoted = Bytes + 8;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  UINTN QuotedLength = (UINTN)(Quoted[0] & 0x0F) * 4;
  // Four bytes past the quoted IPv4 header are enough, as they hold the two ports.
  if (QuotedLength < 20 || Have < 8 + QuotedLength + 4 || Quoted[9] != UDP4_PROTOCOL) return;
  // The quoted source port is compared with the configured port, so an error for a datagram sent
  // under another session source port is ignored.
  if (Be16(Quoted + QuotedLength) != Child->Config.StationPort) return;
  EFI_STATUS Status = EFI_ICMP_ERROR;
  // Type 3 with code 3 becomes EFI_PORT_UNREACHABLE; a code above 3 keeps the general
  // EFI_ICMP_ERROR, as do types 11 and 12.
  switch (Bytes[0]) {
    case 3:  // destination unreachable
      if (Bytes[1] == 0) Status = EFI_NETWORK_UNREACHABLE;
      if (Bytes[1] == 1) Status = EFI_HOST_UNREACHABLE;
      if (Bytes[1] == 2) Status = EFI_PROTOCOL_UNREACHABLE;
      if (Bytes[1] == 3) Status = EFI_PORT_UNREACHABLE;
      break;
    case 11:  // time exceeded
    case 12:  // parameter problem
      break;
    default:  // redirects and quenches are not failures of the datagram
      return;
  }
  // One error is remembered at a time: a later one replaces it until Udp4Receive takes it.
  if (!CompleteWait(Child, Status)) Child->IcmpError = Status;
}

// Keeps at most one IPv4 receive outstanding, since the child has a single IpRxToken. Calling it
// again while one is posted does nothing.
VOID PostIpReceive(UDP4_CHILD *Child) {
  if (!Child->Configured || Child->IpRxPosted) return;
  Child->IpRxToken.Status = EFI_NOT_READY;
  Child->IpRxToken.Packet.RxData = nullptr;
  // Set before the call and taken back on refusal, so the flag already holds should the token
  // complete during Receive.
  Child->IpRxPosted = TRUE;
  // Refused while a default address is not yet there; tried again later.
  if (EFI_ERROR(Child->Ip->Receive(Child->Ip, &Child->IpRxToken))) Child->IpRxPosted = FALSE;
}

// ---- Transmit side --------------------------------------------------------------

VOID FreeTxWrap(UDP4_TX_WRAP *Wrap) {
  gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
}

// Reuse saves a pool block and an event per datagram, which U-Boot makes
// costly. Only a wrapper whose event has run its notify is reused: a
// cancelled one may still have a signal pending, and is closed.
VOID FinishTx(UDP4_TX_WRAP *Wrap, EFI_STATUS Status, bool Reusable) {
  // What is needed from the wrapper is read before it is freed or made spare. The signal comes
  // last, because the caller's notify may transmit again and be given this same wrapper.
  RemoveEntryList(&Wrap->Link);
  EFI_UDP4_COMPLETION_TOKEN *Token = Wrap->Token;
  UDP4_CHILD *Child = Wrap->Child;
  if (Reusable && Child->TxSpareCount < UDP4_TX_SPARE_MAX) {
    InsertTailList(&Child->TxSpare, &Wrap->Link);
    Child->TxSpareCount++;
  } else {
    FreeTxWrap(Wrap);
  }
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// Runs when the IPv4 child completes its token, and passes that status on to the caller's token.
VOID EFIAPI TxDone(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Wrap = static_cast<UDP4_TX_WRAP *>(Context);
  FinishTx(Wrap, Wrap->IpToken.Status, true);
}

// EFI_NOT_FOUND from the IPv4 child means that it no longer holds the token. The wrapper is closed
// in either case, which also discards a TxDone still queued for it.
VOID CancelTx(UDP4_TX_WRAP *Wrap) {
  EFI_STATUS Status = Wrap->Child->Ip->Cancel(Wrap->Child->Ip, &Wrap->IpToken);
  // Already done, its notify not yet run: its own result stands.
  FinishTx(Wrap, Status == EFI_NOT_FOUND ? Wrap->IpToken.Status : EFI_ABORTED, false);
}

// A wrapper with room for Fragments table entries, its event made.
UDP4_TX_WRAP *TakeTxWrap(UDP4_CHILD *Child, UINT32 Fragments) {
  while (!IsListEmpty(&Child->TxSpare)) {
    UDP4_TX_WRAP *Wrap = CONTAINER_OF(Child->TxSpare.ForwardLink, UDP4_TX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    Child->TxSpareCount--;
    if (Wrap->FragmentCapacity >= Fragments) {
      // The event and the capacity outlive the clearing; the old header, override data and token
      // do not. Udp4Transmit relies on the cleared header when it computes the checksum.
      EFI_EVENT Event = Wrap->IpToken.Event;
      UINT32 Capacity = Wrap->FragmentCapacity;
      ZeroMem(Wrap, sizeof(UDP4_TX_WRAP));
      InitializeListHead(&Wrap->Link);
      Wrap->IpToken.Event = Event;
      Wrap->FragmentCapacity = Capacity;
      Wrap->Child = Child;
      return Wrap;
    }
    FreeTxWrap(Wrap);
  }
  if (Fragments < 4) Fragments = 4;
  // The wrapper already contains one table entry, so only Fragments - 1 are added.
  auto *Wrap = static_cast<UDP4_TX_WRAP *>(
      AllocateZeroPool(sizeof(UDP4_TX_WRAP) + (Fragments - 1) * sizeof(EFI_IP4_FRAGMENT_DATA)));
  if (Wrap == nullptr) return nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxDone, Wrap, &Wrap->IpToken.Event))) {
    FreePool(Wrap);
    return nullptr;
  }
  InitializeListHead(&Wrap->Link);
  Wrap->FragmentCapacity = Fragments;
  Wrap->Child = Child;
  return Wrap;
}

// Looks for the token among pending transmits and waiting receives. Accepting it twice would have
// two records complete the same token.
bool TokenBusy(UDP4_CHILD *Child, EFI_UDP4_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Link : ListLinks(&Child->TxPending))
    if (CONTAINER_OF(Link, UDP4_TX_WRAP, Link)->Token == Token) return true;
  for (LIST_ENTRY *Link : ListLinks(&Child->RxWaits))
    if (CONTAINER_OF(Link, UDP4_RX_WAIT, Link)->Token == Token) return true;
  return false;
}

// ---- Protocol ---------------------------------------------------------------------

EFI_STATUS EFIAPI Udp4GetModeData(IN EFI_UDP4_PROTOCOL *This, OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
                                  OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                  OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EFI_STATUS Status = Child->Ip->GetModeData(Child->Ip, Ip4ModeData, MnpConfigData, SnpModeData);
  if (Udp4ConfigData != nullptr) {
    // The IPv4, MNP and SNP data have been requested by now, so they may be filled in even when
    // this returns EFI_NOT_STARTED.
    if (!Child->Configured) return EFI_NOT_STARTED;
    *Udp4ConfigData = Child->Config;
  }
  return Status;
}

// A null configuration resets the child. A configured child may change just the fields outside its
// access point; otherwise the port is settled first, then IPv4 is configured, and the child's own
// state is written last, so a failure leaves it unconfigured.
EFI_STATUS EFIAPI Udp4Configure(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (UdpConfigData == nullptr) {
    Udp4ResetChild(Child);
    return EFI_SUCCESS;
  }
  const EFI_UDP4_CONFIG_DATA &Want = *UdpConfigData;
  if (!Want.UseDefaultAddress && !ValidStation(HostOrder(Want.StationAddress), HostOrder(Want.SubnetMask)))
    return EFI_INVALID_PARAMETER;
  if (!IsZero(Want.RemoteAddress) && (HostOrder(Want.RemoteAddress) >> 28) >= 0xE) return EFI_INVALID_PARAMETER;

  EFI_IP4_CONFIG_DATA IpConfig = IpConfigOf(Want);
  if (Child->Configured) {
    // Another address, port or peer needs a reset first.
    if (!SameAccessPoint(Child->Config, Want)) return EFI_ALREADY_STARTED;
    EFI_STATUS Status = Child->Ip->Configure(Child->Ip, &IpConfig);
    if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) return Status;
    // Want may ask for port 0, so the port already held is written back over it.
    UINT16 Port = Child->Config.StationPort;
    Child->Config = Want;
    Child->Config.StationPort = Port;
    return Status;
  }

  UINT16 Port = Want.StationPort;
  if (Port == 0) {
    // The port is not reserved until Configured is set below; if IPv4 refuses, nothing has to be
    // given back.
    Port = AllocatePort(Child->Service, Child);
    if (Port == 0) return EFI_OUT_OF_RESOURCES;
  } else if (!Want.AllowDuplicatePort && PortTaken(Child->Service, Port, Child)) {
    return EFI_ACCESS_DENIED;
  }
  // A default-address child is configured all the same before the address
  // is there (EFI_NO_MAPPING): it works once address configuration is done.
  EFI_STATUS Status = Child->Ip->Configure(Child->Ip, &IpConfig);
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) return Status;
  Child->Config = Want;
  Child->Config.StationPort = Port;
  Child->Configured = TRUE;
  // An error left from an earlier configuration must not reach the first receive of this one.
  Child->IcmpError = EFI_SUCCESS;
  // A refusal here does not fail the configuration: Udp4Transmit, Udp4Receive and Udp4Poll post
  // again.
  PostIpReceive(Child);
  return Status;
}

EFI_STATUS EFIAPI Udp4Groups(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                             IN EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL) {
  UDP4_CHILD *Child = ChildOf(This);
  // A null address is accepted for leaving, where it stands for all joined groups, but not for
  // joining.
  if (Child == nullptr || (JoinFlag && MulticastAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MulticastAddress != nullptr && (HostOrder(*MulticastAddress) >> 28) != 0xE) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (!Child->Configured) return EFI_NOT_STARTED;
  return Child->Ip->Groups(Child->Ip, JoinFlag, MulticastAddress);
}

EFI_STATUS EFIAPI Udp4Routes(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                             IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr)
    return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (!Child->Configured) return EFI_NOT_STARTED;
  return Child->Ip->Routes(Child->Ip, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
}

// Checks the request, settles addresses and ports, then builds header and checksum in a wrapper
// and hands it down. Success means that IPv4 took the datagram; its outcome arrives later through
// the token.
EFI_STATUS EFIAPI Udp4Transmit(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_UDP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  // Added up in 64 bits so that lengths cannot wrap: two pieces of 0x80000000 bytes give
  // 0x100000000 rather than 0, and fail the comparison with DataLength.
  UINT64 Total = 0;
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    if (Tx->FragmentTable[I].FragmentBuffer == nullptr && Tx->FragmentTable[I].FragmentLength != 0)
      return EFI_INVALID_PARAMETER;
    Total += Tx->FragmentTable[I].FragmentLength;
  }
  if (Total != Tx->DataLength) return EFI_INVALID_PARAMETER;

  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (TokenBusy(Child, Token)) return EFI_ACCESS_DENIED;
  // This limit has to come before the UDP length is narrowed to 16 bits further down.
  if (Tx->DataLength > UDP4_MAX_PAYLOAD) return EFI_BAD_BUFFER_SIZE;
  const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
  const EFI_UDP4_SESSION_DATA *Session = Tx->UdpSessionData;
  EFI_IPv4_ADDRESS Destination = Config.RemoteAddress;
  UINT16 DestinationPort = Config.RemotePort;
  UINT16 SourcePort = Config.StationPort;
  // The session overrides the configuration field by field; a zero field keeps the configured
  // value.
  if (Session != nullptr) {
    if (!IsZero(Session->DestinationAddress)) Destination = Session->DestinationAddress;
    if (Session->DestinationPort != 0) DestinationPort = Session->DestinationPort;
    if (Session->SourcePort != 0) SourcePort = Session->SourcePort;
  }
  if (IsZero(Destination) || DestinationPort == 0) return EFI_INVALID_PARAMETER;

  EFI_IPv4_ADDRESS Station = Config.StationAddress;
  // The default address is known to the IPv4 child alone, and the pseudo header of the checksum
  // needs it.
  if (Config.UseDefaultAddress) {
    EFI_IP4_MODE_DATA Mode;
    EFI_STATUS Status = Child->Ip->GetModeData(Child->Ip, &Mode, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Status;
    if (!Mode.IsConfigured) return EFI_NO_MAPPING;
    Station = Mode.ConfigData.StationAddress;
  }
  // A session may repeat the child's own address but not send from another.
  if (Session != nullptr && !IsZero(Session->SourceAddress) && !Equal(Session->SourceAddress, Station))
    return EFI_INVALID_PARAMETER;
  // Retries a receive that was refused earlier, so a reply can be taken in even before the caller
  // asks for one.
  PostIpReceive(Child);

  // One entry more than the caller's pieces, for the UDP header.
  UDP4_TX_WRAP *Wrap = TakeTxWrap(Child, Tx->FragmentCount + 1);
  if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  Wrap->Token = Token;
  UINT16 Length = (UINT16)(UDP4_HEADER_LEN + Tx->DataLength);
  PutBe16(Wrap->Header, SourcePort);
  PutBe16(Wrap->Header + 2, DestinationPort);
  PutBe16(Wrap->Header + 4, Length);
  bool Odd = false;
  // The checksum field is still zero here, as the computation requires. Odd carries a split word
  // from one piece to the next.
  UINT32 Sum = Udp4SumBytes(Wrap->Header, UDP4_HEADER_LEN, Udp4PseudoSum(Station, Destination, Length), &Odd);
  EFI_IP4_TRANSMIT_DATA *IpTx = &Wrap->IpTx;
  IpTx->FragmentTable[0] = {UDP4_HEADER_LEN, Wrap->Header};
  UINT32 Fragments = 1;
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    const EFI_UDP4_FRAGMENT_DATA &F = Tx->FragmentTable[I];
    if (F.FragmentLength == 0) continue;  // the IPv4 driver takes no empty pieces
    Sum = Udp4SumBytes(static_cast<const UINT8 *>(F.FragmentBuffer), F.FragmentLength, Sum, &Odd);
    // Points at the caller's buffer without copying it, so the buffer must stay unchanged until
    // the token completes.
    IpTx->FragmentTable[Fragments++] = {F.FragmentLength, F.FragmentBuffer};
  }
  UINT16 Checksum = (UINT16)~Udp4Fold(Sum);
  // Zero on the wire would mean that there is no checksum, so a computed zero is sent as 0xFFFF,
  // which is equal to it in one's-complement arithmetic.
  PutBe16(Wrap->Header + 6, Checksum == 0 ? 0xFFFF : Checksum);
  IpTx->DestinationAddress = Destination;
  IpTx->TotalDataLength = Length;
  IpTx->FragmentCount = Fragments;
  if (Tx->GatewayAddress != nullptr && !IsZero(*Tx->GatewayAddress)) {
    // Override data replaces the IPv4 child's settings as a set, so the configured values are
    // repeated next to the gateway.
    Wrap->Override = {Station, *Tx->GatewayAddress, UDP4_PROTOCOL, Config.TypeOfService, Config.TimeToLive,
                      Config.DoNotFragment};
    IpTx->OverrideData = &Wrap->Override;
  }
  Wrap->IpToken.Packet.TxData = IpTx;
  // Linked before the call, because FinishTx unlinks the wrapper on completion.
  InsertTailList(&Child->TxPending, &Wrap->Link);
  EFI_STATUS Status = Child->Ip->Transmit(Child->Ip, &Wrap->IpToken);
  if (EFI_ERROR(Status)) {
    // The caller learns of a refusal from the return value; its token is not signalled.
    RemoveEntryList(&Wrap->Link);
    FreeTxWrap(Wrap);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Receive(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (TokenBusy(Child, Token)) return EFI_ACCESS_DENIED;
  UDP4_RX_WAIT *Wait = NewWait(Child);
  if (Wait == nullptr) return EFI_OUT_OF_RESOURCES;
  Wait->Token = Token;
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  InsertTailList(&Child->RxWaits, &Wait->Link);
  // An error is stored just when no token was waiting, so the token added above is the one that
  // gets it. The call itself succeeds and the error is in Token->Status.
  if (Child->IcmpError != EFI_SUCCESS) {
    EFI_STATUS Error = Child->IcmpError;
    Child->IcmpError = EFI_SUCCESS;
    CompleteWait(Child, Error);
    return EFI_SUCCESS;
  }
  // Posts first, then serves the token from datagrams that were queued before it came.
  PostIpReceive(Child);
  Deliver(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Cancel(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (!Child->Configured) return EFI_NOT_STARTED;
  bool Found = false;
  for (LIST_ENTRY *Link : ListLinks(&Child->TxPending)) {
    UDP4_TX_WRAP *Wrap = CONTAINER_OF(Link, UDP4_TX_WRAP, Link);
    // A null Token matches every record, so both loops then cancel everything outstanding.
    if (Token != nullptr && Wrap->Token != Token) continue;
    CancelTx(Wrap);
    Found = true;
  }
  for (LIST_ENTRY *Link : ListLinks(&Child->RxWaits)) {
    UDP4_RX_WAIT *Wait = CONTAINER_OF(Link, UDP4_RX_WAIT, Link);
    if (Token != nullptr && Wait->Token != Token) continue;
    RemoveEntryList(&Wait->Link);
    EFI_UDP4_COMPLETION_TOKEN *Waiting = Wait->Token;
    DropWait(Child, Wait);
    Waiting->Status = EFI_ABORTED;
    Waiting->Packet.RxData = nullptr;
    gBS->SignalEvent(Waiting->Event);
    Found = true;
  }
  // Cancelling everything succeeds even if nothing was outstanding; a named token that is not
  // found gives EFI_NOT_FOUND.
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Udp4Poll(IN EFI_UDP4_PROTOCOL *This) {
  UDP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    if (!Child->Configured) return EFI_NOT_STARTED;
    PostIpReceive(Child);
  }
  // Called after the guard's block has ended, at the caller's own level, so notifies at
  // TPL_CALLBACK can run during the poll when the caller is below that level.
  return Child->Ip->Poll(Child->Ip);
}

}  // namespace

VOID EFIAPI Udp4IpReceived(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Child = static_cast<UDP4_CHILD *>(Context);
  // Cleared first, or PostIpReceive below would take the receive for still posted and do nothing.
  Child->IpRxPosted = FALSE;
  EFI_STATUS Status = Child->IpRxToken.Status;
  EFI_IP4_RECEIVE_DATA *IpRx = Child->IpRxToken.Packet.RxData;
  Child->IpRxToken.Packet.RxData = nullptr;
  if (IpRx != nullptr) {
    bool Kept = false;
    if (Child->Configured && Status == EFI_SUCCESS) {
      Kept = AcceptDatagram(Child, IpRx);
      if (!Kept) Child->Dropped++;
    } else if (Child->Configured && Status == EFI_ICMP_ERROR) {
      AcceptIcmpError(Child, IpRx);
    }
    // Whatever was not queued goes back at once, including ICMP errors, whose bytes were copied
    // out. A queued datagram goes back through RetireWrap.
    if (!Kept) gBS->SignalEvent(IpRx->RecycleSignal);
  }
  // An aborted receive is the result of a cancel and must not be posted again.
  if (Status == EFI_ABORTED || !Child->Configured) return;
  // The next receive is posted before callers' events are signalled.
  PostIpReceive(Child);
  Deliver(Child);
}

// Expects a zeroed block: counts, flags, slots and the IPv4 handle are not set here and must start
// as zero.
VOID Udp4InitChild(UDP4_SERVICE *Service, UDP4_CHILD *Child) {
  Child->Signature = UDP4_CHILD_SIGNATURE;
  InitializeListHead(&Child->Link);
  Child->Service = Service;
  Child->Protocol = {Udp4GetModeData, Udp4Configure, Udp4Groups, Udp4Routes,
                     Udp4Transmit,    Udp4Receive,   Udp4Cancel, Udp4Poll};
  InitializeListHead(&Child->RxWaits);
  InitializeListHead(&Child->RxQueue);
  InitializeListHead(&Child->RxDelivered);
  InitializeListHead(&Child->RxSpare);
  InitializeListHead(&Child->TxPending);
  InitializeListHead(&Child->TxSpare);
  Child->IcmpError = EFI_SUCCESS;
}

VOID Udp4ResetChild(UDP4_CHILD *Child) {
  if (!Child->Configured) return;
  // Cleared before the rest, so that PostIpReceive and the protocol calls refuse work from
  // notifies that run during the reset.
  Child->Configured = FALSE;
  if (Child->IpRxPosted) {
    Child->Ip->Cancel(Child->Ip, &Child->IpRxToken);
    Child->IpRxPosted = FALSE;
  }
  for (LIST_ENTRY *Link : ListLinks(&Child->TxPending)) CancelTx(CONTAINER_OF(Link, UDP4_TX_WRAP, Link));
  while (CompleteWait(Child, EFI_ABORTED)) {
  }
  // Datagrams still queued are given back to IPv4. Those on RxDelivered stay with their receivers,
  // and can be recycled after the reset.
  for (LIST_ENTRY *Link : ListLinks(&Child->RxQueue)) RetireWrap(Child, CONTAINER_OF(Link, UDP4_RX_WRAP, Link));
  Child->RxQueued = 0;
  Child->IcmpError = EFI_SUCCESS;
  // Leaves the multicast groups while the IPv4 child is still configured; the next call then
  // unconfigures it.
  Child->Ip->Groups(Child->Ip, FALSE, nullptr);
  Child->Ip->Configure(Child->Ip, nullptr);
}

// Called after Udp4ResetChild, when nothing is queued or pending. The delivered wrappers go first
// because RetireWrap may add them to RxSpare, which the next loop empties.
VOID Udp4ReleaseChild(UDP4_CHILD *Child) {
  // Datagrams receivers never recycled go back with the child.
  for (LIST_ENTRY *Link : ListLinks(&Child->RxDelivered)) RetireWrap(Child, CONTAINER_OF(Link, UDP4_RX_WRAP, Link));
  for (LIST_ENTRY *Link : ListLinks(&Child->RxSpare)) {
    UDP4_RX_WRAP *Wrap = CONTAINER_OF(Link, UDP4_RX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    FreeWrap(Wrap);
  }
  Child->RxSpareCount = 0;
  for (LIST_ENTRY *Link : ListLinks(&Child->TxSpare)) {
    UDP4_TX_WRAP *Wrap = CONTAINER_OF(Link, UDP4_TX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    FreeTxWrap(Wrap);
  }
  Child->TxSpareCount = 0;
}
