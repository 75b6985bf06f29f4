// The IPsec hook against the simulated IPsec driver: every datagram in and
// out passes ProcessExt once it is installed (after the driver loaded, or
// before), the payload size drops by 54 while it is enabled, bypassed
// datagrams stay as they were, transport results are sent and delivered
// with headers of their own, tunnel results are checked again from the
// inner header, errors drop or fail, and every table handed back is
// recycled: when the frames are done, when the child gives its datagram
// back, and at once when memory runs out.
#include "Ip4MessageTestSupport.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Ipsec.h"
#include "sim/SimMemory.h"
#include "sim/ipsec/SimIpsec.h"

namespace insttest {
namespace {

using Mode = sim::SimIpsec::Mode;

class IpsecTest : public Ip4InstanceFixture {
 protected:
  virtual bool InstallAtOnce() { return true; }

  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    SetDefaultAddress("10.0.0.1", "255.255.255.0");
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
    C = NewChild();
    EFI_IP4_CONFIG_DATA Config = DefaultConfig(17);
    ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
    if (InstallAtOnce()) Install();
  }
  void BeforeTeardown() override {
    Ip4InstanceFixture::BeforeTeardown();
    Ipsec.reset();  // a table the driver never recycled is a violation here
  }

  void Install() {
    if (Ipsec) return;
    EFI_STATUS Status = EFI_SUCCESS;
    Ipsec = sim::SimIpsec::Install(Fw(), &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
  }

  EFI_STATUS Send(size_t Length, const char *Dest = "10.0.0.2") {
    return C.Ip4->Transmit(C.Ip4, &NewTx(Dest, Length)->Token);
  }
  InDatagram ToUs(UINT8 Protocol, Bytes Payload, const char *Src = "10.0.0.2") {
    InDatagram D;
    D.Src = Ip(Src);
    D.Dst = Ip("10.0.0.1");
    D.Protocol = Protocol;
    D.Payload = std::move(Payload);
    return D;
  }
  // What the simulation's transport mode makes of a datagram's payload.
  static InDatagram Protected(InDatagram D) {
    D.Payload = sim::SimIpsec::Protect(D.Protocol, D.Payload);
    D.Protocol = sim::SimIpsec::kEspProtocol;
    return D;
  }
  UINT32 ModeMaxPacketSize() {
    EFI_IP4_MODE_DATA Mode;
    EXPECT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    return Mode.MaxPacketSize;
  }

  Child C;
  std::unique_ptr<sim::SimIpsec> Ipsec;
};

class IpsecLaterTest : public IpsecTest {
 protected:
  bool InstallAtOnce() override { return false; }
};

TEST_F(IpsecLaterTest, PayloadSizeDropsBy54WhileEnabledAndReturnsWhenDisabled) {
  ASSERT_EQ(Send(1480), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(TakeIp().size(), 1u);
  EXPECT_EQ(Service->MaxPacketSize, 1480u);

  Install();  // after the driver loaded: found at the next datagram
  ASSERT_EQ(Send(1480), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  EXPECT_EQ(Service->MaxPacketSize, 1426u);
  EXPECT_EQ(ModeMaxPacketSize(), 1426u);
  ASSERT_EQ(Sent.size(), 2u);  // cut at 1424, the 8-byte unit below 1426
  EXPECT_EQ(Sent[1].Payload.size(), 1424u);
  EXPECT_EQ(Ipsec->Calls().size(), 1u);

  Ipsec->SetDisabled(true);
  ASSERT_EQ(Send(1480), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(TakeIp().size(), 1u);
  EXPECT_EQ(Service->MaxPacketSize, 1480u);
  EXPECT_EQ(Ipsec->Calls().size(), 1u);  // not asked while disabled

  Ipsec->SetDisabled(false);
  Inject(ToUs(17, Pattern(10)));
  EXPECT_EQ(Service->MaxPacketSize, 1426u);  // inbound datagrams count as well
  EXPECT_EQ(Ipsec->Calls().size(), 2u);
}

// While no IPsec is installed the datapath does not look for one per
// datagram: one failed look waits for the next install notification.
struct LocateCalls {
  static inline int Count = 0;
  static inline decltype(EFI_BOOT_SERVICES::LocateProtocol) Saved = nullptr;
  static EFI_STATUS EFIAPI Locate(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
    Count++;
    return Saved(Protocol, Registration, Interface);
  }
};

TEST_F(IpsecLaterTest, NoLookupPerDatagramWhileNoneIsInstalled) {
  ASSERT_EQ(Send(100), EFI_SUCCESS);  // the look after load's notification
  Settle();
  LocateCalls::Count = 0;
  LocateCalls::Saved = Bs()->LocateProtocol;
  Bs()->LocateProtocol = LocateCalls::Locate;
  for (int Index = 0; Index < 5; Index++) {
    ASSERT_EQ(Send(100), EFI_SUCCESS);
    Settle();
    Inject(ToUs(17, Pattern(10)));
  }
  EXPECT_EQ(LocateCalls::Count, 0);
  EXPECT_EQ(TakeIp().size(), 6u);

  Install();  // the notification: the next datagram looks, once
  ASSERT_EQ(Send(100), EFI_SUCCESS);
  ASSERT_EQ(Send(100), EFI_SUCCESS);
  Settle();
  Bs()->LocateProtocol = LocateCalls::Saved;
  EXPECT_EQ(LocateCalls::Count, 1);
  EXPECT_EQ(Ipsec->Calls().size(), 2u);
}

class IpsecBeforeLoadTest : public IpsecTest {
 protected:
  bool InstallAtOnce() override { return false; }
  void BeforeDriverLoads() override { Install(); }
};

TEST_F(IpsecBeforeLoadTest, InstalledBeforeTheDriverItIsUsedFromTheFirstDatagram) {
  ASSERT_EQ(Send(20), EFI_SUCCESS);
  Settle();
  ASSERT_EQ(Ipsec->Calls().size(), 1u);
  EXPECT_EQ(Ipsec->Calls()[0].Direction, EfiIPsecOutBound);
  EXPECT_EQ(Service->MaxPacketSize, 1426u);
}

TEST_F(IpsecTest, BypassSeesEveryDatagramAndChangesNothing) {
  ASSERT_EQ(Send(100), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Payload, Pattern(100));
  EXPECT_EQ(Sent[0].Protocol, 17);

  ASSERT_EQ(Ipsec->Calls().size(), 1u);
  const sim::SimIpsec::Call &Out = Ipsec->Calls()[0];
  EXPECT_EQ(Out.Nic, Service->Controller);
  EXPECT_EQ(Out.IpVersion, 4);
  EXPECT_EQ(Out.Direction, EfiIPsecOutBound);
  EXPECT_TRUE(Out.LastHeadIsProtocol);
  // The header in network order, numbered as it leaves.
  EXPECT_EQ(Out.Header[0], 0x45);
  EXPECT_EQ(Be16(&Out.Header[4]), Sent[0].Id);
  EXPECT_EQ(Out.Header[9], 17);
  EXPECT_EQ(Be32(&Out.Header[12]), Ip("10.0.0.1"));
  EXPECT_EQ(Be32(&Out.Header[16]), Ip("10.0.0.2"));
  EXPECT_EQ(Out.Payload, Pattern(100));

  InDatagram In = ToUs(17, Pattern(33));
  In.Id = 0x4242;
  Inject(In);
  ASSERT_EQ(Ipsec->Calls().size(), 2u);
  const sim::SimIpsec::Call &Back = Ipsec->Calls()[1];
  EXPECT_EQ(Back.Direction, EfiIPsecInBound);
  EXPECT_EQ(Be16(&Back.Header[2]), 20 + 33);
  EXPECT_EQ(Be16(&Back.Header[4]), 0x4242);
  EXPECT_EQ(Be32(&Back.Header[12]), Ip("10.0.0.2"));
  EXPECT_EQ(Back.Payload, Pattern(33));
  EXPECT_EQ(C.Instance->ReceivedCount, 1u);
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
}

TEST_F(IpsecTest, TransportResultIsSentAndRecycledWhenItsFramesAreDone) {
  Ipsec->SetMode(Mode::Replace);
  Ipsec->SetPieceSize(7);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TxRequest *Small = NewTx("10.0.0.2", 100);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Small->Token), EFI_SUCCESS);
  TxRequest *Large = NewTx("10.0.0.2", 3000);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Large->Token), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u + 3u);
  EXPECT_EQ(Sent[0].Protocol, sim::SimIpsec::kEspProtocol);
  EXPECT_TRUE(Sent[0].ChecksumOk);
  EXPECT_EQ(Sent[0].Payload, sim::SimIpsec::Protect(17, Pattern(100)));
  std::vector<SentDatagram> Pieces(Sent.begin() + 1, Sent.end());
  for (const SentDatagram &Piece : Pieces) EXPECT_EQ(Piece.Protocol, sim::SimIpsec::kEspProtocol);
  EXPECT_EQ(Reassembled(Pieces), sim::SimIpsec::Protect(17, Pattern(3000)));

