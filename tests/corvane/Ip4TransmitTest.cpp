// Transmit: token checks, the frames on the wire (headers, options,
// fragments at the highest offset first), next hops, completion of the
// child's token once the last frame is done, and the calls that fail
// without leaving a trace.
#include <algorithm>
#include <functional>
#include <map>

#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Output.h"

namespace insttest {
namespace {

class TransmitTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = OwnChild("10.0.0.1", "255.255.255.0");
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
  }
  EFI_STATUS Send(TxRequest &Request) { return C.Ip4->Transmit(C.Ip4, &Request.Token); }

  // The payload of the datagram the frames carry, put together by offset.
  static Bytes Reassemble(const std::vector<SentDatagram> &Frames) {
    std::map<UINT32, Bytes> ByOffset;
    for (const SentDatagram &D : Frames) ByOffset[D.Offset()] = D.Payload;
    Bytes Out;
    for (auto &[Offset, Payload] : ByOffset) {
      EXPECT_EQ(Offset, Out.size());
      Out.insert(Out.end(), Payload.begin(), Payload.end());
    }
    return Out;
  }

  Child C;
};

TEST_F(TransmitTest, OneDatagramLeavesAsOneFrameWithTheRightHeader) {
  auto Tx = NewTx("10.0.0.2", 32, {5, 20});  // three fragments, joined on the wire
  UINT16 Id = gIp4Identification;
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  const SentDatagram &D = Sent[0];
  EXPECT_EQ(D.DstMac, kPeerMac);
  EXPECT_EQ(D.VersionIhl, 0x45);
  EXPECT_EQ(D.TotalLength, 52);
  EXPECT_EQ(D.Id, Id);
  EXPECT_EQ(D.Fragment, 0);
  EXPECT_EQ(D.Ttl, 64);
  EXPECT_EQ(D.Protocol, 17);
  EXPECT_TRUE(D.ChecksumOk);
  EXPECT_EQ(D.Src, Ip("10.0.0.1"));
  EXPECT_EQ(D.Dst, Ip("10.0.0.2"));
  EXPECT_EQ(D.Payload, Tx->Payload);

  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));

  // The next datagram takes the next number.
  auto Next = NewTx("10.0.0.2", 8);
  ASSERT_EQ(Send(*Next), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(TakeIp().at(0).Id, (UINT16)(Id + 1));
}

TEST_F(TransmitTest, FragmentsLeaveHighestOffsetFirstAndCompleteTheTokenOnce) {
  auto Tx = NewTx("10.0.0.2", 4000, {1000, 1000, 1000});
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Sent[0].Fragment, 370);
  EXPECT_EQ(Sent[0].Payload.size(), 1040u);
  EXPECT_EQ(Sent[1].Fragment, 0x2000 | 185);
  EXPECT_EQ(Sent[1].Payload.size(), 1480u);
  EXPECT_EQ(Sent[2].Fragment, 0x2000);
  EXPECT_EQ(Sent[2].Payload.size(), 1480u);
  for (const SentDatagram &D : Sent) {
    EXPECT_EQ(D.Id, Sent[0].Id);
    EXPECT_TRUE(D.ChecksumOk);
    EXPECT_EQ(D.TotalLength, D.Payload.size() + 20);
  }
  EXPECT_EQ(Reassemble(Sent), Tx->Payload);

  // Done only when every frame is.
  auto Held = Wire().Held();
  ASSERT_EQ(Held.size(), 3u);
  Wire().Release(Held[2]);  // the first piece
  Settle();
  EXPECT_EQ(SignalCount(Tx->Token), 0);
  Wire().Release(Held[0]);
  Wire().Release(Held[1]);
  Settle();
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
}

struct SizeCase {
  const char *Name;
  UINT32 Payload;
  size_t Frames;
};

