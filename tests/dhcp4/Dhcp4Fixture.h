// Tests of the DHCP4 service run on a fresh simulated firmware with one
// controller over the in-memory wire, and a scripted DHCP server: an idle
// hook of the firmware reads every frame the client sends (so it answers
// during a synchronous Start too) and hands each DHCP message to the
// test's script, which injects what it wants.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "SimFixture.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"
#include "uefi/protocol/Dhcp4.h"

namespace dhcp4test {

using Bytes = std::vector<uint8_t>;
using sim::MacAddress;

inline constexpr MacAddress kClientMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr MacAddress kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr MacAddress kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr uint32_t kServerIp = 0x0a000001;   // 10.0.0.1
inline constexpr uint32_t kOfferedIp = 0x0a000032;  // 10.0.0.50
inline constexpr uint32_t kRouterIp = 0x0a0000fe;   // 10.0.0.254
inline constexpr uint32_t kDnsIp = 0x0a000035;      // 10.0.0.53
inline constexpr uint32_t kBroadcastIp = 0xffffffff;
inline constexpr uint64_t kSecond = 10'000'000;

inline uint16_t Be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]; }
inline void PutBe16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutBe32(Bytes &b, uint32_t v) {
  PutBe16(b, uint16_t(v >> 16));
  PutBe16(b, uint16_t(v));
}
inline Bytes Addr(uint32_t v) {
  Bytes b;
  PutBe32(b, v);
  return b;
}
inline uint32_t Host(const EFI_IPv4_ADDRESS &a) { return Be32(a.Addr); }
inline EFI_IPv4_ADDRESS Ip(uint32_t v) {
  return {{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
}

inline uint16_t Checksum(const uint8_t *data, size_t length, uint32_t sum = 0) {
  uint64_t total = sum;
  size_t i = 0;
  for (; i + 1 < length; i += 2) total += Be16(data + i);
  if (i < length) total += uint32_t(data[i]) << 8;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return uint16_t(total);
}

// One option: tag, then data.
struct Option {
  uint8_t Tag;
  Bytes Data;
};

// A DHCP message the client sent, with the frame around it.
struct ClientMessage {
  Bytes Frame;
  MacAddress EtherDestination{};
  uint32_t IpSource = 0, IpDestination = 0;
  bool IpChecksumOk = false, UdpChecksumOk = false;
  uint16_t SourcePort = 0, DestinationPort = 0;
  Bytes Dhcp;  // the message from the op byte
  uint8_t Type = 0;
  uint32_t Xid = 0;
  uint32_t Ciaddr = 0;
  std::vector<Option> Options;  // in order
  uint64_t SeenAt = 0;          // firmware time the server saw it
  const Option *Find(uint8_t tag) const {
    for (const Option &o : Options)
      if (o.Tag == tag) return &o;
    return nullptr;
  }
};

// Reads a frame the client sent; nullopt if it is not UDP/IPv4 to port 67.
std::optional<ClientMessage> ReadClientFrame(const Bytes &frame);

// A reply's parts; Build makes the frame from them.
struct Reply {
  uint8_t Type = 2;  // DHCPOFFER
  uint32_t Xid = 0;
  MacAddress Chaddr = kClientMac;
  uint32_t Yiaddr = kOfferedIp;
  std::vector<Option> Options;  // after the message type
  uint32_t IpDestination = kBroadcastIp;
  MacAddress EtherDestination = kBroadcastMac;
  bool BadUdpChecksum = false;
  bool BadIpChecksum = false;
  bool NoEnd = false;
  Bytes Raw;  // appended after the options (and the end, unless NoEnd)
  Bytes Build() const;
};

// The usual lease options: server id, lease, mask, router, DNS.
std::vector<Option> LeaseOptions(uint32_t lease = 3600, uint32_t server = kServerIp);

class Dhcp4Test : public SimFixture {
 protected:
  void SetUp() override;
  void BeforeTeardown() override;
  // The service's records from the boot-services pool (so that allocation
  // failures reach them) rather than the host heap.
  virtual bool ServiceFromPool() { return false; }

  sim::SimNetController &Nic() { return *nic_; }
  sim::MemoryWire &Wire() { return *nic_->Memory(); }
  EFI_SERVICE_BINDING_PROTOCOL *Binding() { return nic_->Dhcp4ServiceBinding(); }

  // A child; destroyed at teardown unless DestroyChild took it.
  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *handle = nullptr);
  void DestroyChild(EFI_HANDLE handle);
  EFI_HANDLE HandleOf(EFI_DHCP4_PROTOCOL *dhcp4);

  // Configures with the parameter request list {1, 3, 6} (as the IPv4
  // driver does) and the given counts and timeouts.
  EFI_STATUS Configure(EFI_DHCP4_PROTOCOL *dhcp4, std::vector<uint32_t> discover = {},
                       std::vector<uint32_t> request = {}, uint32_t clientAddress = 0);

  // The script: called with every DHCP message the client sends.
  std::function<void(const ClientMessage &)> Script;
  std::vector<ClientMessage> Seen;  // every message the server saw
  void Inject(const Reply &reply) { Wire().Inject(reply.Build()); }
  // Answers DISCOVER with an offer and REQUEST with an ACK (lease options).
  void ServeNormally(uint32_t lease = 3600);
  // Reads what was sent since the last look (the idle hook does this too).
  void PumpServer();

  EFI_DHCP4_MODE_DATA Mode(EFI_DHCP4_PROTOCOL *dhcp4);

  // The callback events, in order, with the firmware time of each.
  struct Called {
    EFI_DHCP4_STATE State;
    EFI_DHCP4_EVENT Event;
    uint64_t At;
  };
  std::vector<Called> Calls;
  std::map<EFI_DHCP4_EVENT, EFI_STATUS> Answers;  // what the callback answers per event
  static EFI_STATUS EFIAPI Callback(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE State,
                                    EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket);
  std::function<void(EFI_DHCP4_EVENT)> OnCall;  // runs inside the callback

  EFI_EVENT NewEvent(int *count);

 private:
  std::unique_ptr<sim::SimNetController> nic_;
  std::vector<EFI_HANDLE> children_;
  std::vector<EFI_EVENT> events_;
  std::vector<uint32_t> discoverTimeouts_, requestTimeouts_;
  EFI_DHCP4_PACKET_OPTION *requestList_ = nullptr;
  Bytes requestListBytes_;
  int hook_ = -1;
  bool serving_ = false;
};

}  // namespace dhcp4test
