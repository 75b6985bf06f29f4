// corvane-sim's UDP echo application: the echo of tools/ip4echo (the one
// Ip4Echo.efi runs on real firmware) over one EFI_IP4_PROTOCOL child, owned
// by an object and logging every line it notes (echoes and problems) to a
// std::function. See ip4echo/UdpEcho.h for what it answers and drops.
// Start and Stop at TPL_APPLICATION; the logger is called at TPL_CALLBACK.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uefi/protocol/Ip4.h"

struct UDP_ECHO;

namespace corvanesim {

struct EchoStats {
  uint64_t Echoed = 0;
  uint64_t Refused = 0;  // Transmit refused or the link failed the reply
  uint64_t Dropped = 0;  // not for us, malformed, bad checksum
};

class UdpEcho {
 public:
  using Logger = std::function<void(const std::string &line)>;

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

  EchoStats Stats() const;

 private:
  explicit UdpEcho(Logger Log) : log_(std::move(Log)) {}

  Logger log_;
  UDP_ECHO *echo_ = nullptr;
};

// "10.0.0.1".
std::string AddressText(uint32_t HostOrder);
// The name a "%r" would print.
std::string StatusText(EFI_STATUS Status);

}  // namespace corvanesim
