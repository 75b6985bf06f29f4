// ICMP input: echo requests answered on the wire (whole and fragmented both
// ways, fields read wherever the message was cut), the messages dropped,
// no replies to broadcast or multicast sources, queries and errors handed
// to the children that asked for them, and redirects applied to the
// children's cached answers only when they come from the router named
// there and name a usable gateway.
#include "Ip4MessageTestSupport.h"
#include "corvane/Ip4Icmp.h"

namespace insttest {
namespace {

inline constexpr sim::MacAddress kOtherRouterMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFD};

class IcmpTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
  }

  // An ICMP datagram from Src to Dst; the frames sent in answer.
  std::vector<SentDatagram> Send(const Bytes &Message, const char *Src = "10.0.0.2", const char *Dst = "10.0.0.1",
                                 Bytes Options = {}, const sim::MacAddress &DstMac = kOurMac) {
    InDatagram D;
    D.Src = Ip(Src);
    D.Dst = Ip(Dst);
    D.Protocol = IP4_PROTO_ICMP;
    D.Options = std::move(Options);
    D.Payload = Message;
    Inject(D, DstMac);
    Settle();
    return TakeIp();
  }

  // A child on the default address listening for Protocol.
  Child Listener(UINT8 Protocol, bool IcmpErrors = false) {
    Child C = NewChild();
    EFI_IP4_CONFIG_DATA Config = DefaultConfig(Protocol);
    Config.AcceptIcmpErrors = IcmpErrors ? TRUE : FALSE;
    EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
    return C;
  }

  // The reply check: an echo reply from us to the requester with the
  // request's code, identifier, sequence and data.
  void ExpectReply(const SentDatagram &Reply, const IcmpMessage &Request, const char *To = "10.0.0.2") {
    EXPECT_EQ(Reply.DstMac, kPeerMac);
    EXPECT_TRUE(Reply.ChecksumOk);
    EXPECT_EQ(Reply.Src, Ip("10.0.0.1"));
    EXPECT_EQ(Reply.Dst, Ip(To));
    EXPECT_EQ(Reply.Protocol, IP4_PROTO_ICMP);
    EXPECT_EQ(Reply.Ttl, 64);
    EXPECT_EQ(Reply.Tos, 0);
    EXPECT_TRUE(Reply.Options.empty());  // a request's options are not reflected
    IcmpMessage Expected = Request;
    Expected.Type = 0;
    Expected.Checksum = -1;
    EXPECT_EQ(Reply.Payload, Expected.Encode());
  }
};

TEST_F(IcmpTest, EchoRequestIsAnsweredWithItsIdentifierSequenceAndData) {
  IcmpMessage Request = Echo(0x1234, 7, Pattern(56));
  Request.Code = 3;  // kept as it came
  auto Sent = Send(Request.Encode());
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Request);
}

TEST_F(IcmpTest, EchoRequestWithChecksumZeroIsAnsweredAndAWrongOneIsNot) {
  IcmpMessage Unsummed = Echo(1, 1, Pattern(20));
  Unsummed.Checksum = 0;
  auto Sent = Send(Unsummed.Encode());
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Unsummed);

  IcmpMessage Wrong = Echo(1, 2, Pattern(20));
  Wrong.Checksum = 0x1234;
  EXPECT_TRUE(Send(Wrong.Encode()).empty());
}

TEST_F(IcmpTest, RecordRouteRequestIsAnsweredWithoutOptions) {
  Bytes RecordRoute(40, 0);
  RecordRoute[0] = 1;  // NOP, then record route with nine empty slots
  RecordRoute[1] = 7;
  RecordRoute[2] = 39;
  RecordRoute[3] = 4;
  IcmpMessage Request = Echo(9, 9, Pattern(16));
  auto Sent = Send(Request.Encode(), "10.0.0.2", "10.0.0.1", RecordRoute);
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Request);
  EXPECT_EQ(Sent[0].HeaderLength, 20u);
}

TEST_F(IcmpTest, EchoToTheSubnetBroadcastOrAGroupIsAnsweredFromOurAddress) {
  IcmpMessage Request = Echo(5, 1, Pattern(8));
  auto Sent = Send(Request.Encode(), "10.0.0.2", "10.0.0.255", {}, kBroadcastMac);
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Request);
  Sent = Send(Request.Encode(), "10.0.0.2", "224.0.0.1", {}, kAllSystemsMac);
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Request);
}

