/*
 * Wraps the C-style UDP echo in an object that owns its handle from Start to destruction, passes
 * its log lines to a std::function and copies out its counters, with helpers that format addresses
 * and statuses.
 */
#include "UdpEcho.h"

#include <cstdio>

#include "ip4echo/UdpEcho.h"
#include "runtime/StatusName.h"

namespace corvanesim {

std::string AddressText(uint32_t Host) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Host >> 24, (Host >> 16) & 0xFF, (Host >> 8) & 0xFF, Host & 0xFF);
  return Text;
}

std::string StatusText(EFI_STATUS Status) {
  if (const CHAR8 *Name = EfiStatusName(Status)) return Name;
  char Text[17];
  std::snprintf(Text, sizeof(Text), "%08llX", (unsigned long long)Status);
  return Text;
}

std::unique_ptr<UdpEcho> UdpEcho::Start(EFI_IP4_PROTOCOL *Ip4, uint32_t Station, uint16_t Port, Logger Log,
                                        EFI_STATUS *Status) {
  std::unique_ptr<UdpEcho> Echo(new UdpEcho(std::move(Log)));
  UDP_ECHO_CONFIG Config{};
  Config.Ip4 = Ip4;
  // Highest byte first: 0x0A000001 becomes 10, 0, 0, 1.
  Config.Station = {{uint8_t(Station >> 24), uint8_t(Station >> 16), uint8_t(Station >> 8), uint8_t(Station)}};
  Config.Port = Port;
  Config.Log = [](VOID *Context, UdpEchoNote, const CHAR8 *Line) {
    auto *Self = static_cast<UdpEcho *>(Context);
    if (Self->log_) Self->log_(Line);
  };
  // The object is on the heap, so this pointer stays valid when the unique_ptr is moved to the
  // caller.
  Config.LogContext = Echo.get();
  *Status = UdpEchoStart(&Config, &Echo->echo_);
  if (EFI_ERROR(*Status)) return nullptr;
  return Echo;
}

UdpEcho::~UdpEcho() { UdpEchoFree(echo_); }

void UdpEcho::Stop() { UdpEchoStop(echo_); }

EchoStats UdpEcho::Stats() const {
  const UDP_ECHO_STATS S = UdpEchoGetStats(echo_);
  return {S.Echoed, S.Refused, S.Dropped};
}

}  // namespace corvanesim
