/*
 * Drives one UDP probe over an IP4 child through three event callbacks that share a single probe
 * object. The timer callback sends a datagram when none is in flight and no ICMP error has been
 * counted, the sent callback frees the transmit buffers for the next tick, and the received
 * callback decodes what came back and posts the receive again. The flags sending_ and stopping_
 * keep these paths apart: the first guards the one transmit token and its buffers, the second ends
 * sending and re-posting before anything is cancelled or closed.
 */
#include "UdpProbe.h"

#include <algorithm>
#include <cstring>

#include "UdpEcho.h"
#include "runtime/BootServices.h"

namespace corvanesim {
namespace {

constexpr uint8_t kUdpProtocol = 17;
constexpr uint32_t kUdpHeaderLength = 8;
constexpr uint32_t kIcmpHeaderLength = 8;
constexpr uint64_t kOneSecond = 10'000'000;  // 100 ns units
const char kText[] = "probe!!!";           // 8 bytes of payload

uint16_t Be16(const uint8_t *P) { return uint16_t(P[0] << 8 | P[1]); }
void PutBe16(uint8_t *P, uint16_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
uint32_t HostOf(const EFI_IPv4_ADDRESS &A) {
  return uint32_t(A.Addr[0]) << 24 | uint32_t(A.Addr[1]) << 16 | uint32_t(A.Addr[2]) << 8 | A.Addr[3];
}
uint32_t Be32(const uint8_t *P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
EFI_IPv4_ADDRESS AddressOf(uint32_t Host) {
  return {{uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)}};
}

// The UDP checksum (RFC 768) of an even-length datagram.
uint16_t UdpChecksum(uint32_t Src, uint32_t Dst, const uint8_t *Datagram, size_t Length) {
  // Starts with the pseudo-header: both addresses as 16-bit halves, the protocol and the UDP
  // length. The 64-bit sum holds all carries until they are folded back into 16 bits.
  uint64_t Sum = (Src >> 16) + (Src & 0xFFFF) + (Dst >> 16) + (Dst & 0xFFFF) + kUdpProtocol + Length;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += Be16(Datagram + I);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  uint16_t Checksum = uint16_t(~Sum);
  // Over IPv4 a zero checksum field means that none was computed, so a result of 0 goes out as its
  // ones' complement equal, 0xFFFF.
  return Checksum == 0 ? 0xFFFF : Checksum;
}

}  // namespace

UdpProbe::UdpProbe(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint32_t Target, uint16_t Port, Logger Log)
    : ip4_(Ip4), station_(Station), target_(Target), port_(Port), log_(std::move(Log)) {}

std::unique_ptr<UdpProbe> UdpProbe::Start(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint32_t Target, uint16_t Port,
                                          Logger Log, EFI_STATUS *Status) {
  // The callbacks get this heap address as their context, so it stays valid when the unique_ptr is
  // moved to the caller.
  std::unique_ptr<UdpProbe> Probe(new UdpProbe(Ip4, Station, Target, Port, std::move(Log)));
  *Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, Probe.get(), &Probe->rx_.Event);
  if (!EFI_ERROR(*Status))
    *Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SentNotify, Probe.get(), &Probe->tx_.Event);
  if (!EFI_ERROR(*Status))
    *Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, Probe.get(), &Probe->timer_);
  // Posted before the timer is armed, so that a receive is already pending when the first probe
  // goes out.
  if (!EFI_ERROR(*Status)) *Status = Ip4->Receive(Ip4, &Probe->rx_);
  if (!EFI_ERROR(*Status)) *Status = gBS->SetTimer(Probe->timer_, TimerPeriodic, kOneSecond);
  if (EFI_ERROR(*Status)) return nullptr;  // the destructor undoes what was made
  return Probe;
}

UdpProbe::~UdpProbe() {
  Stop();
  if (timer_ != nullptr) gBS->CloseEvent(timer_);
  if (rx_.Event != nullptr) gBS->CloseEvent(rx_.Event);
  if (tx_.Event != nullptr) gBS->CloseEvent(tx_.Event);
}

void UdpProbe::Stop() {
  if (stopping_) return;
  // Set before the cancel, so that callbacks the cancel triggers neither post the receive again
  // nor send.
  stopping_ = true;
  if (timer_ != nullptr) gBS->SetTimer(timer_, TimerCancel, 0);
  // A null token cancels every pending transmit and receive of the child.
  ip4_->Cancel(ip4_, nullptr);
}

void EFIAPI UdpProbe::TimerNotify(EFI_EVENT, void *Context) {
  auto *Probe = static_cast<UdpProbe *>(Context);
  if (!Probe->stopping_ && !Probe->sending_ && Probe->errors_ == 0) Probe->Send();
}

