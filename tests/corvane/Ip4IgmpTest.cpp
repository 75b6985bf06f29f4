// IGMP: the all-systems group from creation on, reports on join and their
// repeat, queries answered after their maximum response time, suppression
// by another member's report, Leave Group messages, the version-1 querier
// rules, the managed network's filter following the memberships (a MAC two
// groups share stays while either is joined), malformed messages, and
// filter and send failures that leave the counts whole.
#include "Ip4MessageTestSupport.h"
#include "corvane/Ip4Igmp.h"

namespace insttest {
namespace {

// Makes the managed network refuse filter changes of one direction while
// it lives.
class FilterRefusal {
 public:
  // Swaps the Groups pointer of the live protocol, so every filter change made through this MNP
  // instance passes through Refuse until the destructor puts the saved pointer back.
  FilterRefusal(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, BOOLEAN Join, EFI_STATUS Status) : Mnp_(Mnp) {
    Original_ = Mnp->Groups;
    Active_ = this;
    Join_ = Join;
    Status_ = Status;
    Mnp->Groups = Refuse;
  }
  // Active_ is cleared rather than set back to an earlier object, so two refusals must not
  // overlap: the outer one would be left with a null Active_ for Refuse to read.
  ~FilterRefusal() {
    Mnp_->Groups = Original_;
    Active_ = nullptr;
  }
  int Refused = 0;

 private:
  // Changes in the chosen direction are counted and answered with Status_ without reaching the
  // real filter, which therefore keeps its contents. The other direction goes through unchanged.
  static EFI_STATUS EFIAPI Refuse(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *Mac) {
    if (JoinFlag == Active_->Join_) {
      Active_->Refused++;
      return Active_->Status_;
    }
    return Active_->Original_(This, JoinFlag, Mac);
  }
  // Groups is a plain function pointer and its arguments carry no context, so Refuse finds its
  // object through this static.
  static inline FilterRefusal *Active_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp_;
  decltype(EFI_MANAGED_NETWORK_PROTOCOL::Groups) Original_;
  BOOLEAN Join_;
  EFI_STATUS Status_;
};

class IgmpTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = OwnChild("10.0.0.1", "255.255.255.0");
  }

  // Returns the status unchecked, so tests can also expect a refusal.
  EFI_STATUS Join(Child &Who, const char *Group) {
    EFI_IPv4_ADDRESS A = Addr(Group);
    return Who.Ip4->Groups(Who.Ip4, TRUE, &A);
  }
  EFI_STATUS Leave(Child &Who, const char *Group) {
    EFI_IPv4_ADDRESS A = Addr(Group);
    return Who.Ip4->Groups(Who.Ip4, FALSE, &A);
  }
  // Gives null when the service is not a member. A last leave removes the membership, so look it
  // up anew after each change instead of keeping the pointer.
  IGMP_MEMBERSHIP *Membership(const char *Group) { return IpIgmpFindGroup(&Service->Igmp, Ip(Group)); }
  // A missing membership gives -1, so it cannot pass for an idle one, whose delay is 0.
  INTN Delay(const char *Group) {
    IGMP_MEMBERSHIP *M = Membership(Group);
    return M != nullptr ? M->DelayTime : -1;
  }

  // The IGMP messages sent since the last call.
  std::vector<SentDatagram> Sent() {
    // Taking the datagrams empties the record, and those of other protocols are dropped here. A
    // bare Sent() in a test therefore just clears what came before.
    std::vector<SentDatagram> Out;
    for (SentDatagram &D : TakeIp())
      if (D.Protocol == IP4_PROTO_IGMP) Out.push_back(std::move(D));
    return Out;
  }

  // An IGMP datagram from another host on the link.
  void Receive(const Bytes &Message, const char *Dst = "224.0.0.1", const char *Src = "10.0.0.254") {
    InDatagram D;
    D.Src = Ip(Src);
    D.Dst = Ip(Dst);
    D.Protocol = IP4_PROTO_IGMP;
    D.Ttl = 1;
    D.Options = kRouterAlert;
    D.Payload = Message;
    // The frame is addressed to the MAC derived from Dst, so Dst has to be a multicast address.
    Inject(D, GroupMac(Ip(Dst)));
  }

