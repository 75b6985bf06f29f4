// A started IPv4 service on a simulated controller over the in-memory wire,
// with children used through EFI_IP4_PROTOCOL the way an upper driver uses
// them: transmit requests own their data, tokens count their signals, sent
// frames are read back as bytes and datagrams are injected as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeDhcp4.h"
#include "Ip4DriverTestSupport.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtil.h"
#include "runtime/List.h"
#include "runtime/TplGuard.h"
#include "sim/net/MemoryWire.h"

namespace insttest {

using Bytes = std::vector<UINT8>;

inline constexpr sim::MacAddress kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr sim::MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr sim::MacAddress kRouterMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFE};
inline constexpr sim::MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The service is a member of 224.0.0.1 from its creation on.
inline constexpr sim::MacAddress kAllSystemsMac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// Host-order address of dotted text.
inline UINT32 Ip(const char *Text) {
  unsigned A = 0, B = 0, C = 0, D = 0;
  EXPECT_EQ(std::sscanf(Text, "%u.%u.%u.%u", &A, &B, &C, &D), 4) << Text;
  return (A << 24) | (B << 16) | (C << 8) | D;
}
inline EFI_IPv4_ADDRESS Addr(const char *Text) {
  UINT32 Host = Ip(Text);
  return {{(UINT8)(Host >> 24), (UINT8)(Host >> 16), (UINT8)(Host >> 8), (UINT8)Host}};
}
inline UINT32 HostOf(const EFI_IPv4_ADDRESS &A) {
  return (UINT32)A.Addr[0] << 24 | (UINT32)A.Addr[1] << 16 | (UINT32)A.Addr[2] << 8 | A.Addr[3];
}
inline std::string Text(UINT32 Address) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
                Address & 0xFF);
  return Buffer;
}

inline UINT16 Be16(const UINT8 *P) { return (UINT16)(P[0] << 8 | P[1]); }
inline UINT32 Be32(const UINT8 *P) { return (UINT32)P[0] << 24 | (UINT32)P[1] << 16 | (UINT32)P[2] << 8 | P[3]; }
inline void PutBe16(Bytes &B, size_t At, UINT16 V) {
  B[At] = (UINT8)(V >> 8);
  B[At + 1] = (UINT8)V;
}
inline void PutBe32(Bytes &B, size_t At, UINT32 V) {
  for (int I = 0; I < 4; I++) B[At + I] = (UINT8)(V >> (24 - 8 * I));
}
// The ones'-complement sum (RFC 1071) of Length bytes, folded.
inline UINT16 OnesSum(const UINT8 *P, size_t Length, UINT32 Sum = 0) {
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)(P[I] << 8 | P[I + 1]);
  if (Length % 2) Sum += (UINT32)(P[Length - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)Sum;
}

// A payload of Length bytes that differ from their neighbours.
inline Bytes Pattern(size_t Length, UINT8 Seed = 1) {
  Bytes Out(Length);
  for (size_t I = 0; I < Length; I++) Out[I] = (UINT8)(Seed + I * 7 + (I >> 8));
  return Out;
}

// One IPv4 datagram as it was put on the wire.
struct SentDatagram {
  sim::MacAddress DstMac{};
  UINT8 VersionIhl = 0;
  UINT32 HeaderLength = 0;
  UINT8 Tos = 0;
  UINT16 TotalLength = 0;
  UINT16 Id = 0;
  UINT16 Fragment = 0;
  UINT8 Ttl = 0;
  UINT8 Protocol = 0;
  bool ChecksumOk = false;
  UINT32 Src = 0;
  UINT32 Dst = 0;
  Bytes Options;
  Bytes Payload;

  UINT32 Offset() const { return (UINT32)(Fragment & 0x1FFF) * 8; }
  bool More() const { return (Fragment & 0x2000) != 0; }
  bool DontFragment() const { return (Fragment & 0x4000) != 0; }
};

