// The UDP echo: receive tokens, the checks on each request, the reply over
// the request's own bytes and its completion.
#include "UdpEcho.h"

#include <stdarg.h>
#include <stddef.h>

#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

constexpr UINT8 UDP_PROTOCOL = 17;
constexpr UINT32 UDP_HEADER_LEN = 8;
constexpr UINT16 IP4_DONT_FRAGMENT = 0x4000;
constexpr UINT8 REPLY_TTL = 64;
// "255.255.255.255:65535" and its terminator.
constexpr UINTN PEER_CHARS = 24;

UINT16 Be16(const UINT8 *P) { return (UINT16)(P[0] << 8 | P[1]); }
VOID PutBe16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}

// A ones'-complement sum over bytes that may be split anywhere: an odd byte
// at the end of one piece pairs with the first of the next.
struct ONES_SUM {
  UINT64 Sum = 0;
  bool Odd = false;

  VOID Add(const UINT8 *P, UINTN Length) {
    for (UINTN I = 0; I < Length; I++) {
      Sum += Odd ? P[I] : (UINT64)P[I] << 8;
      Odd = !Odd;
    }
  }
  UINT16 Folded() const {
    UINT64 S = Sum;
    while (S >> 16) S = (S & 0xFFFF) + (S >> 16);
    return (UINT16)S;
  }
};

// The UDP checksum's pseudo-header (RFC 768).
VOID AddPseudoHeader(ONES_SUM &Sum, const EFI_IPv4_ADDRESS &Src, const EFI_IPv4_ADDRESS &Dst, UINT16 Length) {
  const UINT8 Pseudo[12] = {Src.Addr[0], Src.Addr[1], Src.Addr[2], Src.Addr[3], Dst.Addr[0],          Dst.Addr[1],
                            Dst.Addr[2], Dst.Addr[3], 0,           UDP_PROTOCOL, (UINT8)(Length >> 8), (UINT8)Length};
  Sum.Add(Pseudo, sizeof(Pseudo));
}

// Copies up to Length bytes from the start of the received data.
UINTN CopyOut(const EFI_IP4_RECEIVE_DATA *RxData, UINT8 *Out, UINTN Length) {
  UINTN Done = 0;
  for (UINT32 I = 0; I < RxData->FragmentCount && Done < Length; I++) {
    UINTN Take = RxData->FragmentTable[I].FragmentLength;
    if (Take > Length - Done) Take = Length - Done;
    CopyMem(Out + Done, RxData->FragmentTable[I].FragmentBuffer, Take);
    Done += Take;
  }
  return Done;
}

}  // namespace

// One datagram in hand: its receive token, and the reply that points at it.
struct UDP_ECHO_SLOT {
  UDP_ECHO *Owner;
  EFI_IP4_COMPLETION_TOKEN Rx;
  EFI_IP4_COMPLETION_TOKEN Tx;
  EFI_IP4_RECEIVE_DATA *Held;  // the request, until the reply is done
  BOOLEAN Sending;
  UINT8 Header[UDP_HEADER_LEN];
  EFI_IP4_OVERRIDE_DATA Override;
  EFI_IP4_TRANSMIT_DATA *TxData;  // pool, with its fragment table, while the reply is out
  CHAR8 Peer[PEER_CHARS];         // "address:port" of the request
  UINT32 Payload;
};

struct UDP_ECHO {
  UDP_ECHO_CONFIG Config;
  BOOLEAN Stopping;
  UDP_ECHO_STATS Stats;
  UDP_ECHO_SLOT Slots[UDP_ECHO_SLOTS];
};