void UdpProbe::Send() {
  PutBe16(datagram_, kSourcePort);
  PutBe16(datagram_ + 2, port_);
  PutBe16(datagram_ + 4, sizeof(datagram_));
  // The checksum field must be zero while the datagram is summed; the result then replaces it.
  PutBe16(datagram_ + 6, 0);
  std::memcpy(datagram_ + kUdpHeaderLength, kText, sizeof(datagram_) - kUdpHeaderLength);
  PutBe16(datagram_ + 6, UdpChecksum(station_, target_, datagram_, sizeof(datagram_)));
  txData_ = {};
  txData_.DestinationAddress = AddressOf(target_);
  txData_.TotalDataLength = sizeof(datagram_);
  txData_.FragmentCount = 1;
  txData_.FragmentTable[0] = {sizeof(datagram_), datagram_};
  tx_.Packet.TxData = &txData_;
  // On refusal the flag is taken back below; left set, it would keep the timer from sending again.
  sending_ = true;
  EFI_STATUS Status = ip4_->Transmit(ip4_, &tx_);
  if (EFI_ERROR(Status)) {
    sending_ = false;
    log_("probe refused: " + StatusText(Status));
  }
}

void EFIAPI UdpProbe::SentNotify(EFI_EVENT, void *Context) {
  auto *Probe = static_cast<UdpProbe *>(Context);
  Probe->sending_ = false;
  if (EFI_ERROR(Probe->tx_.Status)) {
    if (!Probe->stopping_) Probe->log_("probe failed: " + StatusText(Probe->tx_.Status));
    return;
  }
  Probe->sent_++;
  Probe->log_("probe sent to " + AddressText(Probe->target_) + ":" + std::to_string(Probe->port_));
}

void EFIAPI UdpProbe::ReceivedNotify(EFI_EVENT, void *Context) { static_cast<UdpProbe *>(Context)->OnReceived(); }

void UdpProbe::OnReceived() {
  EFI_IP4_RECEIVE_DATA *RxData = rx_.Packet.RxData;
  if (rx_.Status == EFI_ABORTED || RxData == nullptr) return;
  if (rx_.Status == EFI_ICMP_ERROR) {
    // Untrusted: the ICMP header, the quoted header's length, then its UDP
    // ports, each only when that much arrived.
    uint8_t Bytes[kIcmpHeaderLength + 60 + kUdpHeaderLength] = {};
    size_t Have = 0;
    for (uint32_t I = 0; I < RxData->FragmentCount && Have < sizeof(Bytes); I++) {
      size_t Take = std::min<size_t>(RxData->FragmentTable[I].FragmentLength, sizeof(Bytes) - Have);
      std::memcpy(Bytes + Have, RxData->FragmentTable[I].FragmentBuffer, Take);
      Have += Take;
    }
    std::string Line = "icmp error from " + AddressText(HostOf(RxData->Header->SourceAddress));
    if (Have >= kIcmpHeaderLength + 20) {
      Line += ": type " + std::to_string(Bytes[0]) + " code " + std::to_string(Bytes[1]);
      // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
      size_t QuotedLength = size_t(Bytes[kIcmpHeaderLength] & 0x0F) * 4;
      const uint8_t *Quoted = Bytes + kIcmpHeaderLength;
      // Only the two ports are needed, so 4 bytes past the quoted header suffice: 8 + 20 + 4 = 32
      // for a header without options.
      if (QuotedLength >= 20 && Have >= kIcmpHeaderLength + QuotedLength + 4 && Quoted[9] == kUdpProtocol)
        Line += ", quoting udp " + std::to_string(Be16(Quoted + QuotedLength)) + " -> " +
                AddressText(Be32(Quoted + 16)) + ":" + std::to_string(Be16(Quoted + QuotedLength + 2));
    }
    // Counts even an error too short to decode, and the first one ends the timer's sending.
    errors_++;
    log_(Line);
  } else if (!EFI_ERROR(rx_.Status)) {
    log_("probe child received a datagram from " + AddressText(HostOf(RxData->Header->SourceAddress)));
  }
  // Hands the buffers back to the IP4 driver, so it must follow the last read of RxData.
  gBS->SignalEvent(RxData->RecycleSignal);
  if (!stopping_) {
    EFI_STATUS Status = ip4_->Receive(ip4_, &rx_);
    if (EFI_ERROR(Status)) log_("probe receive not posted: " + StatusText(Status));
  }
}

}  // namespace corvanesim