// Parses an Ethernet frame carrying IPv4; false for anything else.
inline bool ParseIpFrame(const Bytes &Frame, SentDatagram *Out) {
  if (Frame.size() < 14 + 20 || Be16(&Frame[12]) != 0x0800) return false;
  std::memcpy(Out->DstMac.data(), Frame.data(), 6);
  const UINT8 *H = Frame.data() + 14;
  Out->VersionIhl = H[0];
  Out->HeaderLength = (H[0] & 0x0F) * 4u;
  Out->Tos = H[1];
  Out->TotalLength = Be16(H + 2);
  Out->Id = Be16(H + 4);
  Out->Fragment = Be16(H + 6);
  Out->Ttl = H[8];
  Out->Protocol = H[9];
  Out->Src = Be32(H + 12);
  Out->Dst = Be32(H + 16);
  if (Out->HeaderLength < 20 || 14 + (size_t)Out->TotalLength > Frame.size() || Out->TotalLength < Out->HeaderLength)
    return false;
  Out->ChecksumOk = OnesSum(H, Out->HeaderLength) == 0xFFFF;
  Out->Options.assign(H + 20, H + Out->HeaderLength);
  Out->Payload.assign(H + Out->HeaderLength, H + Out->TotalLength);
  return true;
}

// A datagram from a peer, header checksum filled in.
struct InDatagram {
  UINT32 Src = 0;
  UINT32 Dst = 0;
  UINT8 Protocol = 17;
  UINT16 Id = 1;
  UINT16 Fragment = 0;
  UINT8 Ttl = 64;
  Bytes Options;
  Bytes Payload = Pattern(32);

  Bytes Encode() const {
    size_t HeadLen = 20 + Options.size();
    Bytes F(HeadLen + Payload.size());
    F[0] = (UINT8)(0x40 | (HeadLen / 4));
    PutBe16(F, 2, (UINT16)F.size());
    PutBe16(F, 4, Id);
    PutBe16(F, 6, Fragment);
    F[8] = Ttl;
    F[9] = Protocol;
    PutBe32(F, 12, Src);
    PutBe32(F, 16, Dst);
    std::copy(Options.begin(), Options.end(), F.begin() + 20);
    std::copy(Payload.begin(), Payload.end(), F.begin() + HeadLen);
    PutBe16(F, 10, (UINT16)~OnesSum(F.data(), HeadLen));
    return F;
  }
};

inline Bytes EthernetFrame(const sim::MacAddress &Dst, const sim::MacAddress &Src, UINT16 Type, const Bytes &Payload) {
  Bytes F(Dst.begin(), Dst.end());
  F.insert(F.end(), Src.begin(), Src.end());
  F.push_back((UINT8)(Type >> 8));
  F.push_back((UINT8)Type);
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

// An ARP packet (RFC 826) for IPv4 over Ethernet.
inline Bytes ArpPacket(UINT16 Op, const sim::MacAddress &SenderMac, UINT32 SenderIp, const sim::MacAddress &TargetMac,
                       UINT32 TargetIp) {
  Bytes P = {0, 1, 8, 0, 6, 4, (UINT8)(Op >> 8), (UINT8)Op};
  P.insert(P.end(), SenderMac.begin(), SenderMac.end());
  P.resize(P.size() + 4);
  PutBe32(P, P.size() - 4, SenderIp);
  P.insert(P.end(), TargetMac.begin(), TargetMac.end());
  P.resize(P.size() + 4);
  PutBe32(P, P.size() - 4, TargetIp);
  return P;
}

// An event whose notify counts its runs.
struct Signal {
  EFI_EVENT Event = nullptr;
  int Count = 0;
};

// A transmit request that owns its data: payload cut into fragments of the
// given sizes (the rest in a last one), options and override data.
struct TxRequest {
  Bytes Payload;
  std::vector<EFI_IP4_FRAGMENT_DATA> Fragments;
  Bytes Options;
  EFI_IP4_OVERRIDE_DATA Override{};
  std::vector<UINT8> DataStorage;  // EFI_IP4_TRANSMIT_DATA with its fragment table
  EFI_IP4_COMPLETION_TOKEN Token{};

  EFI_IP4_TRANSMIT_DATA *TxData() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(DataStorage.data()); }

  void Build(const char *Dest, std::vector<size_t> Cuts = {}) {
    Fragments.clear();
    size_t At = 0;
    for (size_t Cut : Cuts) {
      Fragments.push_back({(UINT32)Cut, Payload.data() + At});
      At += Cut;
    }
    if (At < Payload.size() || Fragments.empty()) Fragments.push_back({(UINT32)(Payload.size() - At), Payload.data() + At});
    size_t Size = offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) + Fragments.size() * sizeof(EFI_IP4_FRAGMENT_DATA);
    DataStorage.assign(std::max(Size, sizeof(EFI_IP4_TRANSMIT_DATA)), 0);
    EFI_IP4_TRANSMIT_DATA *Data = TxData();
    Data->DestinationAddress = Addr(Dest);
    Data->TotalDataLength = (UINT32)Payload.size();
    Data->FragmentCount = (UINT32)Fragments.size();
    std::memcpy(Data->FragmentTable, Fragments.data(), Fragments.size() * sizeof(EFI_IP4_FRAGMENT_DATA));
    if (!Options.empty()) {
      Data->OptionsLength = (UINT32)Options.size();
      Data->OptionsBuffer = Options.data();
    }
    Token.Packet.TxData = Data;
  }
  void UseOverride() { TxData()->OverrideData = &Override; }
};

