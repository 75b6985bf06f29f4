// The UDP4 and MTFTP4 drivers loaded over the IPv4 driver on the in-memory
// wire, with an address child holding 10.0.0.1 and the peer 10.0.0.2
// known to ARP, and UDP datagrams built and read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../corvane/Ip4InstanceTestSupport.h"
#include "mtftp4/Mtftp4Driver.h"
#include "udp4/Udp4Driver.h"
#include "uefi/protocol/Mtftp4.h"
#include "uefi/protocol/Udp4.h"

namespace udptest {

using insttest::Addr;
using insttest::Be16;
using insttest::Bytes;
using insttest::InDatagram;
using insttest::Ip;
using insttest::OnesSum;
using insttest::Pattern;
using insttest::PutBe16;
using insttest::PutBe32;

inline constexpr const char *kStation = "10.0.0.1";
inline constexpr const char *kPeer = "10.0.0.2";

// A UDP datagram (RFC 768) with its checksum over the pseudo-header (none
// when Checksum is false).
inline Bytes UdpBytes(UINT32 Src, UINT32 Dst, UINT16 SrcPort, UINT16 DstPort, const Bytes &Payload,
                      bool Checksum = true) {
  // The 8 is the UDP header. The vector starts zero-filled, so the checksum field at offset 6 is 0
  // while the sum is taken and stays 0, UDP's mark for no checksum, when Checksum is false.
  Bytes U(8 + Payload.size());
  PutBe16(U, 0, SrcPort);
  PutBe16(U, 2, DstPort);
  PutBe16(U, 4, (UINT16)U.size());
  std::copy(Payload.begin(), Payload.end(), U.begin() + 8);
  if (Checksum) {
    Bytes Pseudo(12);
    PutBe32(Pseudo, 0, Src);
    PutBe32(Pseudo, 4, Dst);
    Pseudo[9] = 17;
    PutBe16(Pseudo, 10, (UINT16)U.size());
    // The pseudo-header's sum is the starting value for the sum over the datagram. A result of 0
    // goes out as 0xFFFF, its equal in ones' complement, because a 0 in the field would mean that
    // no checksum was made.
    UINT16 Sum = (UINT16)~OnesSum(U.data(), U.size(), OnesSum(Pseudo.data(), Pseudo.size()));
    PutBe16(U, 6, Sum == 0 ? 0xFFFF : Sum);
  }
  return U;
}

struct SentUdp {
  UINT32 Src = 0, Dst = 0;
  UINT16 SrcPort = 0, DstPort = 0;
  bool ChecksumOk = false;
  UINT8 Ttl = 0;
  Bytes Payload;
};

class UdpStackFixture : public insttest::Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // set-up would go on over a half-built stack.
    if (HasFatalFailure()) return;
    // Holds the address (its interface answers ARP) and takes no UDP: an
    // experimental protocol number (RFC 3692).
    Holder = NewChild();
    EFI_IP4_CONFIG_DATA HolderConfig = OwnConfig(kStation, "255.255.255.0", 253);
    ASSERT_EQ(Holder.Ip4->Configure(Holder.Ip4, &HolderConfig), EFI_SUCCESS);
    LearnPeer(Ip(kPeer), Ip(kStation));
    UdpImage = Fw().Protocols().CreateImage(Udp4DriverEntryPoint);
    ASSERT_EQ(Bs()->StartImage(UdpImage, nullptr, nullptr), EFI_SUCCESS);
    MtftpImage = Fw().Protocols().CreateImage(Mtftp4DriverEntryPoint);
    ASSERT_EQ(Bs()->StartImage(MtftpImage, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Bs()->HandleProtocol(Nic->ServiceHandle(), &gEfiUdp4ServiceBindingProtocolGuid,
                                   reinterpret_cast<void **>(&UdpBinding)),
              EFI_SUCCESS);
    ASSERT_EQ(Bs()->HandleProtocol(Nic->ServiceHandle(), &gEfiMtftp4ServiceBindingProtocolGuid,
                                   reinterpret_cast<void **>(&MtftpBinding)),
              EFI_SUCCESS);
  }