  // A message as the driver must send it: to Dst, TTL 1, Router Alert,
  // version 2 header fields, its checksum right.
  void ExpectMessage(const SentDatagram &D, UINT8 Type, const char *Group, const char *Dst) {
    EXPECT_EQ(D.Dst, Ip(Dst));
    EXPECT_EQ(D.DstMac, GroupMac(Ip(Dst)));
    EXPECT_EQ(D.Src, Ip("10.0.0.1"));
    EXPECT_EQ(D.Ttl, 1);
    EXPECT_EQ(D.Tos, 0);
    EXPECT_EQ(D.Fragment, 0);
    EXPECT_TRUE(D.ChecksumOk);
    EXPECT_EQ(D.Options, kRouterAlert);
    // Comparing the whole payload covers type, a zero response time, checksum and group together.
    // Group and Dst are separate because a Leave Group names the group but goes to 224.0.0.2.
    EXPECT_EQ(D.Payload, Igmp(Type, 0, Ip(Group)));
  }

  Child C;
};

TEST_F(IgmpTest, ServiceStartsAsAMemberOfAllSystemsOnly) {
  ASSERT_EQ(ListLength(&Service->Igmp.Memberships), 1u);
  IGMP_MEMBERSHIP *All = Membership("224.0.0.1");
  ASSERT_NE(All, nullptr);
  // This one count is the service's own; no child has joined the group.
  EXPECT_EQ(All->RefCnt, 1u);
  EXPECT_EQ(All->DelayTime, 0);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  EXPECT_EQ(Service->Igmp.V1RouterPresentTime, 0);
  Tick(30);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(IgmpTest, FirstJoinReportsAtOnceAndAgainTenSecondsLater) {
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  auto Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  ExpectMessage(Reports[0], IGMP_V2_MEMBERSHIP_REPORT, "239.1.2.3", "239.1.2.3");
  // 20 bytes of plain header plus the 4-byte Router Alert option.
  EXPECT_EQ(Reports[0].HeaderLength, 24u);
  EXPECT_EQ(Nic->MulticastFilter().size(), 2u);

  // A second child only raises the count of the existing membership: no new report goes out, and
  // the pending repeat keeps its time.
  Child Other = OwnChild("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(Join(Other, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Membership("239.1.2.3")->RefCnt, 2u);
  EXPECT_TRUE(Sent().empty());

  Tick(9);
  EXPECT_TRUE(Sent().empty());
  Tick(1);
  Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  ExpectMessage(Reports[0], IGMP_V2_MEMBERSHIP_REPORT, "239.1.2.3", "239.1.2.3");
  // The report is repeated once, not periodically; later ones need a query.
  Tick(20);
  EXPECT_TRUE(Sent().empty());
}

// MaxResp is in tenths of a second as on the wire, while the delays are in ticks of one second.
struct QueryCase {
  const char *Name;
  UINT8 MaxResp;
  const char *Group;
  INTN AllSystems, Joined, OtherJoined;  // delays afterwards
};

TEST_F(IgmpTest, QueriesArmTheMembershipsTheyNameWithTheirMaximum) {
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  ASSERT_EQ(Join(C, "239.9.9.9"), EFI_SUCCESS);
  // Without this the repeats would still be pending, and a pending delay that is sooner than the
  // query's maximum is kept.
  Tick(10);  // the repeats are out
  Sent();
  const QueryCase Cases[] = {
      {"general, 10 s", 100, "0.0.0.0", 10, 10, 10},
      {"general, 0.5 s", 5, "0.0.0.0", 1, 1, 1},
      {"general, 2.5 s", 25, "0.0.0.0", 2, 2, 2},
      {"for all-systems", 100, "224.0.0.1", 0, 0, 0},
      {"for one group", 100, "239.1.2.3", 0, 10, 0},
      {"for a group not joined", 100, "239.7.7.7", 0, 0, 0},
      {"version 1", 0, "0.0.0.0", 10, 10, 10},
  };
  for (const QueryCase &Case : Cases) {
    // A general query goes to all systems, a specific one to the group it asks about.
    Receive(Igmp(IGMP_MEMBERSHIP_QUERY, Case.MaxResp, Ip(Case.Group)),
            std::string(Case.Group) == "0.0.0.0" ? "224.0.0.1" : Case.Group);
    EXPECT_EQ(Delay("224.0.0.1"), Case.AllSystems) << Case.Name;
    EXPECT_EQ(Delay("239.1.2.3"), Case.Joined) << Case.Name;
    EXPECT_EQ(Delay("239.9.9.9"), Case.OtherJoined) << Case.Name;
    // Back to idle for the next case. Otherwise the 1 left by the 0.5 s query would outlast the
    // 2.5 s one, which expects 2.
    for (LIST_ENTRY *Link : ListLinks(&Service->Igmp.Memberships))
      CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink)->DelayTime = 0;
  }
  // The version-1 case comes last and no tick has passed since, so the timer still has its full
  // value.
  EXPECT_EQ(Service->Igmp.V1RouterPresentTime, IGMP_V1_ROUTER_PRESENT_TIME);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(IgmpTest, ArmedReportsLeaveWhenTheirDelayRunsOutAndASoonerOneStays) {
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  Tick(7);  // the repeat is due in 3 s
  Sent();
  Receive(Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0));
  // The join set 10 and seven ticks took it to 3, which is sooner than the query's 10 and stays.
  // The idle all-systems membership takes the 10.
  EXPECT_EQ(Delay("239.1.2.3"), 3);
  EXPECT_EQ(Delay("224.0.0.1"), 10);
  Tick(3);
  auto Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  ExpectMessage(Reports[0], IGMP_V2_MEMBERSHIP_REPORT, "239.1.2.3", "239.1.2.3");
  // Three ticks have gone already, so these six leave the all-systems delay at 1 and the next tick
  // sends its report.
  Tick(6);
  EXPECT_TRUE(Sent().empty());
  Tick(1);
  Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  ExpectMessage(Reports[0], IGMP_V2_MEMBERSHIP_REPORT, "224.0.0.1", "224.0.0.1");
}

TEST_F(IgmpTest, IgmpIsNotDeliveredToChildren) {
  // This child accepts any protocol and any destination, so its own settings cannot be what keeps
  // the message from it.
  Child Everything = NewChild();
  EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1", "255.255.255.0", 2);
  Config.AcceptAnyProtocol = TRUE;
  Config.AcceptPromiscuous = TRUE;
  ASSERT_EQ(Everything.Ip4->Configure(Everything.Ip4, &Config), EFI_SUCCESS);
  Receive(Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0));
  EXPECT_EQ(Everything.Instance->ReceivedCount, 0u);
  // The armed delay shows that the query did arrive, so the zero count above is not just a lost
  // frame.
  EXPECT_EQ(Delay("224.0.0.1"), 10);
}