class TransmitSizeTest : public TransmitTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TransmitSizeTest, FramesPerDatagram) {
  auto Tx = NewTx("10.0.0.2", GetParam().Payload);
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  EXPECT_EQ(Sent.size(), GetParam().Frames);
  for (const SentDatagram &D : Sent) EXPECT_LE(D.TotalLength, 1500);
  EXPECT_EQ(Reassemble(Sent), Tx->Payload);
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransmitSizeTest,
                         ::testing::Values(SizeCase{"OneByte", 1, 1}, SizeCase{"ExactlyOneFrame", 1480, 1},
                                           SizeCase{"OneByteMore", 1481, 2}, SizeCase{"Largest", 65515, 45}),
                         [](const ::testing::TestParamInfo<SizeCase> &Info) { return std::string(Info.param.Name); });

TEST_F(TransmitTest, OptionsGoIntoEveryPieceTheirCopyBitAsks) {
  // A 4-byte option without the copy bit: only the first piece has it, and
  // the piece size follows from the 24-byte header.
  auto Tx = NewTx("10.0.0.2", 3000);
  Tx->Options = {0x44, 0x04, 0x05, 0x00};  // timestamp-like, type 68, not copied
  Tx->Build("10.0.0.2");
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 3u);
  const SentDatagram &First = Sent.back();
  EXPECT_EQ(First.Offset(), 0u);
  EXPECT_EQ(First.HeaderLength, 24u);
  EXPECT_EQ(First.Options, Tx->Options);
  EXPECT_EQ(First.Payload.size(), 1472u);
  for (size_t I = 0; I + 1 < Sent.size(); I++) {
    EXPECT_EQ(Sent[I].HeaderLength, 20u);
    EXPECT_TRUE(Sent[I].ChecksumOk);
  }
  EXPECT_EQ(Reassemble(Sent), Tx->Payload);

  // Router alert has the copy bit: every piece carries it.
  auto Alert = NewTx("10.0.0.2", 3000);
  Alert->Options = {0x94, 0x04, 0x00, 0x00};
  Alert->Build("10.0.0.2");
  ASSERT_EQ(Send(*Alert), EFI_SUCCESS);
  Settle();
  Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 3u);
  for (const SentDatagram &D : Sent) EXPECT_EQ(D.Options, Alert->Options);

  // A 3-byte option is padded with an end-of-list byte.
  auto Odd = NewTx("10.0.0.2", 10);
  Odd->Options = {0x88, 0x03, 0x00};  // stream identifier, shortened: length 3
  Odd->Build("10.0.0.2");
  ASSERT_EQ(Send(*Odd), EFI_SUCCESS);
  Settle();
  Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Options, (Bytes{0x88, 0x03, 0x00, 0x00}));
}

TEST_F(TransmitTest, FortyBytesOfOptionsMakeASixtyByteHeader) {
  auto Tx = NewTx("10.0.0.2", 100);
  Tx->Options.assign(40, 0x01);  // no-operation options
  Tx->Build("10.0.0.2");
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].HeaderLength, 60u);
  EXPECT_EQ(Sent[0].VersionIhl, 0x4F);
  EXPECT_TRUE(Sent[0].ChecksumOk);
}

struct TokenCase {
  const char *Name;
  std::function<void(TxRequest &)> Spoil;
  EFI_STATUS Expected;
};

