#include "UdpEcho.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/BootServices.h"
#include "runtime/StatusName.h"

namespace corvanesim {
namespace {

constexpr uint8_t kUdpProtocol = 17;
constexpr uint32_t kUdpHeaderLength = 8;
constexpr uint16_t kDontFragment = 0x4000;

uint16_t Be16(const uint8_t *P) { return uint16_t(P[0] << 8 | P[1]); }
void PutBe16(uint8_t *P, uint16_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
uint32_t HostOf(const EFI_IPv4_ADDRESS &A) {
  return uint32_t(A.Addr[0]) << 24 | uint32_t(A.Addr[1]) << 16 | uint32_t(A.Addr[2]) << 8 | A.Addr[3];
}
EFI_IPv4_ADDRESS AddressOf(uint32_t Host) {
  return {{uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)}};
}

// A ones'-complement sum over bytes that may be split anywhere: an odd byte
// at the end of one piece pairs with the first of the next.
class OnesSum {
 public:
  void Add(const uint8_t *P, size_t Length) {
    for (size_t I = 0; I < Length; I++) {
      sum_ += odd_ ? P[I] : uint32_t(P[I]) << 8;
      odd_ = !odd_;
    }
  }
  uint16_t Folded() const {
    uint64_t S = sum_;
    while (S >> 16) S = (S & 0xFFFF) + (S >> 16);
    return uint16_t(S);
  }

 private:
  uint64_t sum_ = 0;
  bool odd_ = false;
};

// The UDP checksum's pseudo-header (RFC 768).
void AddPseudoHeader(OnesSum &Sum, uint32_t Src, uint32_t Dst, uint16_t Length) {
  uint8_t Pseudo[12] = {uint8_t(Src >> 24), uint8_t(Src >> 16), uint8_t(Src >> 8), uint8_t(Src),
                        uint8_t(Dst >> 24), uint8_t(Dst >> 16), uint8_t(Dst >> 8), uint8_t(Dst),
                        0,                  kUdpProtocol,      uint8_t(Length >> 8), uint8_t(Length)};
  Sum.Add(Pseudo, sizeof(Pseudo));
}

// Copies up to Length bytes from the start of the received data.
size_t CopyOut(const EFI_IP4_RECEIVE_DATA *RxData, uint8_t *Out, size_t Length) {
  size_t Done = 0;
  for (uint32_t I = 0; I < RxData->FragmentCount && Done < Length; I++) {
    size_t Take = std::min<size_t>(RxData->FragmentTable[I].FragmentLength, Length - Done);
    std::memcpy(Out + Done, RxData->FragmentTable[I].FragmentBuffer, Take);
    Done += Take;
  }
  return Done;
}

}  // namespace

std::string AddressText(uint32_t Host) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Host >> 24, (Host >> 16) & 0xFF, (Host >> 8) & 0xFF, Host & 0xFF);
  return Text;
}

std::string StatusText(EFI_STATUS Status) {
  UINTN Code = Status & ~EFI_MAX_BIT;
  if (!EFI_ERROR(Status) && Code < sizeof(kEfiWarningNames) / sizeof(kEfiWarningNames[0])) return kEfiWarningNames[Code];
  if (EFI_ERROR(Status) && Code >= 1 && Code <= sizeof(kEfiErrorNames) / sizeof(kEfiErrorNames[0]))
    return kEfiErrorNames[Code - 1];
  char Text[17];
  std::snprintf(Text, sizeof(Text), "%08llX", (unsigned long long)Status);
  return Text;
}

// One datagram in hand: its receive token, and the reply that points at it.
struct UdpEcho::Slot {
  UdpEcho *Owner = nullptr;
  EFI_IP4_COMPLETION_TOKEN Rx{};
  EFI_IP4_COMPLETION_TOKEN Tx{};
  EFI_IP4_RECEIVE_DATA *Held = nullptr;  // the request, until the reply is done
  bool Sending = false;
  uint8_t Header[kUdpHeaderLength] = {};
  EFI_IP4_OVERRIDE_DATA Override{};
  std::vector<uint8_t> TxStorage;  // EFI_IP4_TRANSMIT_DATA with its fragment table
  std::string Peer;                // "address:port" of the request
  uint32_t Payload = 0;

  EFI_IP4_TRANSMIT_DATA *TxData() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(TxStorage.data()); }
};