// Sizes around the link's payload and up to the largest datagram: the
// request arrives in fragments and the reply leaves in them.
TEST_F(IcmpTest, EchoOfEverySizeComesBackWhole) {
  for (size_t Length : {0u, 1u, 1472u, 1473u, 4000u, 65000u}) {
    IcmpMessage Request = Echo(0xBEEF, (UINT16)Length, Pattern(Length, (UINT8)Length));
    InDatagram D;
    D.Src = Ip("10.0.0.2");
    D.Dst = Ip("10.0.0.1");
    D.Protocol = IP4_PROTO_ICMP;
    D.Id = (UINT16)(100 + Length);
    D.Payload = Request.Encode();
    for (const InDatagram &F : Fragments(D, 1480)) Inject(F);
    Settle();
    auto Sent = TakeIp();
    ASSERT_FALSE(Sent.empty()) << Length;
    EXPECT_EQ(Sent.size(), (D.Payload.size() + 1479) / 1480) << Length;
    for (const SentDatagram &Piece : Sent) {
      EXPECT_TRUE(Piece.ChecksumOk);
      EXPECT_EQ(Piece.Id, Sent[0].Id);
      EXPECT_LE(Piece.TotalLength, 1500);
    }
    IcmpMessage Expected = Request;
    Expected.Type = 0;
    EXPECT_EQ(Reassembled(Sent), Expected.Encode()) << Length;
  }
}

// A message split at every byte by reassembly still reads right: the
// fields are copied out, the sum runs over every piece.
TEST_F(IcmpTest, EchoSplitAtOddPlacesIsAnswered) {
  IcmpMessage Request = Echo(0x0102, 0x0304, Pattern(37));
  InDatagram D;
  D.Src = Ip("10.0.0.2");
  D.Dst = Ip("10.0.0.1");
  D.Protocol = IP4_PROTO_ICMP;
  D.Payload = Request.Encode();
  for (const InDatagram &F : Fragments(D, 8)) Inject(F);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  ExpectReply(Sent[0], Request);
}

struct DroppedCase {
  const char *Name;
  Bytes Message;
};

TEST_F(IcmpTest, MalformedAndInvalidMessagesAreDroppedSilently) {
  Child Icmp = Listener(IP4_PROTO_ICMP);
  auto Typed = [](UINT8 Type, size_t Length) {
    IcmpMessage M{.Type = Type, .Data = Pattern(Length)};
    return M.Encode();
  };
  const DroppedCase Cases[] = {
      {"three bytes", {8, 0, 0}},
      {"echo request of 7 bytes", {8, 0, 0xF7, 0xFF, 0, 0, 0}},
      {"type 1", Typed(1, 24)},
      {"type 2", Typed(2, 24)},
      {"type 6", Typed(6, 24)},
      {"type 7", Typed(7, 24)},
      {"type 9", Typed(9, 24)},
      {"type 10", Typed(10, 24)},
      {"type 14", Typed(14, 24)},
      {"type 17", Typed(17, 24)},
      {"type 255", Typed(255, 24)},
      {"error of 27 bytes", Typed(3, 19)},
      {"redirect of 27 bytes", Typed(5, 19)},
  };
  for (const DroppedCase &Case : Cases) {
    EXPECT_TRUE(Send(Case.Message).empty()) << Case.Name;
    EXPECT_EQ(Icmp.Instance->ReceivedCount, 0u) << Case.Name;
  }
}

struct SourceCase {
  const char *Name;
  const char *Src;
};

// A reply to any of these would go to many hosts (a reflector) or to
// nobody who asked.
TEST_F(IcmpTest, NoEchoReplyToABroadcastMulticastOrZeroSource) {
  OwnChild("172.16.1.1", "255.255.255.0");
  const SourceCase Cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"limited broadcast", "255.255.255.255"},
      {"a multicast group", "224.0.0.5"},
      {"another multicast group", "239.255.255.250"},
      {"our subnet's broadcast", "10.0.0.255"},
      {"another interface's subnet broadcast", "172.16.1.255"},
      {"another interface's network broadcast", "172.16.255.255"},
      {"our network broadcast", "10.255.255.255"},
  };
  for (const SourceCase &Case : Cases) EXPECT_TRUE(Send(Echo(1, 1, Pattern(8)).Encode(), Case.Src).empty()) << Case.Name;
  // A plain neighbour still gets its answer.
  EXPECT_EQ(Send(Echo(1, 2, Pattern(8)).Encode()).size(), 1u);
}