TEST_F(IgmpTest, AnotherMembersReportSuppressesOursAndItsLeave) {
  // The leave at the end of each round drops the membership, so the second type starts from a
  // fresh first join.
  for (UINT8 Type : {IGMP_V2_MEMBERSHIP_REPORT, IGMP_V1_MEMBERSHIP_REPORT}) {
    ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
    Sent();
    Receive(Igmp(Type, 0, Ip("239.1.2.3")), "239.1.2.3", "10.0.0.7");
    EXPECT_EQ(Delay("239.1.2.3"), 0);
    // This flag decides whether the last leave is announced: with it cleared, the leave below
    // sends nothing.
    EXPECT_FALSE(Membership("239.1.2.3")->LastReporter);
    Tick(10);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
    EXPECT_TRUE(Sent().empty());  // another member reported last
    EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  }
}

TEST_F(IgmpTest, LastLeaveSendsLeaveGroupToAllRouters) {
  Child Other = OwnChild("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  ASSERT_EQ(Join(Other, "239.1.2.3"), EFI_SUCCESS);
  Sent();
  ASSERT_EQ(Leave(Other, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty());  // C is still a member
  ASSERT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
  auto Leaves = Sent();
  ASSERT_EQ(Leaves.size(), 1u);
  ExpectMessage(Leaves[0], IGMP_LEAVE_GROUP, "239.1.2.3", "224.0.0.2");
  EXPECT_EQ(Membership("239.1.2.3"), nullptr);
  EXPECT_EQ(Leave(C, "239.1.2.3"), EFI_NOT_FOUND);
  Tick(10);
  EXPECT_TRUE(Sent().empty());  // the pending repeat went with it
}

TEST_F(IgmpTest, VersionOneQuerierMakesReportsVersionOneAndSilencesLeaves) {
  // A maximum response time of 0 is what identifies a version-1 querier.
  Receive(Igmp(IGMP_MEMBERSHIP_QUERY, 0, 0));
  EXPECT_EQ(Service->Igmp.V1RouterPresentTime, 400);
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  auto Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  ExpectMessage(Reports[0], IGMP_V1_MEMBERSHIP_REPORT, "239.1.2.3", "239.1.2.3");
  ASSERT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty());

  // The timer goes from 400 to 1, so the join below is still reported in version 1. One more tick
  // ends the period, and the next join is back to version 2.
  Tick(399);
  Sent();  // the all-systems report the query armed
  ASSERT_EQ(Join(C, "239.4.4.4"), EFI_SUCCESS);
  Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], IGMP_V1_MEMBERSHIP_REPORT);
  Tick(1);
  EXPECT_EQ(Service->Igmp.V1RouterPresentTime, 0);
  Sent();
  ASSERT_EQ(Join(C, "239.5.5.5"), EFI_SUCCESS);
  Reports = Sent();
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Payload[0], IGMP_V2_MEMBERSHIP_REPORT);
  ASSERT_EQ(Leave(C, "239.5.5.5"), EFI_SUCCESS);
  auto Leaves = Sent();
  ASSERT_EQ(Leaves.size(), 1u);
  ExpectMessage(Leaves[0], IGMP_LEAVE_GROUP, "239.5.5.5", "224.0.0.2");
}

