// Groups and Routes of a configured child: their checks, what they change
// (memberships and the managed network's filter, the child's route table)
// and what that does to datagrams in and out; Cancel of everything pending.
#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Igmp.h"

namespace insttest {
namespace {

class GroupsRoutesTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = OwnChild("10.0.0.1", "255.255.255.0");
  }
  EFI_STATUS Join(Child &Who, const char *Group) {
    EFI_IPv4_ADDRESS A = Addr(Group);
    return Who.Ip4->Groups(Who.Ip4, TRUE, &A);
  }
  EFI_STATUS Leave(Child &Who, const char *Group) {
    // A null address asks to leave every group at once; it is valid only for leaving.
    if (Group == nullptr) return Who.Ip4->Groups(Who.Ip4, FALSE, nullptr);
    EFI_IPv4_ADDRESS A = Addr(Group);
    return Who.Ip4->Groups(Who.Ip4, FALSE, &A);
  }
  // Works on C's table. The order is destination, mask, gateway, and a null gateway cannot be
  // expressed here, so that case calls Routes directly.
  EFI_STATUS Route(bool Delete, const char *Dest, const char *Mask, const char *Gateway) {
    EFI_IPv4_ADDRESS D = Addr(Dest), M = Addr(Mask), G = Addr(Gateway);
    return C.Ip4->Routes(C.Ip4, Delete ? TRUE : FALSE, &D, &M, &G);
  }
  // Reads the groups through GetModeData, as a caller of the protocol would, and keeps their order
  // so that tests can compare it.
  std::vector<std::string> GroupTable(Child &Who) {
    EFI_IP4_MODE_DATA Mode;
    EXPECT_EQ(Who.Ip4->GetModeData(Who.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    std::vector<std::string> Out;
    for (UINT32 I = 0; I < Mode.GroupCount; I++) Out.push_back(Text(HostOf(Mode.GroupTable[I])));
    return Out;
  }

  Child C;
};

TEST_F(GroupsRoutesTest, GroupChecksAndAnswers) {
  // A unicast address, which is refused for joining and leaving alike.
  EFI_IPv4_ADDRESS ClassC = Addr("192.168.1.1");
  EXPECT_EQ(C.Ip4->Groups(C.Ip4, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Ip4->Groups(C.Ip4, TRUE, &ClassC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Ip4->Groups(C.Ip4, FALSE, &ClassC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Ip4->Groups(nullptr, FALSE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Leave(C, nullptr), EFI_SUCCESS);  // leave all with none joined
  EXPECT_EQ(Leave(C, "239.1.1.1"), EFI_NOT_FOUND);

  EXPECT_EQ(Join(C, "224.0.0.1"), EFI_SUCCESS);
  EXPECT_EQ(Join(C, "224.0.0.1"), EFI_ALREADY_STARTED);
  EXPECT_EQ(Join(C, "239.1.1.1"), EFI_SUCCESS);
  EXPECT_EQ(Join(C, "224.0.0.251"), EFI_SUCCESS);
  EXPECT_EQ(GroupTable(C), (std::vector<std::string>{"224.0.0.1", "239.1.1.1", "224.0.0.251"}));
  EXPECT_EQ(Leave(C, "239.1.1.1"), EFI_SUCCESS);
  EXPECT_EQ(GroupTable(C), (std::vector<std::string>{"224.0.0.1", "224.0.0.251"}));  // order kept
  EXPECT_EQ(Nic->MulticastFilter().size(), 2u);
  EXPECT_EQ(Leave(C, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(GroupTable(C).empty());
  EXPECT_EQ(C.Instance->Groups, nullptr);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
}

TEST_F(GroupsRoutesTest, MembershipsAreSharedAndTheFilterFollowsThem) {
  Child Other = OwnChild("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  ASSERT_EQ(Join(Other, "239.1.2.3"), EFI_SUCCESS);
  // The mapping to a MAC keeps the low 23 bits of a group. In the second octet 129 is 0x81, which
  // loses its top bit and becomes 1, as in 239.1.2.3.
  ASSERT_EQ(Join(Other, "239.129.2.3"), EFI_SUCCESS);  // the same MAC, 01:00:5e:01:02:03
  EXPECT_EQ(Nic->MulticastFilter().size(), 2u);         // with the all-systems group's
  IGMP_MEMBERSHIP *Group = IpIgmpFindGroup(&Service->Igmp, Ip("239.1.2.3"));
  ASSERT_NE(Group, nullptr);
  // One membership record serves the whole service and counts the children that joined, here C and
  // Other.
  EXPECT_EQ(Group->RefCnt, 2u);

  // A datagram to the group reaches the children that joined it only.
  Child Outsider = OwnChild("10.0.0.1", "255.255.255.0");
  Inject({.Src = Ip("10.0.0.2"), .Dst = Ip("239.1.2.3")}, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03});
  EXPECT_EQ(C.Instance->ReceivedCount, 1u);
  EXPECT_EQ(Other.Instance->ReceivedCount, 1u);
  // Outsider has the same address and subnet as the others, so only the missing join keeps the
  // datagram from it.
  EXPECT_EQ(Outsider.Instance->ReceivedCount, 0u);

  ASSERT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
  // Group may still be read here because Other holds a reference. After the next Leave the record
  // is gone, so the test looks it up again instead of using the pointer.
  EXPECT_EQ(Group->RefCnt, 1u);
  ASSERT_EQ(Leave(Other, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(IpIgmpFindGroup(&Service->Igmp, Ip("239.1.2.3")), nullptr);
  EXPECT_EQ(Nic->MulticastFilter().size(), 2u);  // still wanted by 239.129.2.3
  DestroyChild(Other);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
}

TEST_F(GroupsRoutesTest, RouteChecks) {
  EXPECT_EQ(Route(false, "192.168.0.0", "255.255.0.0", "10.0.1.1"), EFI_INVALID_PARAMETER);   // off the subnet
  EXPECT_EQ(Route(false, "192.168.0.0", "255.255.0.0", "10.0.0.255"), EFI_INVALID_PARAMETER);  // its broadcast
  EXPECT_EQ(Route(false, "192.168.0.0", "255.0.255.0", "10.0.0.254"), EFI_INVALID_PARAMETER);  // mask
  EXPECT_EQ(Route(false, "192.168.0.0", "255.255.0.0", "10.0.0.254"), EFI_SUCCESS);
  EXPECT_EQ(Route(false, "192.168.0.0", "255.255.0.0", "10.0.0.254"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Route(false, "172.16.0.0", "255.240.0.0", "10.0.0.1"), EFI_SUCCESS);  // our own address
  // The gateway takes part in the match: destination and mask fit the route just added, yet
  // nothing is deleted.
  EXPECT_EQ(Route(true, "172.16.0.0", "255.240.0.0", "10.0.0.2"), EFI_NOT_FOUND);
  EXPECT_EQ(Route(true, "192.168.7.7", "255.255.0.0", "10.0.0.254"), EFI_SUCCESS);  // compared under the mask
  // Two routes were added and one deleted, so one of these two was in the table before the test's
  // own calls.
  EXPECT_EQ(C.Instance->RouteTable->RouteCount, 2u);
  EFI_IPv4_ADDRESS A = Addr("0.0.0.0");
  EXPECT_EQ(C.Ip4->Routes(C.Ip4, FALSE, &A, &A, nullptr), EFI_INVALID_PARAMETER);
  Child Idle = NewChild();
  // The child was not configured, and that is answered before any route could be stored.
  EXPECT_EQ(Idle.Ip4->Routes(Idle.Ip4, FALSE, &A, &A, &A), EFI_NOT_STARTED);
}

TEST_F(GroupsRoutesTest, RoutesSteerTransmitsAndDeletingOneDropsItsAnswers) {
  // With both gateways' MACs already learned, the transmits below go out without an ARP exchange,
  // and the destination MAC tells which route was taken.
  LearnPeer(Ip("10.0.0.254"), Ip("10.0.0.1"), kRouterMac);
  LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"), kPeerMac);
  ASSERT_EQ(Route(false, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  ASSERT_EQ(Route(false, "192.168.5.0", "255.255.255.0", "10.0.0.2"), EFI_SUCCESS);
  for (const char *Dest : {"192.168.5.9", "8.8.8.8"}) ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &NewTx(Dest, 8)->Token), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].DstMac, kPeerMac);
  EXPECT_EQ(Sent[1].DstMac, kRouterMac);

  ASSERT_EQ(Route(true, "192.168.5.0", "255.255.255.0", "10.0.0.2"), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &NewTx("192.168.5.9", 8)->Token), EFI_SUCCESS);
  Settle();
  Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].DstMac, kRouterMac);  // the cached answer went with its route
}

// Cancelling everything while one transmit waits for ARP (it completes at
// once) and another has already been finished by the link (its completion
// still queued): the first's completion must not run the second's under
// the walk over the tokens.
TEST_F(GroupsRoutesTest, CancelAllWithCompletionsAlreadyQueued) {
  // Frames stay unfinished until the test releases them, which keeps the transmit tokens pending.
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TxRequest *Waiting = NewTx("10.0.0.3", 10);  // nobody answers ARP for it
  // Broadcasts need no ARP, so this frame and the next reach the wire at once, in the order of the
  // calls.
  TxRequest *Done = NewTx("255.255.255.255", 10);
  TxRequest *Held = NewTx("255.255.255.255", 10);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Waiting->Token), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Done->Token), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Held->Token), EFI_SUCCESS);
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  std::vector<uint64_t> IpFrames;  // the wire also holds the ARP request
  // Bytes 12 and 13 of an Ethernet frame hold the EtherType, so the length is checked before they
  // are read.
  for (const auto &Frame : Wire().Sent())
    if (Frame.Bytes.size() > 13 && Be16(&Frame.Bytes[12]) == 0x0800) IpFrames.push_back(Frame.Serial);
  ASSERT_EQ(IpFrames.size(), 2u);
  Wire().Release(IpFrames[0]);  // Done's frame: its completion is queued, not run

  // No Settle follows, so all four tokens must be completed and signalled by the time Cancel
  // returns.
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SignalCount(Waiting->Token), 1);
  EXPECT_EQ(Waiting->Token.Status, EFI_ABORTED);
  EXPECT_EQ(SignalCount(Done->Token), 1);
  // The link had finished this frame before the cancel, so its token reports success and not an
  // abort.
  EXPECT_EQ(Done->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(SignalCount(Held->Token), 1);
  EXPECT_EQ(Held->Token.Status, EFI_ABORTED);
  EXPECT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->RxTokens));
}

TEST_F(GroupsRoutesTest, CancelOneTransmit) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TxRequest *A = NewTx("255.255.255.255", 10);
  // With 1480 payload bytes to a frame, 3000 bytes leave as 1480 + 1480 + 40, so one token stands
  // for several frames.
  TxRequest *B = NewTx("255.255.255.255", 3000);  // in pieces
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &A->Token), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &B->Token), EFI_SUCCESS);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, &B->Token), EFI_SUCCESS);
  EXPECT_EQ(SignalCount(B->Token), 1);
  EXPECT_EQ(B->Token.Status, EFI_ABORTED);
  EXPECT_EQ(SignalCount(A->Token), 0);
  // The first cancel removed the token, so a second one finds nothing and must not signal it
  // again.
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, &B->Token), EFI_NOT_FOUND);
  // Lets the link finish the held frames after the cancel: A completes normally, and B's count
  // must stay at one.
  Wire().ReleaseAll();
  Settle();
  EXPECT_EQ(SignalCount(A->Token), 1);
  EXPECT_EQ(A->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(SignalCount(B->Token), 1);
}

}  // namespace
}  // namespace insttest