TEST_F(IcmpTest, OtherQueriesGoToTheChildrenThatAcceptIcmp) {
  Child Icmp = Listener(IP4_PROTO_ICMP);
  Child Udp = Listener(17);
  IcmpMessage Timestamp{.Type = 13, .Word = 0x00010001, .Data = Bytes(12, 0)};
  EXPECT_TRUE(Send(Timestamp.Encode()).empty());  // not answered by the service
  EXPECT_EQ(Icmp.Instance->ReceivedCount, 1u);
  EXPECT_EQ(Udp.Instance->ReceivedCount, 0u);
  IcmpMessage EchoReply{.Type = 0, .Word = 0x00010001, .Data = Pattern(8)};
  EXPECT_TRUE(Send(EchoReply.Encode()).empty());
  EXPECT_EQ(Icmp.Instance->ReceivedCount, 2u);
  EXPECT_EQ(Udp.Instance->ReceivedCount, 0u);
}

TEST_F(IcmpTest, ErrorReachesTheChildrenThatAskedWithIcmpErrorStatus) {
  Child Asked = Listener(17, true);
  Child NotAsked = Listener(17, false);
  Child Tcp = Listener(6, true);
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(Asked.Ip4->Receive(Asked.Ip4, &Rx), EFI_SUCCESS);

  IcmpMessage Unreachable{.Type = 3, .Code = 3, .Data = Quoted(Ip("10.0.0.1"), Ip("10.0.0.2"), 17)};
  EXPECT_TRUE(Send(Unreachable.Encode()).empty());
  ASSERT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_ICMP_ERROR);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), Unreachable.Encode());
  EXPECT_EQ(Rx.Packet.RxData->Header->Protocol, IP4_PROTO_ICMP);
  EXPECT_EQ(NotAsked.Instance->ReceivedCount, 0u);
  EXPECT_EQ(Tcp.Instance->ReceivedCount, 0u);  // it quotes UDP
  gBS->SignalEvent(Rx.Packet.RxData->RecycleSignal);

  // Cut inside the quoted header by reassembly, it is still recognised.
  InDatagram D;
  D.Src = Ip("10.0.0.2");
  D.Dst = Ip("10.0.0.1");
  D.Protocol = IP4_PROTO_ICMP;
  D.Payload = IcmpMessage{.Type = 11, .Data = Quoted(Ip("10.0.0.1"), Ip("10.0.0.9"), 17)}.Encode();
  for (const InDatagram &F : Fragments(D, 16)) Inject(F);
  Settle();
  EXPECT_EQ(Asked.Instance->ReceivedCount, 1u);
  EXPECT_EQ(Tcp.Instance->ReceivedCount, 0u);
}

// A host whose only address is a child's own: the default table is empty,
// yet the requester is on that interface's subnet and gets its answer; one
// off the subnet (no route for the service) does not.
class IcmpOwnAddressTest : public Ip4InstanceFixture {};

TEST_F(IcmpOwnAddressTest, EchoToAChildsOwnAddressIsAnsweredOnItsSubnet) {
  OwnChild("192.168.7.1", "255.255.255.0");
  LearnPeer(Ip("192.168.7.2"), Ip("192.168.7.1"));
  IcmpMessage Request = Echo(3, 4, Pattern(20));
  for (const char *Src : {"192.168.7.2", "172.16.0.9"}) {
    InDatagram D;
    D.Src = Ip(Src);
    D.Dst = Ip("192.168.7.1");
    D.Protocol = IP4_PROTO_ICMP;
    D.Payload = Request.Encode();
    Inject(D);
  }
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Src, Ip("192.168.7.1"));
  EXPECT_EQ(Sent[0].Dst, Ip("192.168.7.2"));
  EXPECT_EQ(Sent[0].DstMac, kPeerMac);
  EXPECT_EQ(Sent[0].Payload[0], ICMP_ECHO_REPLY);
}