  // Children go before the images that serve them, and MTFTP before the UDP it runs over; the base
  // class follows with the layers below.
  void BeforeTeardown() override {
    Wire().ReleaseAll(EFI_SUCCESS);
    Settle();
    // A test may have destroyed a child itself, so handles that are no longer valid are passed
    // over.
    for (EFI_HANDLE H : MtftpChildren)
      if (Fw().Protocols().IsHandle(H)) EXPECT_EQ(MtftpBinding->DestroyChild(MtftpBinding, H), EFI_SUCCESS);
    for (EFI_HANDLE H : UdpChildren)
      if (Fw().Protocols().IsHandle(H)) EXPECT_EQ(UdpBinding->DestroyChild(UdpBinding, H), EFI_SUCCESS);
    if (MtftpImage != nullptr) EXPECT_EQ(Bs()->UnloadImage(MtftpImage), EFI_SUCCESS);
    if (UdpImage != nullptr) EXPECT_EQ(Bs()->UnloadImage(UdpImage), EFI_SUCCESS);
    Ip4InstanceFixture::BeforeTeardown();
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failure
  // the result may be null. The child comes back unconfigured and is destroyed at teardown.
  EFI_UDP4_PROTOCOL *NewUdp(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(UdpBinding->CreateChild(UdpBinding, &H), EFI_SUCCESS);
    UdpChildren.push_back(H);
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(H, &gEfiUdp4ProtocolGuid, reinterpret_cast<void **>(&Udp)), EFI_SUCCESS);
    if (Handle != nullptr) *Handle = H;
    return Udp;
  }
  EFI_MTFTP4_PROTOCOL *NewMtftp(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(MtftpBinding->CreateChild(MtftpBinding, &H), EFI_SUCCESS);
    MtftpChildren.push_back(H);
    EFI_MTFTP4_PROTOCOL *M = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(H, &gEfiMtftp4ProtocolGuid, reinterpret_cast<void **>(&M)), EFI_SUCCESS);
    if (Handle != nullptr) *Handle = H;
    return M;
  }

  static EFI_UDP4_CONFIG_DATA UdpConfig(UINT16 Port, const char *Station = kStation) {
    // Fields not set here are zero: UseDefaultAddress is false, so the given station address
    // counts, and no remote address or port is fixed.
    EFI_UDP4_CONFIG_DATA C = {};
    C.StationAddress = Addr(Station);
    C.SubnetMask = Addr("255.255.255.0");
    C.StationPort = Port;
    C.TimeToLive = 64;
    return C;
  }

  // A datagram from the peer (or From) to our station.
  void InjectUdp(UINT16 SrcPort, UINT16 DstPort, const Bytes &Payload, const char *From = kPeer,
                 bool Checksum = true) {
    InDatagram D;
    D.Src = Ip(From);
    D.Dst = Ip(kStation);
    InjectFragmented(D, UdpBytes(D.Src, D.Dst, SrcPort, DstPort, Payload, Checksum));
  }
  // The peer's ICMP port unreachable (type 3 code 3) for a UDP datagram we
  // sent: the quoted IPv4 header and the first 8 bytes of the datagram.
  void InjectPortUnreachable(const Bytes &SentUdp) {
    Bytes Quoted(20);
    Quoted[0] = 0x45;
    PutBe16(Quoted, 2, (UINT16)(20 + SentUdp.size()));
    Quoted[8] = 64;
    Quoted[9] = 17;
    PutBe32(Quoted, 12, Ip(kStation));
    PutBe32(Quoted, 16, Ip(kPeer));
    PutBe16(Quoted, 10, (UINT16)~OnesSum(Quoted.data(), 20));
    // The datagram passed in includes its UDP header and must be at least 8 bytes long, since that
    // much is copied from it. The length field above still gives its full size.
    Quoted.insert(Quoted.end(), SentUdp.begin(), SentUdp.begin() + 8);
    Bytes Icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    Icmp.insert(Icmp.end(), Quoted.begin(), Quoted.end());
    PutBe16(Icmp, 2, (UINT16)~OnesSum(Icmp.data(), Icmp.size()));
    InDatagram D;
    D.Src = Ip(kPeer);
    D.Dst = Ip(kStation);
    D.Protocol = 1;
    D.Payload = Icmp;
    Inject(D);
  }
  // Sends the IPv4 payload in 1480-byte pieces as a peer would.
  void InjectFragmented(InDatagram D, const Bytes &Payload) {
    // Pieces of one payload share an identification and the next call takes a new one, so that the
    // receiver does not mix two datagrams. The first call uses 101.
    static UINT16 Id = 100;
    D.Id = ++Id;
    // The end test is at the bottom so that an empty payload still sends one datagram. 1480 is a
    // multiple of 8, as fragment offsets count 8-byte units: 3000 bytes go as 1480, 1480 and 40,
    // with Fragment 0x2000, 0x20B9 and 0x0172.
    for (size_t Offset = 0;; Offset += 1480) {
      size_t End = std::min(Payload.size(), Offset + 1480);
      D.Fragment = (UINT16)(Offset / 8 | (End < Payload.size() ? 0x2000 : 0));
      D.Payload.assign(Payload.begin() + Offset, Payload.begin() + End);
      Inject(D);
      if (End == Payload.size()) break;
    }
  }

  // The UDP datagrams sent since the last call (one frame each).
  std::vector<SentUdp> TakeUdp() {
    std::vector<SentUdp> Out;
    for (const insttest::SentDatagram &D : TakeIp()) {
      // Datagrams of other protocols taken from TakeIp are dropped here, not kept for a later
      // call; the length test protects the header reads below.
      if (D.Protocol != 17 || D.Payload.size() < 8) continue;
      SentUdp U;
      U.Src = D.Src;
      U.Dst = D.Dst;
      U.Ttl = D.Ttl;
      U.SrcPort = Be16(&D.Payload[0]);
      U.DstPort = Be16(&D.Payload[2]);
      Bytes Pseudo(12);
      PutBe32(Pseudo, 0, D.Src);
      PutBe32(Pseudo, 4, D.Dst);
      Pseudo[9] = 17;
      PutBe16(Pseudo, 10, (UINT16)D.Payload.size());
      // Summing a datagram together with its checksum gives 0xFFFF when it is right. A field of 0
      // counts as not ok, so a sender that leaves the checksum out is noticed.
      U.ChecksumOk = Be16(&D.Payload[6]) != 0 &&
                     OnesSum(D.Payload.data(), D.Payload.size(), OnesSum(Pseudo.data(), Pseudo.size())) == 0xFFFF;
      U.Payload.assign(D.Payload.begin() + 8, D.Payload.end());
      Out.push_back(std::move(U));
    }
    return Out;
  }

  Child Holder;
  EFI_HANDLE UdpImage = nullptr;
  EFI_HANDLE MtftpImage = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *MtftpBinding = nullptr;
  std::vector<EFI_HANDLE> UdpChildren;
  std::vector<EFI_HANDLE> MtftpChildren;
};

}  // namespace udptest