TEST_F(IgmpTest, AMacTwoGroupsShareStaysWhileEitherIsJoined) {
  ASSERT_EQ(Join(C, "224.1.1.1"), EFI_SUCCESS);
  ASSERT_EQ(Join(C, "225.1.1.1"), EFI_SUCCESS);  // 01:00:5e:01:01:01 as well
  // Only the low 23 bits of a group address reach the MAC, so the first octet makes no difference
  // here. Three memberships thus need two filter entries.
  const std::vector<sim::MacAddress> Both = {kAllSystemsMac, GroupMac(Ip("224.1.1.1"))};
  EXPECT_EQ(Nic->MulticastFilter(), Both);
  ASSERT_EQ(Leave(C, "224.1.1.1"), EFI_SUCCESS);
  EXPECT_EQ(Nic->MulticastFilter(), Both);
  ASSERT_EQ(Leave(C, "225.1.1.1"), EFI_SUCCESS);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
}

struct MalformedCase {
  const char *Name;
  Bytes Message;
  INTN Armed;  // the all-systems delay afterwards
};

TEST_F(IgmpTest, MessagesAreCheckedOverTheirWholeLength) {
  Bytes Short = Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0);
  Bytes LongQuery = Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0);
  LongQuery.insert(LongQuery.end(), {0, 0, 0, 0});  // a version-3 query's tail
  Bytes SummedOverEight = LongQuery;
  // The zero tail adds nothing to a ones' complement sum. A nonzero byte is needed for a check
  // over all twelve bytes to fail where one over the first eight would pass.
  SummedOverEight[9] = 7;  // the sum no longer covers it
  Bytes SummedOverAll = LongQuery;
  // The checksum field counts as zero while the sum is computed, so it is cleared first.
  SummedOverAll[2] = SummedOverAll[3] = 0;
  PutBe16(SummedOverAll, 2, (UINT16)~OnesSum(SummedOverAll.data(), SummedOverAll.size()));
  // A checksum field of zero is an error here, not a sign that none was computed. The seven-byte
  // message loses only a zero byte of the group, which leaves its sum right, so it has to be
  // refused for its length.
  const MalformedCase Cases[] = {
      {"wrong checksum", Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0, 0x1234), 0},
      {"checksum zero", Igmp(IGMP_MEMBERSHIP_QUERY, 100, 0, 0), 0},
      {"seven bytes", Bytes(Short.begin(), Short.end() - 1), 0},
      {"a tail outside the sum", SummedOverEight, 0},
      {"a tail inside the sum", SummedOverAll, 10},
  };
  for (const MalformedCase &Case : Cases) {
    Receive(Case.Message);
    EXPECT_EQ(Delay("224.0.0.1"), Case.Armed) << Case.Name;
    Membership("224.0.0.1")->DelayTime = 0;
  }
}

