// A UDP probe over one EFI_IP4_PROTOCOL child of protocol 17 that accepts
// ICMP errors: once a second, while no error has come back, it sends a
// small datagram from port kSourcePort to a target address and port, and it
// reports the ICMP error report that answers one (a host with the port
// closed sends destination unreachable, port unreachable), which the child
// receives with the token's Status EFI_ICMP_ERROR. Through the child's
// Transmit and Receive only; runs at the firmware's TPL_CALLBACK
// notifications, Start and Stop at TPL_APPLICATION.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/protocol/Ip4.h"

namespace corvanesim {

class UdpProbe {
 public:
  using Logger = std::function<void(const std::string &line)>;

  static constexpr uint16_t kSourcePort = 40000;

  // Ip4 is a configured child accepting ICMP errors; Station is its address
  // (host order). Posts the receive and arms the one-second timer. Null
  // with *Status set on failure.
  static std::unique_ptr<UdpProbe> Start(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint32_t Target, uint16_t Port,
                                         Logger Log, EFI_STATUS *Status);
  ~UdpProbe();
  UdpProbe(const UdpProbe &) = delete;
  UdpProbe &operator=(const UdpProbe &) = delete;

  // Stops the timer, cancels what is pending, gives back what is held.
  void Stop();

  uint64_t Sent() const { return sent_; }
  uint64_t Errors() const { return errors_; }

 private:
  UdpProbe(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint32_t Target, uint16_t Port, Logger Log);
  void Send();
  void OnReceived();
  static void EFIAPI TimerNotify(EFI_EVENT Event, void *Context);
  static void EFIAPI ReceivedNotify(EFI_EVENT Event, void *Context);
  static void EFIAPI SentNotify(EFI_EVENT Event, void *Context);

  EFI_IP4_PROTOCOL *ip4_;
  uint32_t station_;
  uint32_t target_;
  uint16_t port_;
  Logger log_;
  EFI_EVENT timer_ = nullptr;
  EFI_IP4_COMPLETION_TOKEN rx_{};
  EFI_IP4_COMPLETION_TOKEN tx_{};
  EFI_IP4_TRANSMIT_DATA txData_{};
  uint8_t datagram_[16] = {};
  bool sending_ = false;
  bool stopping_ = false;
  uint64_t sent_ = 0;
  uint64_t errors_ = 0;
};

}  // namespace corvanesim