UdpEcho::UdpEcho(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint16_t Port, Logger Log)
    : ip4_(Ip4), station_(Station), port_(Port), log_(std::move(Log)) {}

std::unique_ptr<UdpEcho> UdpEcho::Start(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint16_t Port, Logger Log,
                                        EFI_STATUS *Status) {
  std::unique_ptr<UdpEcho> Echo(new UdpEcho(Ip4, Station, Port, std::move(Log)));
  for (size_t I = 0; I < kSlots; I++) {
    auto S = std::make_unique<Slot>();
    S->Owner = Echo.get();
    *Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, S.get(), &S->Rx.Event);
    if (!EFI_ERROR(*Status))
      *Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SentNotify, S.get(), &S->Tx.Event);
    if (EFI_ERROR(*Status)) return nullptr;  // the destructor closes what was made
    Echo->slots_.push_back(std::move(S));
  }
  for (auto &S : Echo->slots_) {
    *Status = Ip4->Receive(Ip4, &S->Rx);
    if (EFI_ERROR(*Status)) return nullptr;
  }
  *Status = EFI_SUCCESS;
  return Echo;
}

UdpEcho::~UdpEcho() {
  Stop();
  for (auto &S : slots_) {
    if (S->Rx.Event != nullptr) gBS->CloseEvent(S->Rx.Event);
    if (S->Tx.Event != nullptr) gBS->CloseEvent(S->Tx.Event);
  }
}

void UdpEcho::Stop() {
  if (stopping_) return;
  stopping_ = true;
  // The aborted tokens' notifications run when Cancel restores the TPL.
  ip4_->Cancel(ip4_, nullptr);
  // A reply still out reads its request: that one stays held.
  for (auto &S : slots_)
    if (!S->Sending) Recycle(*S);
}

void UdpEcho::Post(Slot &S) {
  if (stopping_) return;
  EFI_STATUS Status = ip4_->Receive(ip4_, &S.Rx);
  if (EFI_ERROR(Status)) log_("receive not posted: " + StatusText(Status));
}

void UdpEcho::Recycle(Slot &S) {
  if (S.Held == nullptr) return;
  gBS->SignalEvent(S.Held->RecycleSignal);
  S.Held = nullptr;
}

void EFIAPI UdpEcho::ReceivedNotify(EFI_EVENT, void *Context) {
  auto *S = static_cast<Slot *>(Context);
  S->Owner->OnReceived(*S);
}

void EFIAPI UdpEcho::SentNotify(EFI_EVENT, void *Context) {
  auto *S = static_cast<Slot *>(Context);
  S->Owner->OnSent(*S);
}