// A last leave the managed network refuses to take out of its filter
// changes nothing: the count stays, so another child's join is counted on
// top of it, and the next leave retries the removal.
TEST_F(IgmpTest, RefusedFilterRemovalKeepsTheCountAndTheNextLeaveRetries) {
  Child Other = OwnChild("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  {
    // Only removals are refused; the scope ends before Other joins, so the later steps meet the
    // real filter again.
    FilterRefusal Refusal(Service->Mnp, FALSE, EFI_DEVICE_ERROR);
    EXPECT_EQ(Leave(C, "239.1.2.3"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Refusal.Refused, 1);
  }
  ASSERT_NE(Membership("239.1.2.3"), nullptr);
  EXPECT_EQ(Membership("239.1.2.3")->RefCnt, 1u);
  EXPECT_EQ(C.Instance->GroupCount, 1u);  // the child still has it

  ASSERT_EQ(Join(Other, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Membership("239.1.2.3")->RefCnt, 2u);
  // The count falls from 2 to 1, so the filter is not asked to remove anything.
  ASSERT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
  ASSERT_NE(Membership("239.1.2.3"), nullptr);  // Other's join holds it
  EXPECT_EQ(Nic->MulticastFilter().size(), 2u);
  // Delivery to Other shows that the group still works from the link up to the child after the
  // refused removal.
  Inject({.Src = Ip("10.0.0.2"), .Dst = Ip("239.1.2.3")}, GroupMac(Ip("239.1.2.3")));
  EXPECT_EQ(Other.Instance->ReceivedCount, 1u);

  Sent();
  ASSERT_EQ(Leave(Other, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Membership("239.1.2.3"), nullptr);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  EXPECT_EQ(Sent().size(), 1u);  // the Leave Group message, once
}

TEST_F(IgmpTest, RemovalTheFilterDoesNotKnowCountsAsDone) {
  ASSERT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);
  // The refusal lives to the end of the test body, so the real Groups is back before the fixture
  // is torn down.
  FilterRefusal Refusal(Service->Mnp, FALSE, EFI_NOT_FOUND);
  EXPECT_EQ(Leave(C, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Membership("239.1.2.3"), nullptr);
}

TEST_F(IgmpTest, FailedJoinLeavesNoMembership) {
  Wire().SetRefusal(EFI_DEVICE_ERROR);  // the report cannot go
  EXPECT_EQ(Join(C, "239.1.2.3"), EFI_DEVICE_ERROR);
  Wire().SetRefusal(EFI_SUCCESS);
  EXPECT_EQ(Membership("239.1.2.3"), nullptr);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  EXPECT_EQ(C.Instance->GroupCount, 0u);

  {
    // The report is sent before the filter is changed, so a refusal here comes too late to hold it
    // back, but the membership must still be undone.
    FilterRefusal Refusal(Service->Mnp, TRUE, EFI_DEVICE_ERROR);
    EXPECT_EQ(Join(C, "239.1.2.3"), EFI_DEVICE_ERROR);
  }
  EXPECT_EQ(Membership("239.1.2.3"), nullptr);
  EXPECT_EQ(Sent().size(), 1u);  // the report had gone
  {
    FilterRefusal Refusal(Service->Mnp, TRUE, EFI_ALREADY_STARTED);
    EXPECT_EQ(Join(C, "239.1.2.3"), EFI_SUCCESS);  // already in the filter is fine
  }
  EXPECT_NE(Membership("239.1.2.3"), nullptr);
}

TEST_F(IgmpTest, JoiningAllSystemsCountsOnTheServicesOwnMembership) {
  ASSERT_EQ(Join(C, "224.0.0.1"), EFI_SUCCESS);
  // One count for the service and one for C. As it is not a first join, no report goes out.
  EXPECT_EQ(Membership("224.0.0.1")->RefCnt, 2u);
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(Leave(C, "224.0.0.1"), EFI_SUCCESS);
  ASSERT_NE(Membership("224.0.0.1"), nullptr);
  // The child's leave takes back only its own count, so the service stays in the group and its
  // filter entry remains.
  EXPECT_EQ(Membership("224.0.0.1")->RefCnt, 1u);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace insttest
