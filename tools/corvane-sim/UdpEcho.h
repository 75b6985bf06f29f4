// A UDP echo server over one EFI_IP4_PROTOCOL child of protocol 17: every
// datagram to its port goes back to its sender with the same payload, the
// ports swapped and the UDP checksum computed, through the child's Receive
// and Transmit only. The reply points at the received data (no copy) and
// recycles it once the transmit is done. A request sent with don't-fragment
// is answered with don't-fragment, so a reply too large for the link is
// refused by the driver rather than cut (it is logged and dropped).
//
// Datagrams with a bad UDP checksum, for another port or too short for
// their length field are dropped and logged. Runs at the firmware's
// TPL_CALLBACK notifications; Start and Stop at TPL_APPLICATION.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/protocol/Ip4.h"

namespace corvanesim {

struct EchoStats {
  uint64_t Echoed = 0;
  uint64_t Refused = 0;      // Transmit refused or the link failed the reply
  uint64_t Dropped = 0;      // not for us, malformed, bad checksum
};

class UdpEcho {
 public:
  using Logger = std::function<void(const std::string &line)>;

  // Slots: datagrams in hand at once (receive tokens posted).
  static constexpr size_t kSlots = 8;

  // Ip4 is a configured child; Station is its address (host order), the
  // source of every reply. Posts the receives. Null with *Status set when a
  // receive cannot be posted.
  static std::unique_ptr<UdpEcho> Start(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint16_t Port, Logger Log,
                                        EFI_STATUS *Status);
  ~UdpEcho();
  UdpEcho(const UdpEcho &) = delete;
  UdpEcho &operator=(const UdpEcho &) = delete;

  // Cancels what is pending and gives back every datagram held; no more
  // receives are posted. The child itself is left to the caller.
  void Stop();

  const EchoStats &Stats() const { return stats_; }

 private:
  struct Slot;
  UdpEcho(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint16_t Port, Logger Log);
  void Post(Slot &S);
  void OnReceived(Slot &S);
  void OnSent(Slot &S);
  void Recycle(Slot &S);
  static void EFIAPI ReceivedNotify(EFI_EVENT Event, void *Context);
  static void EFIAPI SentNotify(EFI_EVENT Event, void *Context);

  EFI_IP4_PROTOCOL *ip4_;
  uint32_t station_;
  uint16_t port_;
  Logger log_;
  bool stopping_ = false;
  EchoStats stats_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// "10.0.0.1".
std::string AddressText(uint32_t HostOrder);
// The name a "%r" would print.
std::string StatusText(EFI_STATUS Status);

}  // namespace corvanesim
