// A started IPv4 service on a simulated controller over the in-memory wire,
// for the interface and receive tests: frames are built as bytes, injected
// and captured; a child can be bound to an interface by hand (its record
// filled the way configuration will fill it) to watch demultiplexing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Ip4DriverTestSupport.h"
#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Input.h"
#include "netbuf/NetBuffer.h"
#include "netbuf/NetUtil.h"
#include "runtime/List.h"
#include "runtime/TplGuard.h"
#include "sim/net/MemoryWire.h"

namespace ip4test {

using Frame = std::vector<UINT8>;

inline constexpr sim::MacAddress kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr sim::MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr UINT32 kOurIp = 0x0A000001;   // 10.0.0.1/24
inline constexpr UINT32 kPeerIp = 0x0A000002;  // 10.0.0.2
inline constexpr UINT32 kMask = 0xFFFFFF00;

inline void PutBe16(Frame &F, size_t At, UINT16 V) {
  F[At] = (UINT8)(V >> 8);
  F[At + 1] = (UINT8)V;
}
inline void PutBe32(Frame &F, size_t At, UINT32 V) {
  for (int I = 0; I < 4; I++) F[At + I] = (UINT8)(V >> (24 - 8 * I));
}

// An IPv4 datagram's bytes with a correct checksum.
struct Datagram {
  UINT32 Src = kPeerIp;
  UINT32 Dst = kOurIp;
  UINT8 Protocol = 17;
  UINT16 Id = 7;
  UINT16 Fragment = 0;  // flags and offset in 8-byte units
  std::vector<UINT8> Options;
  std::vector<UINT8> Payload = std::vector<UINT8>(32, 0x5A);

  Frame Bytes() const {
    size_t HeadLen = 20 + Options.size();
    Frame F(HeadLen + Payload.size());
    F[0] = (UINT8)(0x40 | (HeadLen / 4));
    PutBe16(F, 2, (UINT16)F.size());
    PutBe16(F, 4, Id);
    PutBe16(F, 6, Fragment);
    F[8] = 64;
    F[9] = Protocol;
    PutBe32(F, 12, Src);
    PutBe32(F, 16, Dst);
    std::copy(Options.begin(), Options.end(), F.begin() + 20);
    std::copy(Payload.begin(), Payload.end(), F.begin() + HeadLen);
    Checksum(F, HeadLen);
    return F;
  }
  static void Checksum(Frame &F, size_t HeadLen) {
    F[10] = F[11] = 0;
    UINT32 Sum = 0;
    for (size_t I = 0; I + 1 < HeadLen; I += 2) Sum += (UINT32)(F[I] << 8 | F[I + 1]);
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    PutBe16(F, 10, (UINT16)~Sum);
  }
};

inline Frame Ethernet(const Frame &Ip, UINT16 Type = 0x0800, sim::MacAddress Dst = kOurMac) {
  Frame F(Dst.begin(), Dst.end());
  F.insert(F.end(), kPeerMac.begin(), kPeerMac.end());
  F.push_back((UINT8)(Type >> 8));
  F.push_back((UINT8)Type);
  F.insert(F.end(), Ip.begin(), Ip.end());
  return F;
}

class Ip4RxFixture : public Ip4DriverFixture {
 protected:
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    Nic = AddController({.Mac = kOurMac});
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
  }
  void BeforeTeardown() override {
    for (IP4_INSTANCE_DATA *Child : Bound) Unbind(Child);
    Bound.clear();
    for (EFI_HANDLE Handle : ChildHandles) Service->Binding.DestroyChild(&Service->Binding, Handle);
    ChildHandles.clear();
    Ip4DriverFixture::BeforeTeardown();
  }

  sim::MemoryWire &Wire() { return *Nic->Memory(); }

  // Gives the default interface an address as address configuration will.
  void SetDefaultAddress(UINT32 Address = kOurIp, UINT32 Mask = kMask) {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    ASSERT_EQ(IpLinkSetAddress(Service->DefaultIf, Address, Mask), EFI_SUCCESS);
  }

  // A frame from the peer, handed up by MNP and through the receive path.
  void Receive(const Frame &Ip, UINT16 Type = 0x0800, sim::MacAddress Dst = kOurMac) {
    Wire().Inject(Ethernet(Ip, Type, Dst));
    Settle();
  }
  void ReceiveRaw(const Frame &EthernetFrame) {
    Wire().Inject(EthernetFrame);
    Settle();
  }
  // Runs what the link layer queued: the deferred procedures and MNP's
  // own (TPL_CALLBACK) recycle notifications.
  void Settle() {
    NetUtilDispatchDpc();
    Wire().Pump();
    NetUtilDispatchDpc();
  }
  void Tick(unsigned Seconds = 1) {
    Fw().Events().AdvanceSeconds(Seconds);
    Settle();
  }

  // A child of the service, bound by hand to Interface with Config.
  IP4_INSTANCE_DATA *BoundChild(const EFI_IP4_CONFIG_DATA &Config, IP4_LINK_INTERFACE *Interface = nullptr) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Service->Binding.CreateChild(&Service->Binding, &Handle), EFI_SUCCESS);
    ChildHandles.push_back(Handle);
    EFI_IP4_PROTOCOL *Protocol = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Protocol)), EFI_SUCCESS);
    IP4_INSTANCE_DATA *Child = CONTAINER_OF(Protocol, IP4_INSTANCE_DATA, Protocol);
    if (Interface == nullptr) Interface = Service->DefaultIf;
    Child->ConfigData = Config;
    Child->TxLifeTicks = (INTN)IpInstTimeoutTicks(Config.TransmitTimeout);
    Child->State = IP4_INSTANCE_CONFIGURED;
    Child->Interface = Interface;
    Interface->RefCnt++;
    InsertTailList(&Interface->IpInstances, &Child->InterfaceLink);
    Bound.push_back(Child);
    return Child;
  }
  void Unbind(IP4_INSTANCE_DATA *Child) {
    while (!IsListEmpty(&Child->Received)) {
      LIST_ENTRY *Link = Child->Received.ForwardLink;
      RemoveEntryList(Link);
      NbufFree(CONTAINER_OF(Link, NBUF, List));
    }
    Child->ReceivedCount = 0;
    RemoveEntryList(&Child->InterfaceLink);
    {
      TplGuard Tpl(gBS, TPL_CALLBACK);
      IpLinkFree(Child->Interface, Child);
    }
    Child->Interface = nullptr;
    Child->State = IP4_INSTANCE_UNCONFIGURED;
  }

  static EFI_IP4_CONFIG_DATA UdpConfig() {
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = 17;
    Config.UseDefaultAddress = TRUE;
    Config.AcceptBroadcast = TRUE;
    return Config;
  }

  static std::vector<NBUF *> Queue(IP4_INSTANCE_DATA *Child) {
    std::vector<NBUF *> Out;
    for (LIST_ENTRY *Link : ListLinks(&Child->Received)) Out.push_back(CONTAINER_OF(Link, NBUF, List));
    return Out;
  }

  // Receive buffers MNP has handed out and not had back.
  size_t FramesHeld() { return Nic->MnpStatistics().DeliveriesInUse; }

  sim::SimNetController *Nic = nullptr;
  IP4_SERVICE_DATA *Service = nullptr;
  std::vector<EFI_HANDLE> ChildHandles;
  std::vector<IP4_INSTANCE_DATA *> Bound;
};

}  // namespace ip4test