  EXPECT_EQ(Ipsec->Outstanding(), 2u);
  EXPECT_EQ(SignalCount(Small->Token), 0);
  Wire().ReleaseAll();
  Settle();
  EXPECT_EQ(SignalCount(Small->Token), 1);
  EXPECT_EQ(Small->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(SignalCount(Large->Token), 1);
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
  EXPECT_EQ(Ipsec->Recycled(), 2u);
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
}

TEST_F(IpsecTest, TransportResultIsDeliveredWithAHeaderOfItsOwn) {
  Ipsec->SetMode(Mode::Replace);
  Ipsec->SetPieceSize(1);  // every byte a fragment of its own
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  InDatagram In = Protected(ToUs(17, Pattern(40)));
  In.Options = {1, 1, 1, 1};
  Inject(In);
  ASSERT_EQ(SignalCount(Rx), 1);
  ASSERT_EQ(Rx.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *RxData = Rx.Packet.RxData;
  EXPECT_EQ(RxData->Header->Protocol, 17);
  const auto *H = reinterpret_cast<const UINT8 *>(RxData->Header);
  EXPECT_EQ(Be16(H + 2), 24 + 40);  // the header describes what the child gets
  EXPECT_EQ(OnesSum(H, 24), 0xFFFF);
  EXPECT_EQ(RxData->OptionsLength, 4u);
  EXPECT_EQ(RxData->DataLength, 40u);
  EXPECT_EQ(RxData->FragmentCount, 40u);
  EXPECT_EQ(DataOf(RxData), Pattern(40));
  EXPECT_EQ(Ipsec->Outstanding(), 1u);
  gBS->SignalEvent(RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
  EXPECT_EQ(Nic->MnpStatistics().DeliveriesInUse, 0u);  // the frame went back with it

  // Plain traffic passes unchanged; protected traffic that does not verify
  // is dropped.
  Inject(ToUs(17, Pattern(12)));
  EXPECT_EQ(C.Instance->ReceivedCount, 1u);
  InDatagram Forged = ToUs(sim::SimIpsec::kEspProtocol, Pattern(30));
  Inject(Forged);
  EXPECT_EQ(C.Instance->ReceivedCount, 1u);
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
}

// ICMP and IGMP meet messages cut at every byte: they read copies, and the
// service's own reply goes out through IPsec too.
TEST_F(IpsecTest, IcmpAndIgmpReadMessagesSplitAtEveryByte) {
  Ipsec->SetMode(Mode::Replace);
  Ipsec->SetPieceSize(1);
  IcmpMessage Request = Echo(0x7777, 3, Pattern(29));
  Inject(Protected(ToUs(IP4_PROTO_ICMP, Request.Encode())));
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  IcmpMessage Reply = Request;
  Reply.Type = 0;
  EXPECT_EQ(Sent[0].Payload, sim::SimIpsec::Protect(IP4_PROTO_ICMP, Reply.Encode()));

  InDatagram Query = Protected(ToUs(IP4_PROTO_IGMP, Igmp(IGMP_MEMBERSHIP_QUERY, 50, 0), "10.0.0.254"));
  Query.Dst = Ip("224.0.0.1");
  Inject(Query, kAllSystemsMac);
  EXPECT_EQ(IpIgmpFindGroup(&Service->Igmp, Ip("224.0.0.1"))->DelayTime, 5);
  Settle();
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
}

class IpsecTunnelTest : public IpsecTest {
 protected:
  void SetUp() override {
    IpsecTest::SetUp();
    Ipsec->SetMode(Mode::Tunnel);
    Ipsec->SetPieceSize(3);  // the inner header is cut too
  }
  // An outer datagram from the tunnel's far end carrying Inner whole.
  InDatagram Tunnelled(const Bytes &Inner) {
    InDatagram Outer = ToUs(sim::SimIpsec::kEspProtocol, sim::SimIpsec::Protect(sim::SimIpsec::kIpInIpProtocol, Inner),
                            "10.0.0.99");
    Outer.Options = {0x94, 0x04, 0x00, 0x00};
    return Outer;
  }
};

TEST_F(IpsecTunnelTest, InnerDatagramIsCheckedAndDeliveredWithItsOwnHeaderAndOptions) {
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  InDatagram Inner = ToUs(17, Pattern(30));
  Inner.Options = {1, 1, 1, 0};
  Bytes Padded = Inner.Encode();
  Padded.insert(Padded.end(), 5, 0xEE);  // padding behind the inner datagram goes
  Inject(Tunnelled(Padded));
  ASSERT_EQ(SignalCount(Rx), 1);
  EFI_IP4_RECEIVE_DATA *RxData = Rx.Packet.RxData;
  EXPECT_EQ(HostOf(RxData->Header->SourceAddress), Ip("10.0.0.2"));
  EXPECT_EQ(RxData->OptionsLength, 4u);
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(RxData->Options), static_cast<UINT8 *>(RxData->Options) + 4), Inner.Options);
  EXPECT_EQ(DataOf(RxData), Pattern(30));
  gBS->SignalEvent(RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
}

TEST_F(IpsecTunnelTest, InnerFragmentsAreReassembled) {
  InDatagram Inner = ToUs(17, Pattern(40));
  Inner.Id = 0x5151;
  for (const InDatagram &F : Fragments(Inner, 16)) Inject(Tunnelled(F.Encode()));
  ASSERT_EQ(C.Instance->ReceivedCount, 1u);
  NBUF *Whole = CONTAINER_OF(C.Instance->Received.ForwardLink, NBUF, List);
  Bytes Data(Whole->TotalSize);
  NbufCopy(Whole, 0, Whole->TotalSize, Data.data());
  EXPECT_EQ(Data, Pattern(40));
}

struct InnerCase {
  const char *Name;
  std::function<void(Bytes &)> Spoil;
};

TEST_F(IpsecTunnelTest, BadInnerDatagramsAreDropped) {
  auto Fix = [](Bytes &B) {
    B[10] = B[11] = 0;
    PutBe16(B, 10, (UINT16)~OnesSum(B.data(), std::min<size_t>((B[0] & 0x0F) * 4u, B.size())));
  };
  const InnerCase Cases[] = {
      {"total length past the end", [&](Bytes &B) { PutBe16(B, 2, (UINT16)(B.size() + 5)), Fix(B); }},
      {"header length past the total", [&](Bytes &B) { B[0] = 0x4F, PutBe16(B, 2, 40), Fix(B); }},
      {"header length below 20", [&](Bytes &B) { B[0] = 0x44; }},
      {"wrong header checksum", [](Bytes &B) { B[10] ^= 0x55; }},
      {"version 6", [&](Bytes &B) { B[0] = 0x65, Fix(B); }},
      {"shorter than a header", [](Bytes &B) { B.resize(12); }},
      {"for another host", [&](Bytes &B) { PutBe32(B, 16, Ip("10.0.0.77")), Fix(B); }},
      {"bad options", [&](Bytes &B) { B[0] = 0x46, B[20] = 0x94, B[21] = 9, Fix(B); }},
  };
  for (const InnerCase &Case : Cases) {
    Bytes Inner = ToUs(17, Pattern(30)).Encode();
    Case.Spoil(Inner);
    Inject(Tunnelled(Inner));
    EXPECT_EQ(C.Instance->ReceivedCount, 0u) << Case.Name;
    EXPECT_EQ(Ipsec->Outstanding(), 0u) << Case.Name;
  }
  EXPECT_EQ(Nic->MnpStatistics().DeliveriesInUse, 0u);
}

TEST_F(IpsecTest, ErrorsDropInboundAndFailOutbound) {
  Ipsec->SetMode(Mode::Error, EFI_ACCESS_DENIED);
  Inject(ToUs(17, Pattern(10)));
  EXPECT_EQ(C.Instance->ReceivedCount, 0u);
  TxRequest *Tx = NewTx("10.0.0.2", 10);
  EXPECT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_ACCESS_DENIED);
  Settle();
  EXPECT_EQ(SignalCount(Tx->Token), 0);
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
  EFI_IPv4_ADDRESS Group = Addr("239.1.2.3");
  EXPECT_EQ(C.Ip4->Groups(C.Ip4, TRUE, &Group), EFI_DEVICE_ERROR);  // its report cannot go
  EXPECT_TRUE(TakeIp().empty());
}

// The service's own datagram, replaced by IPsec, then refused by the link:
// the caller gets its packet back and IPsec its buffers.
TEST_F(IpsecTest, ReplacedServiceDatagramThatCannotBeSentIsGivenBack) {
  Ipsec->SetMode(Mode::Replace);
  Wire().SetRefusal(EFI_DEVICE_ERROR);
  EFI_IPv4_ADDRESS Group = Addr("239.1.2.3");
  EXPECT_EQ(C.Ip4->Groups(C.Ip4, TRUE, &Group), EFI_DEVICE_ERROR);
  Inject(Protected(ToUs(IP4_PROTO_ICMP, Echo(1, 1, Pattern(8)).Encode())));
  Wire().SetRefusal(EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Ipsec->Outstanding(), 0u);
  EXPECT_GE(Ipsec->Recycled(), 3u);  // the report, the request, the reply
}

// Every allocation of a datagram's way through the hook failing in turn:
// nothing is left behind and every handed-back table comes back.
TEST_F(IpsecTest, AllocationFailuresRecycleEveryTable) {
  Ipsec->SetMode(Mode::Replace);
  Ipsec->SetPieceSize(5);
  for (int Nth = 1; Nth <= 24; Nth++) {
    Fw().Memory().FailNthAllocation(Nth);
    Inject(Protected(ToUs(17, Pattern(20))));
    Fw().Memory().ClearFaultInjection();
    Settle();
    // A datagram that made it holds its table until the child lets it go.
    EXPECT_EQ(Ipsec->Outstanding(), C.Instance->ReceivedCount) << "inbound, allocation " << Nth;
    while (!IsListEmpty(&C.Instance->Received)) {
      LIST_ENTRY *Link = C.Instance->Received.ForwardLink;
      RemoveEntryList(Link);
      C.Instance->ReceivedCount--;
      NbufFree(CONTAINER_OF(Link, NBUF, List));
    }
    EXPECT_EQ(Ipsec->Outstanding(), 0u) << "inbound, allocation " << Nth;

    TxRequest *Tx = NewTx("10.0.0.2", 2000);
    Fw().Memory().FailNthAllocation(Nth);
    EFI_STATUS Status = C.Ip4->Transmit(C.Ip4, &Tx->Token);
    Fw().Memory().ClearFaultInjection();
    Settle();
    EXPECT_EQ(Ipsec->Outstanding(), 0u) << "outbound, allocation " << Nth;
    EXPECT_EQ(SignalCount(Tx->Token), EFI_ERROR(Status) ? 0 : 1) << "outbound, allocation " << Nth;
  }
  TakeIp();
}

}  // namespace
}  // namespace insttest