class TokenCheckTest : public TransmitTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenCheckTest, RefusedWithNoTrace) {
  auto Tx = NewTx("10.0.0.2", 64, {16});
  GetParam().Spoil(*Tx);
  EXPECT_EQ(Send(*Tx), GetParam().Expected);
  Settle();
  EXPECT_TRUE(TakeIp().empty());
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
  if (Tx->Token.Event != nullptr) EXPECT_EQ(SignalCount(Tx->Token), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCheckTest,
    ::testing::Values(
        TokenCase{"NoEvent", [](TxRequest &R) { R.Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
        TokenCase{"NoData", [](TxRequest &R) { R.Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
        TokenCase{"NoLength", [](TxRequest &R) { R.TxData()->TotalDataLength = 0; }, EFI_INVALID_PARAMETER},
        TokenCase{"NoFragments", [](TxRequest &R) { R.TxData()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
        TokenCase{"EmptyFragment", [](TxRequest &R) { R.TxData()->FragmentTable[1].FragmentLength = 0; },
                  EFI_INVALID_PARAMETER},
        TokenCase{"NullFragment", [](TxRequest &R) { R.TxData()->FragmentTable[0].FragmentBuffer = nullptr; },
                  EFI_INVALID_PARAMETER},
        TokenCase{"LengthsDisagree", [](TxRequest &R) { R.TxData()->TotalDataLength = 65; }, EFI_INVALID_PARAMETER},
        // 0xFFFFFFF0 + 0x50 wraps to 0x40 (64) in 32 bits.
        TokenCase{"LengthsWrapAround",
                  [](TxRequest &R) {
                    R.TxData()->FragmentTable[0].FragmentLength = 0xFFFFFFF0;
                    R.TxData()->FragmentTable[1].FragmentLength = 0x50;
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"TotalAboveLimit", [](TxRequest &R) { R.TxData()->TotalDataLength = 0x10000; },
                  EFI_BAD_BUFFER_SIZE},
        TokenCase{"OptionsTooLong",
                  [](TxRequest &R) {
                    R.Options.assign(41, 1);
                    R.TxData()->OptionsLength = 41;
                    R.TxData()->OptionsBuffer = R.Options.data();
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OptionsWithoutBuffer", [](TxRequest &R) { R.TxData()->OptionsLength = 4; },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OptionLengthZero",
                  [](TxRequest &R) {
                    R.Options = {0x44, 0x00, 0x00, 0x00};
                    R.TxData()->OptionsLength = 4;
                    R.TxData()->OptionsBuffer = R.Options.data();
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"SourceRouteAlreadyUsed",
                  [](TxRequest &R) {
                    R.Options = {131, 7, 8, 10, 0, 0, 9, 0};
                    R.TxData()->OptionsLength = 8;
                    R.TxData()->OptionsBuffer = R.Options.data();
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideSourceBroadcast",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("255.255.255.255");
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideSourceMulticast",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("224.0.0.5");
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideSourceSubnetBroadcast",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("10.0.0.255");
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideGatewayOffTheSubnet",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("10.0.0.1");
                    R.Override.GatewayAddress = Addr("10.0.1.1");
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideGatewayMulticast",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("10.0.0.1");
                    R.Override.GatewayAddress = Addr("224.0.0.1");
                  },
                  EFI_INVALID_PARAMETER},
        TokenCase{"OverrideGatewaySubnetBroadcast",
                  [](TxRequest &R) {
                    R.UseOverride();
                    R.Override.SourceAddress = Addr("10.0.0.1");
                    R.Override.GatewayAddress = Addr("10.0.0.255");
                  },
                  EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<TokenCase> &Info) { return std::string(Info.param.Name); });

TEST_F(TransmitTest, TotalLengthLimitsCountTheHeader) {
  auto Largest = NewTx("10.0.0.2", 0xFFEB);
  ASSERT_EQ(Send(*Largest), EFI_SUCCESS);
  auto TooLarge = NewTx("10.0.0.2", 0xFFFF);
  EXPECT_EQ(Send(*TooLarge), EFI_BAD_BUFFER_SIZE);  // 20 + 0xFFFF
  auto WithOptions = NewTx("10.0.0.2", 0xFFEB);
  WithOptions->Options = {1, 1, 1, 1};
  WithOptions->Build("10.0.0.2");
  EXPECT_EQ(Send(*WithOptions), EFI_BAD_BUFFER_SIZE);
  Settle();
  EXPECT_EQ(SignalCount(Largest->Token), 1);
  EXPECT_EQ(SignalCount(TooLarge->Token), 0);
}

TEST_F(TransmitTest, DontFragmentIsRefusedWhenTooLargeAndKeptOnTheWire) {
  C.Instance->ConfigData.DoNotFragment = TRUE;
  auto TooLarge = NewTx("10.0.0.2", 1481);
  EXPECT_EQ(Send(*TooLarge), EFI_BAD_BUFFER_SIZE);
  auto Fits = NewTx("10.0.0.2", 1480);
  ASSERT_EQ(Send(*Fits), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Fragment, 0x4000);

  // The same size without don't-fragment is cut in two.
  C.Instance->ConfigData.DoNotFragment = FALSE;
  auto Cut = NewTx("10.0.0.2", 1481);
  ASSERT_EQ(Send(*Cut), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(TakeIp().size(), 2u);

  // Override data says the same.
  auto Override = NewTx("10.0.0.2", 2000);
  Override->UseOverride();
  Override->Override = {Addr("10.0.0.1"), Addr("0.0.0.0"), 17, 0, 64, TRUE};
  EXPECT_EQ(Send(*Override), EFI_BAD_BUFFER_SIZE);
}

// The send path itself refuses to cut a don't-fragment datagram (an IPsec
// service or a smaller link may make one too large after the token check)
// instead of clearing the bit.
TEST_F(TransmitTest, SendPathRefusesToCutADontFragmentDatagram) {
  Bytes Payload = Pattern(1400);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  NBUF_FRAGMENT Fragment = {(UINT32)Payload.size(), Payload.data()};
  NBUF *Packet = NbufFromExt(&Fragment, 1, IP4_TX_HEAD_SPACE, 0, [](VOID *) {}, nullptr);
  ASSERT_NE(Packet, nullptr);
  IP4_HEADER Head = {};
  Head.Ttl = 64;
  Head.Protocol = 17;
  Head.Fragment = IP4_HEAD_DF_MASK;
  Head.Source = Ip("10.0.0.1");
  Head.Destination = Ip("10.0.0.2");
  Service->MaxPacketSize = 1000;  // as IPsec's allowance lowers it after Transmit's check
  EXPECT_EQ(IpTxOutput(Service, C.Instance, Packet, &Head, nullptr, 0, 0, IpLinkSysPacketSent, nullptr),
            EFI_BAD_BUFFER_SIZE);
  Service->MaxPacketSize = 1480;
  NbufFree(Packet);
  Tpl.Restore();
  Settle();
  EXPECT_TRUE(TakeIp().empty());
}

TEST_F(TransmitTest, SameTokenOrEventTwiceIsRefusedWhilePending) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  auto First = NewTx("10.0.0.2", 10);
  ASSERT_EQ(Send(*First), EFI_SUCCESS);
  EXPECT_EQ(Send(*First), EFI_ACCESS_DENIED);
  auto SameEvent = NewTx("10.0.0.2", 10);
  SameEvent->Token.Event = First->Token.Event;
  EXPECT_EQ(Send(*SameEvent), EFI_ACCESS_DENIED);
  EXPECT_EQ(C.Instance->TxTokens.Count, 1u);
  Wire().ReleaseAll();
  Settle();
  EXPECT_EQ(SignalCount(First->Token), 1);
  EXPECT_EQ(Send(*First), EFI_SUCCESS);  // done: it may be used again
}

// Tokens complete in the order their frames did: a datagram MNP completes
// inside its Transmit waits behind one whose completion is still queued.
TEST_F(TransmitTest, ADatagramDoneAtOnceCompletesBehindAnEarlierOneStillQueued) {
  struct Order {
    std::vector<int> Done;
    static VOID EFIAPI Note(EFI_EVENT, VOID *Context) {
      auto *Entry = static_cast<std::pair<Order *, int> *>(Context);
      Entry->first->Done.push_back(Entry->second);
    }
  } Seen;
  std::pair<Order *, int> Tags[2] = {{&Seen, 0}, {&Seen, 1}};
  TxRequest *Tx[2] = {NewTx("10.0.0.2", 100), NewTx("10.0.0.2", 100)};
  for (int I = 0; I < 2; I++)
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Order::Note, &Tags[I], &Tx[I]->Token.Event),
              EFI_SUCCESS);

  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  ASSERT_EQ(Send(*Tx[0]), EFI_SUCCESS);
  // As an upper driver's deferred work at TPL_CALLBACK: the first frame is
  // done on the link, its completion waits in the queue, and the second
  // datagram goes out.
  TplGuard Tpl(Bs(), TPL_CALLBACK);
  Wire().ReleaseAll();
  ASSERT_TRUE(Seen.Done.empty());
  Wire().SetCompletion(sim::MemoryWire::Completion::Immediate);
  ASSERT_EQ(Send(*Tx[1]), EFI_SUCCESS);
  EXPECT_TRUE(Seen.Done.empty());
  Tpl.Restore();
  Settle();
  EXPECT_EQ(Seen.Done, (std::vector<int>{0, 1}));
  for (TxRequest *Request : Tx) {
    EXPECT_EQ(Request->Token.Status, EFI_SUCCESS);
    Bs()->CloseEvent(Request->Token.Event);
  }
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
}

// The deferred work a child's completion queues may unconfigure the child,
// and with it free its own interface: whether the frame completed inside
// Transmit or later from the queue, nothing of the frame or the interface
// is touched after its callback.
TEST_F(TransmitTest, AChildUnconfiguredByWorkItsCompletionQueuesLeavesNothingBehind) {
  struct Unconfigure {
    EFI_IP4_PROTOCOL *Ip4;
    int Runs = 0;
    static VOID EFIAPI Work(VOID *Context) {
      auto *Self = static_cast<Unconfigure *>(Context);
      Self->Runs++;
      EXPECT_EQ(Self->Ip4->Configure(Self->Ip4, nullptr), EFI_SUCCESS);
    }
    // As an upper driver's notify: only queue the work.
    static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { NetUtilQueueDpc(TPL_CALLBACK, Work, Context); }
  };
  for (bool AtOnce : {true, false}) {
    SCOPED_TRACE(AtOnce ? "completed inside Transmit" : "completed from the queue");
    if (C.Instance->State != IP4_INSTANCE_CONFIGURED) {
      EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1", "255.255.255.0");
      ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
      LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
    }
    IP4_LINK_INTERFACE *Own = C.Instance->Interface;
    ASSERT_NE(Own, Service->DefaultIf);
    ASSERT_EQ(Own->RefCnt, 1);
    Unconfigure Work{C.Ip4};
    auto Tx = NewTx("10.0.0.2", 100);
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Unconfigure::Notify, &Work, &Tx->Token.Event),
              EFI_SUCCESS);
    Wire().SetCompletion(AtOnce ? sim::MemoryWire::Completion::Immediate : sim::MemoryWire::Completion::Held);
    ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
    // Done inside Transmit: the work its completion queued has run before
    // Transmit returned, as after any signal of a child's token.
    if (AtOnce) EXPECT_EQ(Work.Runs, 1);
    Wire().ReleaseAll();
    Settle();
    EXPECT_EQ(Work.Runs, 1);
    EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
    EXPECT_EQ(C.Instance->State, IP4_INSTANCE_UNCONFIGURED);
    EXPECT_EQ(C.Instance->Interface, nullptr);
    Bs()->CloseEvent(Tx->Token.Event);
  }
  Wire().SetCompletion(sim::MemoryWire::Completion::Immediate);
}

TEST_F(TransmitTest, NextHops) {
  // Broadcasts go to the broadcast MAC even with a gateway; multicast to the
  // group's MAC; an off-link destination through a route's gateway.
  EFI_IPv4_ADDRESS Any = Addr("0.0.0.0"), Router = Addr("10.0.0.254");
  ASSERT_EQ(C.Ip4->Routes(C.Ip4, FALSE, &Any, &Any, &Router), EFI_SUCCESS);
  LearnPeer(Ip("10.0.0.254"), Ip("10.0.0.1"), kRouterMac);

  auto Subnet = NewTx("10.0.0.255", 10);
  Subnet->UseOverride();
  Subnet->Override = {Addr("10.0.0.1"), Addr("10.0.0.254"), 17, 0, 64, FALSE};
  auto All = NewTx("255.255.255.255", 10);
  auto Group = NewTx("224.1.2.3", 10);
  auto Far = NewTx("192.0.2.7", 10);
  auto ViaGateway = NewTx("10.0.0.2", 10);  // on-link, but the caller names the router
  ViaGateway->UseOverride();
  ViaGateway->Override = {Addr("10.0.0.1"), Addr("10.0.0.254"), 17, 0, 64, FALSE};
  for (TxRequest *R : {Subnet, All, Group, Far, ViaGateway}) ASSERT_EQ(Send(*R), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 5u);
  EXPECT_EQ(Sent[0].DstMac, kBroadcastMac);
  EXPECT_EQ(Sent[1].DstMac, kBroadcastMac);
  EXPECT_EQ(Sent[2].DstMac, (sim::MacAddress{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Sent[3].DstMac, kRouterMac);
  EXPECT_EQ(Sent[3].Dst, Ip("192.0.2.7"));
  EXPECT_EQ(Sent[4].DstMac, kRouterMac);
  EXPECT_EQ(Sent[4].Dst, Ip("10.0.0.2"));
}

TEST_F(TransmitTest, NoRouteIsNotFoundAndLeavesNoTrace) {
  auto Far = NewTx("192.0.2.7", 10);
  EXPECT_EQ(Send(*Far), EFI_NOT_FOUND);
  Settle();
  EXPECT_TRUE(TakeIp().empty());
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
  EXPECT_EQ(SignalCount(Far->Token), 0);
}

TEST_F(TransmitTest, OverrideSetsTheHeaderFields) {
  auto Tx = NewTx("10.0.0.2", 10);
  Tx->UseOverride();
  Tx->Override = {Addr("10.0.0.77"), Addr("0.0.0.0"), 253, 0x10, 5, FALSE};  // another source is allowed
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Src, Ip("10.0.0.77"));
  EXPECT_EQ(Sent[0].Protocol, 253);
  EXPECT_EQ(Sent[0].Tos, 0x10);
  EXPECT_EQ(Sent[0].Ttl, 5);
}

TEST_F(TransmitTest, ALinkErrorBecomesTheTokenStatus) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Immediate, EFI_DEVICE_ERROR);
  auto Tx = NewTx("10.0.0.2", 10);
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_DEVICE_ERROR);
}

// One lost piece makes the whole datagram fail, whichever piece it is and
// in whatever order the link finishes them.
struct LossCase {
  const char *Name;
  std::vector<size_t> ReleaseOrder;  // indexes into the held frames (wire order)
  size_t Lost;
};

class LostFragmentTest : public TransmitTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostFragmentTest, FirstErrorIsTheTokenStatus) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  auto Tx = NewTx("10.0.0.2", 4000);
  ASSERT_EQ(Send(*Tx), EFI_SUCCESS);
  auto Held = Wire().Held();
  ASSERT_EQ(Held.size(), 3u);
  for (size_t Index : GetParam().ReleaseOrder) {
    Wire().Release(Held[Index], Index == GetParam().Lost ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    Settle();
  }
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostFragmentTest,
                         ::testing::Values(LossCase{"LastPieceLostFirstDoneFirst", {0, 1, 2}, 0},
                                           LossCase{"MiddlePieceLost", {0, 1, 2}, 1},
                                           LossCase{"FirstPieceLost", {0, 1, 2}, 2},
                                           LossCase{"LostPieceDoneAfterTheFirst", {2, 0, 1}, 1},
                                           LossCase{"LostPieceDoneLast", {2, 1, 0}, 0}),
                         [](const ::testing::TestParamInfo<LossCase> &Info) { return std::string(Info.param.Name); });

// The send path may fail after some pieces went to the link: the call
// answers the failure only once those frames are done with the child's
// buffers, and the token is in no map and never signalled. Every
// allocation of a fragmented transmit is failed in turn.
TEST_F(TransmitTest, AFailedTransmitLeavesNoFrameOnTheChildsBuffers) {
  ip4test::PoolOnlyDatapath PoolOnly;
  // One datagram sent first: the token map's items and the child's spare
  // wrap exist from then on, as they do for every later Transmit.
  auto Warm = NewTx("10.0.0.2", 8000);
  ASSERT_EQ(Send(*Warm), EFI_SUCCESS);
  Settle();
  ASSERT_EQ(Warm->Token.Status, EFI_SUCCESS);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  // What the child and its interface keep for the next datagram (a wrap,
  // frame tokens) is not a leak.
  auto Kept = [&] {
    return Fw().Memory().PoolBlocksOutstanding() - (C.Instance->SpareTxWrap != nullptr ? 1 : 0) -
           C.Instance->Interface->SpareFrameCount;
  };
  for (unsigned N = 1;; N++) {
    ASSERT_LT(N, 100u);
    auto Tx = NewTx("10.0.0.2", 8000);  // six pieces
    size_t Blocks = Kept();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Send(*Tx);
    Fw().Memory().ClearFaultInjection();
    if (Status == EFI_SUCCESS) {
      EXPECT_GE(N, 4u);  // pieces went out before every earlier failure
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
    EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens)) << N;
    EXPECT_TRUE(IsListEmpty(&C.Instance->Interface->SentFrames)) << N;
    EXPECT_EQ(Kept(), Blocks) << N;
    Settle();
    EXPECT_EQ(SignalCount(Tx->Token), 0) << N;
    Tx->Payload.assign(Tx->Payload.size(), 0xEE);  // the child may reuse its buffers now
  }
  Wire().ReleaseAll();
  Settle();
}

TEST_F(TransmitTest, TinyLinkIsRefusedInsteadOfDividingByZero) {
  // 27 bytes after the header leave room for 3 units of 8 bytes; 7 for none.
  Service->MaxPacketSize = 7;
  auto Tx = NewTx("10.0.0.2", 100);
  EXPECT_EQ(Send(*Tx), EFI_BAD_BUFFER_SIZE);
  Service->MaxPacketSize = 27;
  auto Small = NewTx("10.0.0.2", 100);
  Nic->SetMaxPacketSize(1500);
  ASSERT_EQ(Send(*Small), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  EXPECT_EQ(Sent.size(), 5u);  // 24 bytes a piece
  for (const SentDatagram &D : Sent) EXPECT_LE(D.Payload.size(), 24u);
  EXPECT_EQ(Reassemble(Sent), Small->Payload);
  Service->MaxPacketSize = 1480;
}

}  // namespace
}  // namespace insttest

namespace insttest {
namespace {

// Raw-data children hand over the whole datagram, header included, in
// their fragment table.
class RawTransmitTest : public TransmitTest {
 protected:
  void SetUp() override {
    TransmitTest::SetUp();
    C.Instance->ConfigData.RawData = TRUE;
  }
  // A header of HeadLen bytes (options as given) in front of Length bytes.
  TxRequest *Raw(size_t Length, UINT16 Fragment = 0x4000, Bytes Options = {}, std::vector<size_t> Cuts = {}) {
    size_t HeadLen = 20 + Options.size();
    TxRequest *R = NewTx("10.0.0.2", HeadLen + Length, Cuts.empty() ? std::vector<size_t>{HeadLen} : Cuts);
    Bytes &P = R->Payload;
    P[0] = (UINT8)(0x40 | HeadLen / 4);
    P[1] = 0x28;
    PutBe16(P, 2, (UINT16)P.size());
    PutBe16(P, 4, 0xBEEF);
    PutBe16(P, 6, Fragment);
    P[8] = 9;
    P[9] = 200;
    PutBe32(P, 12, Ip("10.0.0.1"));
    PutBe32(P, 16, Ip("10.0.0.2"));
    std::copy(Options.begin(), Options.end(), P.begin() + 20);
    return R;
  }
};

TEST_F(RawTransmitTest, TheChildsHeaderGoesOutWithLengthAndChecksumFilledIn) {
  TxRequest *R = Raw(100, 0x4000, {0x94, 0x04, 0x00, 0x00}, {10});
  EXPECT_EQ(Send(*R), EFI_INVALID_PARAMETER);  // fragment 0 must hold the whole header

  // The header in a fragment of its own, or at the start of the data.
  for (std::vector<size_t> Cuts : {std::vector<size_t>{24}, std::vector<size_t>{60}}) {
    R = Raw(100, 0x4000, {0x94, 0x04, 0x00, 0x00}, Cuts);
    ASSERT_EQ(Send(*R), EFI_SUCCESS);
    Settle();
    auto Sent = TakeIp();
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].Payload, Bytes(R->Payload.begin() + 24, R->Payload.end()));
  }
  // Only a header.
  R = Raw(0, 0x4000, {0x94, 0x04, 0x00, 0x00}, {24});
  ASSERT_EQ(Send(*R), EFI_SUCCESS);
  Settle();
  auto Empty = TakeIp();
  ASSERT_EQ(Empty.size(), 1u);
  EXPECT_EQ(Empty[0].TotalLength, 24);

  R = Raw(100, 0x4000, {0x94, 0x04, 0x00, 0x00}, {30, 40});
  EFI_IP4_FRAGMENT_DATA Before = R->TxData()->FragmentTable[0];
  ASSERT_EQ(Send(*R), EFI_SUCCESS);
  EXPECT_EQ(R->TxData()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer);
  EXPECT_EQ(R->TxData()->FragmentTable[0].FragmentLength, Before.FragmentLength);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].HeaderLength, 24u);
  EXPECT_EQ(Sent[0].Options, (Bytes{0x94, 0x04, 0x00, 0x00}));
  EXPECT_EQ(Sent[0].Id, 0xBEEF);  // raw datagrams keep their number
  EXPECT_EQ(Sent[0].Tos, 0x28);
  EXPECT_EQ(Sent[0].Ttl, 9);
  EXPECT_EQ(Sent[0].Protocol, 200);
  EXPECT_EQ(Sent[0].Fragment, 0x4000);
  EXPECT_EQ(Sent[0].TotalLength, 124);
  EXPECT_TRUE(Sent[0].ChecksumOk);
  EXPECT_EQ(Sent[0].Payload, Bytes(R->Payload.begin() + 24, R->Payload.end()));
  EXPECT_EQ(SignalCount(R->Token), 1);
}