void UdpEcho::OnReceived(Slot &S) {
  if (S.Rx.Status == EFI_ABORTED || stopping_) {
    if (S.Rx.Packet.RxData != nullptr && !EFI_ERROR(S.Rx.Status)) gBS->SignalEvent(S.Rx.Packet.RxData->RecycleSignal);
    return;
  }
  EFI_IP4_RECEIVE_DATA *RxData = S.Rx.Packet.RxData;
  if (EFI_ERROR(S.Rx.Status) || RxData == nullptr) {
    // An ICMP error report or a failed receive: nothing to answer.
    if (RxData != nullptr) gBS->SignalEvent(RxData->RecycleSignal);
    Post(S);
    return;
  }
  S.Held = RxData;

  // Untrusted: the UDP header and its length first, then the checksum.
  uint8_t Udp[kUdpHeaderLength];
  const EFI_IP4_HEADER *Ip = RxData->Header;
  uint32_t Src = HostOf(Ip->SourceAddress);
  uint32_t Dst = HostOf(Ip->DestinationAddress);
  bool Usable = RxData->DataLength >= kUdpHeaderLength && CopyOut(RxData, Udp, sizeof(Udp)) == sizeof(Udp);
  uint16_t Length = Usable ? Be16(Udp + 4) : 0;
  S.Peer = AddressText(Src) + ":" + std::to_string(Usable ? Be16(Udp) : 0);
  if (!Usable || Length < kUdpHeaderLength || Length > RxData->DataLength) {
    stats_.Dropped++;
    log_("dropped: malformed UDP datagram from " + S.Peer);
    Usable = false;
  } else if (Be16(Udp + 2) != port_) {
    stats_.Dropped++;
    Usable = false;
  } else if (Be16(Udp + 6) != 0) {
    OnesSum Sum;
    AddPseudoHeader(Sum, Src, Dst, Length);
    size_t Left = Length;
    for (uint32_t I = 0; I < RxData->FragmentCount && Left > 0; I++) {
      size_t Take = std::min<size_t>(RxData->FragmentTable[I].FragmentLength, Left);
      Sum.Add(static_cast<const uint8_t *>(RxData->FragmentTable[I].FragmentBuffer), Take);
      Left -= Take;
    }
    if (Sum.Folded() != 0xFFFF) {
      stats_.Dropped++;
      log_("dropped: bad UDP checksum from " + S.Peer);
      Usable = false;
    }
  }
  if (!Usable) {
    Recycle(S);
    Post(S);
    return;
  }

  // The reply: our header, then the request's payload where it lies.
  S.Payload = Length - kUdpHeaderLength;
  PutBe16(S.Header, port_);
  std::memcpy(S.Header + 2, Udp, 2);
  PutBe16(S.Header + 4, Length);
  PutBe16(S.Header + 6, 0);
  std::vector<EFI_IP4_FRAGMENT_DATA> Fragments = {{kUdpHeaderLength, S.Header}};
  size_t Skip = kUdpHeaderLength;
  size_t Left = S.Payload;
  for (uint32_t I = 0; I < RxData->FragmentCount && Left > 0; I++) {
    auto *Base = static_cast<uint8_t *>(RxData->FragmentTable[I].FragmentBuffer);
    size_t Size = RxData->FragmentTable[I].FragmentLength;
    if (Skip >= Size) {
      Skip -= Size;
      continue;
    }
    size_t Take = std::min(Size - Skip, Left);
    Fragments.push_back({uint32_t(Take), Base + Skip});
    Left -= Take;
    Skip = 0;
  }
  OnesSum Sum;
  AddPseudoHeader(Sum, station_, Src, Length);
  for (const EFI_IP4_FRAGMENT_DATA &F : Fragments) Sum.Add(static_cast<const uint8_t *>(F.FragmentBuffer), F.FragmentLength);
  uint16_t Checksum = uint16_t(~Sum.Folded());
  PutBe16(S.Header + 6, Checksum == 0 ? 0xFFFF : Checksum);

  S.TxStorage.assign(std::max(sizeof(EFI_IP4_TRANSMIT_DATA), offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) +
                                                                 Fragments.size() * sizeof(EFI_IP4_FRAGMENT_DATA)),
                     0);
  EFI_IP4_TRANSMIT_DATA *Tx = S.TxData();
  Tx->DestinationAddress = AddressOf(Src);
  S.Override = {AddressOf(station_), AddressOf(0), kUdpProtocol, 0, 64,
                (Be16(reinterpret_cast<const uint8_t *>(&Ip->Fragmentation)) & kDontFragment) ? TRUE : FALSE};
  Tx->OverrideData = &S.Override;
  Tx->TotalDataLength = Length;
  Tx->FragmentCount = uint32_t(Fragments.size());
  std::memcpy(Tx->FragmentTable, Fragments.data(), Fragments.size() * sizeof(EFI_IP4_FRAGMENT_DATA));
  S.Tx.Packet.TxData = Tx;
  S.Sending = true;
  EFI_STATUS Status = ip4_->Transmit(ip4_, &S.Tx);
  if (EFI_ERROR(Status)) {
    S.Sending = false;
    stats_.Refused++;
    log_("echo refused for " + S.Peer + " (" + std::to_string(S.Payload) + " bytes" +
         (S.Override.DoNotFragment ? ", don't-fragment" : "") + "): " + StatusText(Status));
    Recycle(S);
    Post(S);
  }
}

void UdpEcho::OnSent(Slot &S) {
  S.Sending = false;
  if (EFI_ERROR(S.Tx.Status)) {
    stats_.Refused++;
    if (!stopping_) log_("echo to " + S.Peer + " failed: " + StatusText(S.Tx.Status));
  } else {
    stats_.Echoed++;
    log_("echo " + std::to_string(S.Payload) + " bytes to " + S.Peer);
  }
  Recycle(S);
  Post(S);
}

}  // namespace corvanesim