class Ip4InstanceFixture : public ip4test::Ip4DriverFixture {
 protected:
  virtual sim::NetControllerOptions ControllerOptions() { return {.Mac = kOurMac}; }

  // Runs on the new firmware before the driver loads.
  virtual void BeforeDriverLoads() {}

  void SetUp() override {
    Ip4DriverFixture::SetUp();
    BeforeDriverLoads();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    Nic = AddController(ControllerOptions());
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
    // The controller's DHCP4 service, which a child on the default address
    // starts under the DHCP policy.
    Dhcp = std::make_unique<fakedhcp::FakeDhcp4Service>();
    ASSERT_EQ(Dhcp->Install(Nic->ServiceHandle()), EFI_SUCCESS);
  }

  void BeforeTeardown() override {
    Wire().ReleaseAll(EFI_SUCCESS);
    Settle();
    for (EFI_HANDLE Handle : Children)
      if (Fw().Protocols().IsHandle(Handle)) EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Handle), EFI_SUCCESS);
    Children.clear();
    for (auto &S : Signals) Bs()->CloseEvent(S->Event);
    Signals.clear();
    Requests.clear();
    RxTokens.clear();
    if (Image != nullptr && Fw().Protocols().IsHandle(Image)) EXPECT_EQ(Bs()->UnloadImage(Image), EFI_SUCCESS);
    if (Dhcp) Dhcp->Uninstall();
    Dhcp.reset();
    Ip4DriverFixture::BeforeTeardown();
  }

  std::unique_ptr<fakedhcp::FakeDhcp4Service> Dhcp;

  sim::MemoryWire &Wire() { return *Nic->Memory(); }

  struct Child {
    EFI_HANDLE Handle = nullptr;
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    IP4_INSTANCE_DATA *Instance = nullptr;
  };

  Child NewChild() {
    Child C;
    EXPECT_EQ(Service->Binding.CreateChild(&Service->Binding, &C.Handle), EFI_SUCCESS);
    Children.push_back(C.Handle);
    EXPECT_EQ(Bs()->HandleProtocol(C.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&C.Ip4)), EFI_SUCCESS);
    C.Instance = CONTAINER_OF(C.Ip4, IP4_INSTANCE_DATA, Protocol);
    return C;
  }
  void DestroyChild(const Child &C) {
    EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, C.Handle), EFI_SUCCESS);
  }

  static EFI_IP4_CONFIG_DATA OwnConfig(const char *Station = "10.0.0.1", const char *Mask = "255.255.255.0",
                                       UINT8 Protocol = 17) {
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Protocol;
    Config.AcceptBroadcast = TRUE;
    Config.StationAddress = Addr(Station);
    Config.SubnetMask = Addr(Mask);
    Config.TimeToLive = 64;
    return Config;
  }
  static EFI_IP4_CONFIG_DATA DefaultConfig(UINT8 Protocol = 17) {
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Protocol;
    Config.AcceptBroadcast = TRUE;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    return Config;
  }

  // A configured child with its own address.
  Child OwnChild(const char *Station = "10.0.0.1", const char *Mask = "255.255.255.0") {
    Child C = NewChild();
    EFI_IP4_CONFIG_DATA Config = OwnConfig(Station, Mask);
    EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
    return C;
  }

  // The default address the way a platform gives it: the static policy,
  // the manual address and a gateway set through EFI_IP4_CONFIG2_PROTOCOL.
  void SetDefaultAddress(const char *Station, const char *Mask, const char *Gateway = nullptr) {
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Service->CfgContext.Config2;
    EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
    ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Static), &Static), EFI_SUCCESS);
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Addr(Station), Addr(Mask)};
    ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
    if (Gateway != nullptr) {
      EFI_IPv4_ADDRESS Router = Addr(Gateway);
      ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(Router), &Router), EFI_SUCCESS);
    }
    ASSERT_EQ(Service->State, IP4_SVC_CONFIGURED);
  }

  Signal *NewSignal(EFI_TPL Tpl = TPL_CALLBACK) {
    auto S = std::make_unique<Signal>();
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountNotify, S.get(), &S->Event), EFI_SUCCESS);
    Signals.push_back(std::move(S));
    return Signals.back().get();
  }

  // A transmit request of Length pattern bytes to Dest, with a fresh event;
  // it lives until the children are gone.
  TxRequest *NewTx(const char *Dest, size_t Length, std::vector<size_t> Cuts = {}) {
    auto Request = std::make_unique<TxRequest>();
    Request->Payload = Pattern(Length);
    Request->Build(Dest, Cuts);
    Request->Token.Event = NewSignal()->Event;
    Requests.push_back(std::move(Request));
    return Requests.back().get();
  }
  Signal *SignalOf(EFI_EVENT Event) {
    for (auto &S : Signals)
      if (S->Event == Event) return S.get();
    return nullptr;
  }
  int SignalCount(const EFI_IP4_COMPLETION_TOKEN &Token) { return SignalOf(Token.Event)->Count; }

  // A receive token with a fresh event; it lives until the children are
  // gone, so one still pending at the end of a test is cancelled safely.
  EFI_IP4_COMPLETION_TOKEN &NewRxToken() {
    auto Token = std::make_unique<EFI_IP4_COMPLETION_TOKEN>();
    Token->Event = NewSignal()->Event;
    Token->Status = EFI_NOT_READY;
    RxTokens.push_back(std::move(Token));
    return *RxTokens.back();
  }

  // Runs what the link layer queued: deferred procedures and MNP's own
  // notifications.
  void Settle() {
    NetUtilDispatchDpc();
    Wire().Pump();
    NetUtilDispatchDpc();
  }
  void Tick(unsigned Seconds = 1) {
    for (unsigned I = 0; I < Seconds; I++) {
      Fw().Events().AdvanceSeconds(1);
      Settle();
    }
  }

  // The peer announces itself with an ARP request for Ours; our ARP learns
  // its MAC (and answers, which is dropped from the capture).
  void LearnPeer(UINT32 PeerIp, UINT32 Ours, const sim::MacAddress &PeerMac = kPeerMac) {
    Wire().Inject(EthernetFrame(kBroadcastMac, PeerMac, 0x0806, ArpPacket(1, PeerMac, PeerIp, {}, Ours)));
    Settle();
    Wire().ClearSent();
  }
  void Inject(const InDatagram &D, const sim::MacAddress &Dst = kOurMac) {
    Wire().Inject(EthernetFrame(Dst, kPeerMac, 0x0800, D.Encode()));
    Settle();
  }

  // The IPv4 frames sent since the last call, in wire order.
  std::vector<SentDatagram> TakeIp() {
    std::vector<SentDatagram> Out;
    for (auto &Frame : Wire().TakeSent()) {
      SentDatagram D;
      if (ParseIpFrame(Frame.Bytes, &D)) Out.push_back(std::move(D));
    }
    return Out;
  }

  // Completed frame tokens the interfaces keep with their events for reuse
  // (up to IP4_FRAME_SPARE_KEEP each past a quiet tick).
  size_t SpareFrames() {
    size_t Count = 0;
    for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces))
      Count += CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link)->SpareFrameCount;
    return Count;
  }

  size_t InterfaceCount() {
    size_t Count = 0;
    for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
      (void)Link;
      Count++;
    }
    return Count;
  }
  static size_t ListLength(LIST_ENTRY *Head) {
    size_t Count = 0;
    for (LIST_ENTRY *Link : ListLinks(Head)) {
      (void)Link;
      Count++;
    }
    return Count;
  }

  sim::SimNetController *Nic = nullptr;
  IP4_SERVICE_DATA *Service = nullptr;
  std::vector<EFI_HANDLE> Children;
  std::vector<std::unique_ptr<Signal>> Signals;
  std::vector<std::unique_ptr<TxRequest>> Requests;
  std::vector<std::unique_ptr<EFI_IP4_COMPLETION_TOKEN>> RxTokens;

 private:
  static VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { static_cast<Signal *>(Context)->Count++; }
};

}  // namespace insttest