class RedirectTest : public IcmpTest {
 protected:
  void SetUp() override {
    IcmpTest::SetUp();
    LearnPeer(Ip("10.0.0.254"), Ip("10.0.0.1"), kRouterMac);
    LearnPeer(Ip("10.0.0.253"), Ip("10.0.0.1"), kOtherRouterMac);
    C = Listener(17);
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &NewTx("8.8.8.8", 8)->Token), EFI_SUCCESS);
    Settle();
    auto Sent = TakeIp();
    ASSERT_EQ(Sent.size(), 1u);
    ASSERT_EQ(Sent[0].DstMac, kRouterMac);
    ASSERT_EQ(CachedNextHop(), Ip("10.0.0.254"));
  }

  UINT32 CachedNextHop() {
    IP4_RT_CACHE_ENTRY *Cached = IpRtFindCacheEntry(C.Instance->RouteTable, Ip("8.8.8.8"), Ip("10.0.0.1"));
    if (Cached == nullptr) return 0;
    UINT32 NextHop = Cached->NextHop;
    IpRtFreeCacheEntry(Cached);
    return NextHop;
  }

  Bytes Redirect(const char *Gateway, const char *QuotedSrc = "10.0.0.1") {
    IcmpMessage M{.Type = 5, .Code = 1, .Word = Ip(Gateway), .Data = Quoted(Ip(QuotedSrc), Ip("8.8.8.8"), 17)};
    return M.Encode();
  }

  Child C;
};

TEST_F(RedirectTest, RedirectFromTheCurrentRouterMovesTheCachedNextHop) {
  EXPECT_TRUE(Send(Redirect("10.0.0.253"), "10.0.0.254").empty());
  EXPECT_EQ(CachedNextHop(), Ip("10.0.0.253"));
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &NewTx("8.8.8.8", 8)->Token), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].DstMac, kOtherRouterMac);
  // Only the answer changed: the default route is as it was.
  IP4_RT_ENTRY *Route = IpRtFindEntry(Service->DefaultRoutes, Ip("8.8.8.8"));
  ASSERT_NE(Route, nullptr);
  EXPECT_EQ(Route->NextHop, Ip("10.0.0.254"));
  IpRtFreeEntry(Route);
}

TEST_F(RedirectTest, RedirectSplitInsideTheQuotedHeaderIsApplied) {
  InDatagram D;
  D.Src = Ip("10.0.0.254");
  D.Dst = Ip("10.0.0.1");
  D.Protocol = IP4_PROTO_ICMP;
  D.Payload = Redirect("10.0.0.253");
  for (const InDatagram &F : Fragments(D, 16)) Inject(F);
  Settle();
  EXPECT_EQ(CachedNextHop(), Ip("10.0.0.253"));
}

struct RedirectCase {
  const char *Name;
  const char *From;
  const char *Gateway;
  const char *QuotedSrc;
};

TEST_F(RedirectTest, RedirectsThatChangeNothing) {
  const RedirectCase Cases[] = {
      {"from a router that is not the cached next hop", "10.0.0.2", "10.0.0.253", "10.0.0.1"},
      {"gateway outside the subnet", "10.0.0.254", "10.0.1.253", "10.0.0.1"},
      {"gateway is our own address", "10.0.0.254", "10.0.0.1", "10.0.0.1"},
      {"gateway is the subnet broadcast", "10.0.0.254", "10.0.0.255", "10.0.0.1"},
      {"gateway is the subnet itself", "10.0.0.254", "10.0.0.0", "10.0.0.1"},
      {"gateway is 0.0.0.0", "10.0.0.254", "0.0.0.0", "10.0.0.1"},
      {"gateway is a group", "10.0.0.254", "224.0.0.9", "10.0.0.1"},
      {"gateway is the limited broadcast", "10.0.0.254", "255.255.255.255", "10.0.0.1"},
      {"about a datagram we did not send", "10.0.0.254", "10.0.0.253", "10.0.0.7"},
  };
  for (const RedirectCase &Case : Cases) {
    EXPECT_TRUE(Send(Redirect(Case.Gateway, Case.QuotedSrc), Case.From).empty()) << Case.Name;
    EXPECT_EQ(CachedNextHop(), Ip("10.0.0.254")) << Case.Name;
  }
}

}  // namespace
}  // namespace insttest