struct RawCase {
  const char *Name;
  std::function<void(Bytes &)> Spoil;
  size_t Length;
  EFI_STATUS Expected;
};

class RawCheckTest : public RawTransmitTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawCheckTest, RefusedAndFragmentZeroUnchanged) {
  TxRequest *R = Raw(GetParam().Length, 0x4000, {0x01, 0x01, 0x01, 0x01});
  GetParam().Spoil(R->Payload);
  EFI_IP4_FRAGMENT_DATA Before = R->TxData()->FragmentTable[0];
  EXPECT_EQ(Send(*R), GetParam().Expected);
  EXPECT_EQ(R->TxData()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer);
  EXPECT_EQ(R->TxData()->FragmentTable[0].FragmentLength, Before.FragmentLength);
  Settle();
  EXPECT_TRUE(TakeIp().empty());
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RawCheckTest,
    ::testing::Values(RawCase{"HeaderLengthSixteen", [](Bytes &P) { P[0] = 0x44; }, 10, EFI_INVALID_PARAMETER},
                      RawCase{"WithoutDontFragment", [](Bytes &P) { P[6] = 0; }, 10, EFI_INVALID_PARAMETER},
                      RawCase{"OptionLengthZero", [](Bytes &P) { P[20] = 0x44, P[21] = 0; }, 10,
                              EFI_INVALID_PARAMETER},
                      RawCase{"OptionRunningPastTheHeader", [](Bytes &P) { P[20] = 0x44, P[21] = 40; }, 10,
                              EFI_INVALID_PARAMETER},
                      RawCase{"HeaderPastFragmentZero", [](Bytes &P) { P[0] = 0x47; }, 10, EFI_INVALID_PARAMETER},
                      RawCase{"LargerThanTheLink", [](Bytes &) {}, 1480 - 24 + 1, EFI_BAD_BUFFER_SIZE}),
    [](const ::testing::TestParamInfo<RawCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace insttest