namespace {

VOID Note(UDP_ECHO *Echo, UdpEchoNote Kind, const CHAR8 *Format, ...) {
  if (Echo->Config.Log == nullptr) return;
  CHAR8 Line[UDP_ECHO_NOTE_CHARS];
  va_list Args;
  va_start(Args, Format);
  AsciiVFormatString(Line, UDP_ECHO_NOTE_CHARS, Format, Args);
  va_end(Args);
  Echo->Config.Log(Echo->Config.LogContext, Kind, Line);
}

VOID Post(UDP_ECHO_SLOT &S) {
  UDP_ECHO *Echo = S.Owner;
  if (Echo->Stopping) return;
  EFI_IP4_PROTOCOL *Ip4 = Echo->Config.Ip4;
  EFI_STATUS Status = Ip4->Receive(Ip4, &S.Rx);
  if (EFI_ERROR(Status)) Note(Echo, UdpEchoNote::Problem, "receive not posted: %r", Status);
}

VOID ReleaseReply(UDP_ECHO_SLOT &S) {
  if (S.TxData != nullptr) FreePool(S.TxData);
  S.TxData = nullptr;
}

VOID Recycle(UDP_ECHO_SLOT &S) {
  if (S.Held == nullptr) return;
  gBS->SignalEvent(S.Held->RecycleSignal);
  S.Held = nullptr;
}

// The request's checks, in header order; true when it is to be answered.
// Length is the UDP length field, Udp the request's header.
bool Acceptable(UDP_ECHO_SLOT &S, const EFI_IP4_RECEIVE_DATA *RxData, UINT8 Udp[UDP_HEADER_LEN], UINT16 *Length) {
  UDP_ECHO *Echo = S.Owner;
  const EFI_IP4_HEADER *Ip = RxData->Header;
  const bool Whole = Ip != nullptr && RxData->DataLength >= UDP_HEADER_LEN &&
                     CopyOut(RxData, Udp, UDP_HEADER_LEN) == UDP_HEADER_LEN;
  *Length = Whole ? Be16(Udp + 4) : 0;
  if (Ip != nullptr) {
    const UINT8 *A = Ip->SourceAddress.Addr;
    AsciiFormatString(S.Peer, PEER_CHARS, "%u.%u.%u.%u:%u", A[0], A[1], A[2], A[3], Whole ? Be16(Udp) : 0);
  } else {
    AsciiFormatString(S.Peer, PEER_CHARS, "(no header)");
  }
  if (!Whole || *Length < UDP_HEADER_LEN || *Length > RxData->DataLength) {
    Echo->Stats.Dropped++;
    Note(Echo, UdpEchoNote::Problem, "dropped: malformed UDP datagram from %a", S.Peer);
    return false;
  }
  if (Be16(Udp + 2) != Echo->Config.Port) {
    Echo->Stats.Dropped++;
    return false;
  }
  if (Be16(Udp + 6) == 0) return true;  // sent without a checksum
  ONES_SUM Sum;
  AddPseudoHeader(Sum, Ip->SourceAddress, Ip->DestinationAddress, *Length);
  UINTN Left = *Length;
  for (UINT32 I = 0; I < RxData->FragmentCount && Left > 0; I++) {
    UINTN Take = RxData->FragmentTable[I].FragmentLength;
    if (Take > Left) Take = Left;
    Sum.Add(static_cast<const UINT8 *>(RxData->FragmentTable[I].FragmentBuffer), Take);
    Left -= Take;
  }
  if (Sum.Folded() != 0xFFFF) {
    Echo->Stats.Dropped++;
    Note(Echo, UdpEchoNote::Problem, "dropped: bad UDP checksum from %a", S.Peer);
    return false;
  }
  return true;
}

// Builds the reply in S.TxData: our header, then the request's payload
// where it lies. EFI_OUT_OF_RESOURCES when its table cannot be had.
EFI_STATUS BuildReply(UDP_ECHO_SLOT &S, const EFI_IP4_RECEIVE_DATA *RxData, const UINT8 Udp[UDP_HEADER_LEN],
                      UINT16 Length) {
  UDP_ECHO *Echo = S.Owner;
  const EFI_IP4_HEADER *Ip = RxData->Header;
  S.Payload = Length - UDP_HEADER_LEN;
  PutBe16(S.Header, Echo->Config.Port);
  CopyMem(S.Header + 2, Udp, 2);
  PutBe16(S.Header + 4, Length);
  PutBe16(S.Header + 6, 0);
  const bool DontFragment = (Be16(reinterpret_cast<const UINT8 *>(&Ip->Fragmentation)) & IP4_DONT_FRAGMENT) != 0;
  S.Override = {Echo->Config.Station, {{0, 0, 0, 0}}, UDP_PROTOCOL, 0, REPLY_TTL, DontFragment ? TRUE : FALSE};

  // At most one piece per received fragment, and the header. Wide: the
  // count comes from the driver.
  const UINT64 Pieces = 1 + (UINT64)RxData->FragmentCount;
  UINT64 Size = offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) + Pieces * sizeof(EFI_IP4_FRAGMENT_DATA);
  if (Size < sizeof(EFI_IP4_TRANSMIT_DATA)) Size = sizeof(EFI_IP4_TRANSMIT_DATA);
  auto *Tx = static_cast<EFI_IP4_TRANSMIT_DATA *>(AllocateZeroPool((UINTN)Size));
  if (Tx == nullptr) return EFI_OUT_OF_RESOURCES;
  S.TxData = Tx;

  EFI_IP4_FRAGMENT_DATA *Table = Tx->FragmentTable;
  UINT32 Count = 0;
  Table[Count++] = {UDP_HEADER_LEN, S.Header};
  UINTN Skip = UDP_HEADER_LEN;
  UINTN Left = S.Payload;
  for (UINT32 I = 0; I < RxData->FragmentCount && Left > 0; I++) {
    auto *Base = static_cast<UINT8 *>(RxData->FragmentTable[I].FragmentBuffer);
    const UINTN Size = RxData->FragmentTable[I].FragmentLength;
    if (Skip >= Size) {
      Skip -= Size;
      continue;
    }
    UINTN Take = Size - Skip;
    if (Take > Left) Take = Left;
    Table[Count++] = {(UINT32)Take, Base + Skip};
    Left -= Take;
    Skip = 0;
  }
  ONES_SUM Sum;
  AddPseudoHeader(Sum, Echo->Config.Station, Ip->SourceAddress, Length);
  for (UINT32 I = 0; I < Count; I++) Sum.Add(static_cast<const UINT8 *>(Table[I].FragmentBuffer), Table[I].FragmentLength);
  const UINT16 Checksum = (UINT16)~Sum.Folded();
  PutBe16(S.Header + 6, Checksum == 0 ? 0xFFFF : Checksum);

  Tx->DestinationAddress = Ip->SourceAddress;
  Tx->OverrideData = &S.Override;
  Tx->TotalDataLength = Length;
  Tx->FragmentCount = Count;
  return EFI_SUCCESS;
}

VOID OnReceived(UDP_ECHO_SLOT &S) {
  UDP_ECHO *Echo = S.Owner;
  EFI_IP4_RECEIVE_DATA *RxData = S.Rx.Packet.RxData;
  if (S.Rx.Status == EFI_ABORTED || Echo->Stopping) {
    if (RxData != nullptr && !EFI_ERROR(S.Rx.Status)) gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  if (EFI_ERROR(S.Rx.Status) || RxData == nullptr) {
    // An ICMP error report or a failed receive: nothing to answer.
    if (RxData != nullptr) gBS->SignalEvent(RxData->RecycleSignal);
    Post(S);
    return;
  }
  S.Held = RxData;

  UINT8 Udp[UDP_HEADER_LEN];
  UINT16 Length = 0;
  if (!Acceptable(S, RxData, Udp, &Length)) {
    Recycle(S);
    Post(S);
    return;
  }
  EFI_STATUS Status = BuildReply(S, RxData, Udp, Length);
  if (!EFI_ERROR(Status)) {
    S.Tx.Packet.TxData = S.TxData;
    S.Sending = TRUE;
    EFI_IP4_PROTOCOL *Ip4 = Echo->Config.Ip4;
    Status = Ip4->Transmit(Ip4, &S.Tx);
  }
  if (EFI_ERROR(Status)) {
    S.Sending = FALSE;
    Echo->Stats.Refused++;
    Note(Echo, UdpEchoNote::Problem, "echo refused for %a (%u bytes%a): %r", S.Peer, S.Payload,
         S.Override.DoNotFragment ? ", don't-fragment" : "", Status);
    ReleaseReply(S);
    Recycle(S);
    Post(S);
  }
}

VOID OnSent(UDP_ECHO_SLOT &S) {
  UDP_ECHO *Echo = S.Owner;
  S.Sending = FALSE;
  if (EFI_ERROR(S.Tx.Status)) {
    Echo->Stats.Refused++;
    if (!Echo->Stopping) Note(Echo, UdpEchoNote::Problem, "echo to %a failed: %r", S.Peer, S.Tx.Status);
  } else {
    Echo->Stats.Echoed++;
    Note(Echo, UdpEchoNote::Echoed, "echo %u bytes to %a", S.Payload, S.Peer);
  }
  ReleaseReply(S);
  Recycle(S);
  Post(S);
}

VOID EFIAPI ReceivedNotify(IN EFI_EVENT Event, IN VOID *Context) { OnReceived(*static_cast<UDP_ECHO_SLOT *>(Context)); }
VOID EFIAPI SentNotify(IN EFI_EVENT Event, IN VOID *Context) { OnSent(*static_cast<UDP_ECHO_SLOT *>(Context)); }

}  // namespace

EFI_STATUS UdpEchoStart(IN const UDP_ECHO_CONFIG *Config, OUT UDP_ECHO **Result) {
  if (Config == nullptr || Config->Ip4 == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  auto *Echo = static_cast<UDP_ECHO *>(AllocateZeroPool(sizeof(UDP_ECHO)));
  if (Echo == nullptr) return EFI_OUT_OF_RESOURCES;
  Echo->Config = *Config;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UDP_ECHO_SLOT &S : Echo->Slots) {
    S.Owner = Echo;
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, &S, &S.Rx.Event);
    if (!EFI_ERROR(Status)) Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SentNotify, &S, &S.Tx.Event);
    if (EFI_ERROR(Status)) break;
  }
  for (UINTN I = 0; I < UDP_ECHO_SLOTS && !EFI_ERROR(Status); I++) {
    Status = Config->Ip4->Receive(Config->Ip4, &Echo->Slots[I].Rx);
  }
  if (EFI_ERROR(Status)) {
    // Cancels the receives posted, then closes what was made.
    UdpEchoFree(Echo);
    return Status;
  }
  *Result = Echo;
  return EFI_SUCCESS;
}

VOID UdpEchoStop(IN UDP_ECHO *Echo) {
  if (Echo->Stopping) return;
  Echo->Stopping = TRUE;
  // The aborted tokens' notifications run when Cancel restores the TPL.
  EFI_IP4_PROTOCOL *Ip4 = Echo->Config.Ip4;
  Ip4->Cancel(Ip4, nullptr);
  // A reply still out reads its request: that one stays held.
  for (UDP_ECHO_SLOT &S : Echo->Slots) {
    if (!S.Sending) Recycle(S);
  }
}

VOID UdpEchoFree(IN UDP_ECHO *Echo) {
  if (Echo == nullptr) return;
  UdpEchoStop(Echo);
  for (UDP_ECHO_SLOT &S : Echo->Slots) {
    if (S.Rx.Event != nullptr) gBS->CloseEvent(S.Rx.Event);
    if (S.Tx.Event != nullptr) gBS->CloseEvent(S.Tx.Event);
    ReleaseReply(S);
  }
  FreePool(Echo);
}

UDP_ECHO_STATS UdpEchoGetStats(IN const UDP_ECHO *Echo) { return Echo->Stats; }
