// ARP over the in-memory wire: answers for our station address, resolution
// by a reply, retries and failure on the virtual clock, cancellation, the
// cache operations, and two controllers on one segment resolving each other.
#include "LinkFixture.h"

namespace linktest {
namespace {

// Kept as byte vectors in network order because the ARP calls take addresses as untyped pointers.
// Their parameters are non-const, which is the reason for the const_cast where these constants are
// passed.
const Bytes kOurIp = {10, 0, 0, 2};
const Bytes kPeerIp = {10, 0, 0, 1};
const Bytes kOtherIp = {10, 0, 0, 3};
// Fills the target hardware address of a request, where the answer is not known yet. It is also
// what a caller's buffer must hold after a request fails or is cancelled.
constexpr MacAddress kZeroMac = {};

// Copies exactly six bytes, so the argument must point to at least that many. As a vector the
// result compares with MacBytes().
Bytes Mac6(const uint8_t *mac) { return Bytes(mac, mac + 6); }

class ArpTest : public LinkTest {
 protected:
  // Every call creates and configures one more child on the same controller, so a test keeps the
  // returned pointer instead of calling again.
  EFI_ARP_PROTOCOL *Arp(UINT32 entryTimeOut = 0, UINT32 retryCount = 0, UINT32 retryTimeOut = 0) {
    return ConfiguredArp(Nic(), kOurIp, entryTimeOut, retryCount, retryTimeOut);
  }
  // The exact frame a resolution must put on the wire. Compared whole, it also fixes the length:
  // 14 header bytes plus 28 of ARP make 42, with no padding added.
  Bytes RequestFrame(const Bytes &target) {
    return Ethernet(kBroadcastMac, kOurMac, 0x0806, ArpPacket(1, kOurMac, kOurIp, kZeroMac, target));
  }
  // A unicast reply (opcode 2) to our station. The tests check its effects right after this
  // returns, without moving the clock.
  void InjectReply(const MacAddress &from, const Bytes &fromIp) {
    Wire().Inject(Ethernet(kOurMac, from, 0x0806, ArpPacket(2, from, fromIp, kOurMac, kOurIp)));
  }
};

TEST_F(ArpTest, AnswersARequestForTheStationAddress) {
  Arp();
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp)));
  // The reply turns the request round: the asked address and our MAC become the sender, the asker
  // becomes the target, and the frame goes to the asker alone. Comparing the whole vector also
  // proves that a single frame went out.
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0806,
                                                    ArpPacket(2, kOurMac, kOurIp, kPeerMac, kPeerIp))});
  EXPECT_EQ(Nic().ArpStatistics().RepliesSent, 1u);
}

TEST_F(ArpTest, IgnoresRequestsForOtherAddressesAndMalformedPackets) {
  Arp();
  // Well formed but meant for another host. It draws no answer, yet it does not count as ignored,
  // as the total at the end shows.
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOtherIp)));
  Bytes packet = ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp);
  // Each entry spoils one thing in a packet that would otherwise be answered, so a rejection can
  // be put down to that field. The splices follow the layout: hardware type at offset 0, protocol
  // type at 2, the two address lengths at 4, opcode at 6, sender MAC at 8.
  const Bytes bad[] = {
      Bytes(packet.begin(), packet.begin() + 27),                         // short
      Concat({Be16(6), Bytes(packet.begin() + 2, packet.end())}),         // hardware type
      Concat({Be16(1), Be16(0x86dd), Bytes(packet.begin() + 4, packet.end())}),  // protocol type
      Concat({Bytes(packet.begin(), packet.begin() + 4), {6, 16}, Bytes(packet.begin() + 6, packet.end())}),
      Concat({Bytes(packet.begin(), packet.begin() + 6), Be16(9), Bytes(packet.begin() + 8, packet.end())}),  // opcode
      ArpPacket(1, kOurMac, kPeerIp, kZeroMac, kOurIp),                    // from our own MAC
      ArpPacket(1, kBroadcastMac, kPeerIp, kZeroMac, kOurIp),              // group sender
  };
  // The Ethernet source stays the peer's throughout, so the last two entries differ from a good
  // request in the sender field inside the ARP packet, not in the frame header.
  for (const Bytes &p : bad) Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, p));
  EXPECT_TRUE(TakeSent().empty());
  // Seven entries in the table, seven ignored. A new malformed case must raise this number too.
  EXPECT_EQ(Nic().ArpStatistics().PacketsIgnored, 7u);
}

TEST_F(ArpTest, ARequestAddressedToUsTeachesTheSender) {
  EFI_ARP_PROTOCOL *arp = Arp();
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp)));
  // Drops the reply to the injected request, so that the final check sees just what the lookup
  // itself sends.
  TakeSent();
  uint8_t mac[6] = {};
  // No event is needed here: the sender was learned while its request was being answered, so the
  // lookup completes at once.
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_SUCCESS);
  EXPECT_EQ(Mac6(mac), MacBytes(kPeerMac));
  EXPECT_TRUE(TakeSent().empty()) << "a cache hit sends nothing";
}

TEST_F(ArpTest, AReplyResolvesTheRequestAndSignalsOnce) {
  EFI_ARP_PROTOCOL *arp = Arp();
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6];
  // A pattern that is neither zero nor the peer's MAC, so the buffer shows whether the service
  // wrote to it.
  std::memset(mac, 0xaa, sizeof(mac));
  // EFI_NOT_READY means the request is pending. The event and the buffer must stay alive until it
  // completes, since the reply is written straight into mac.
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{RequestFrame(kPeerIp)});
  EXPECT_EQ(resolved->Signals, 0);

  InjectReply(kPeerMac, kPeerIp);
  EXPECT_EQ(resolved->Signals, 1);
  EXPECT_EQ(Mac6(mac), MacBytes(kPeerMac));
  // A repeated reply finds no waiter left and must not signal the event again.
  InjectReply(kPeerMac, kPeerIp);
  // With the default timing an unanswered request fails after 4 s, so 5 s would expose a leftover
  // retry or a late failure signal.
  Fw().Events().AdvanceSeconds(5);
  EXPECT_EQ(resolved->Signals, 1);
  EXPECT_TRUE(TakeSent().empty()) << "no retry after the answer";
  EXPECT_EQ(Nic().ArpStatistics().PendingRequests, 0u);
}

TEST_F(ArpTest, ALookupWithoutEventStartsOneRequest) {
  EFI_ARP_PROTOCOL *arp = Arp();
  uint8_t mac[6] = {};
  // Without an event the caller has nothing to wait on. The miss still sends a request, and the
  // caller asks again later to pick up the result.
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_NOT_READY);
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_NOT_READY);
  EXPECT_EQ(TakeSent().size(), 1u) << "the second finds the request pending";
  InjectReply(kPeerMac, kPeerIp);
  // The reply filled the cache although no event was waiting, so the third lookup succeeds.
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_SUCCESS);
  EXPECT_EQ(Mac6(mac), MacBytes(kPeerMac));
}

TEST_F(ArpTest, RetriesOnTheVirtualClockThenFailsWithAZeroMac) {
  EFI_ARP_PROTOCOL *arp = Arp();
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6];
  std::memset(mac, 0xaa, sizeof(mac));
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  EXPECT_EQ(TakeSent().size(), 1u);
  // The default schedule is one request at 0 s and retries at 1, 2 and 3 s. Stepping a second at a
  // time and draining the wire each time checks the spacing as well as the number.
  for (int second = 1; second <= 3; ++second) {
    Fw().Events().AdvanceSeconds(1);
    EXPECT_EQ(TakeSent(), std::vector<Bytes>{RequestFrame(kPeerIp)}) << "retry at " << second << " s";
    EXPECT_EQ(resolved->Signals, 0);
  }
  // At 4 s the last retry has gone unanswered for its full interval. The request then fails: the
  // event is signalled and the buffer is zeroed, with no further frame.
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(resolved->Signals, 1);
  EXPECT_EQ(Mac6(mac), MacBytes(kZeroMac));
  EXPECT_TRUE(TakeSent().empty());
  // The first request plus three retries.
  EXPECT_EQ(Nic().ArpStatistics().RequestsSent, 4u);
}

TEST_F(ArpTest, RetryCountAndIntervalComeFromConfigure) {
  // Times are in units of 100 ns, so 5'000'000 is 0.5 s. The request goes out at 0, its one retry
  // at 0.5 s, and the failure comes at 1 s.
  EFI_ARP_PROTOCOL *arp = Arp(0, 1, 5'000'000);  // one retry, 0.5 s apart
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6];
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  Fw().Events().Advance(5'000'000);
  // Nothing was drained before this point, so the two frames are the first request and the retry.
  EXPECT_EQ(TakeSent().size(), 2u);
  EXPECT_EQ(resolved->Signals, 0);
  Fw().Events().Advance(5'000'000);
  EXPECT_EQ(resolved->Signals, 1);
}

TEST_F(ArpTest, CancelSignalsTheCancelledRequest) {
  EFI_ARP_PROTOCOL *arp = Arp();
  CountedEvent *first = NewEvent();
  CountedEvent *second = NewEvent();
  uint8_t mac1[6], mac2[6];
  std::memset(mac1, 0xaa, 6);
  void *peer = const_cast<uint8_t *>(kPeerIp.data());
  void *other = const_cast<uint8_t *>(kOtherIp.data());
  ASSERT_EQ(arp->Request(arp, peer, first->Event, mac1), EFI_NOT_READY);
  ASSERT_EQ(arp->Request(arp, other, second->Event, mac2), EFI_NOT_READY);

  // An address without an event, or an event without an address, names no request. Cancel takes
  // both or neither.
  EXPECT_EQ(arp->Cancel(arp, peer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(arp->Cancel(arp, nullptr, first->Event), EFI_INVALID_PARAMETER);
  // Address and event are both known here but belong to different requests, and a match needs
  // both.
  EXPECT_EQ(arp->Cancel(arp, other, first->Event), EFI_NOT_FOUND) << "that pair was never requested";
  EXPECT_EQ(arp->Cancel(arp, peer, first->Event), EFI_SUCCESS);
  EXPECT_EQ(first->Signals, 1);
  // Cancelling ends a request as a failure does, with a signal and a zeroed buffer, so a waiter
  // must look at the MAC to tell the outcome.
  EXPECT_EQ(Mac6(mac1), MacBytes(kZeroMac));
  EXPECT_EQ(second->Signals, 0);
  EXPECT_EQ(arp->Cancel(arp, peer, first->Event), EFI_NOT_FOUND);

  // Two nulls cancel whatever the child still has pending, here the second request. Repeating the
  // call finds nothing and reports EFI_NOT_FOUND.
  EXPECT_EQ(arp->Cancel(arp, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(second->Signals, 1);
  EXPECT_EQ(arp->Cancel(arp, nullptr, nullptr), EFI_NOT_FOUND);

  InjectReply(kPeerMac, kPeerIp);
  EXPECT_EQ(first->Signals, 1) << "a cancelled waiter stays cancelled";
}

TEST_F(ArpTest, AnswersWithoutAPacket) {
  EFI_ARP_PROTOCOL *arp = Arp();
  // A target and the MAC expected for it. A null Target is passed on as a null address, which the
  // service answers with the broadcast MAC.
  struct Case {
    const Bytes *Target;
    MacAddress Mac;
  };
  const Bytes broadcast = {255, 255, 255, 255};
  const Bytes group = {224, 0, 0, 1};
  const Case cases[] = {
      {nullptr, kBroadcastMac},
      {&broadcast, kBroadcastMac},
      {&group, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
      {&kOurIp, kOurMac},
  };
  for (const Case &c : cases) {
    CountedEvent *resolved = NewEvent();
    uint8_t mac[6] = {};
    void *target = c.Target != nullptr ? const_cast<uint8_t *>(c.Target->data()) : nullptr;
    EXPECT_EQ(arp->Request(arp, target, resolved->Event, mac), EFI_SUCCESS);
    EXPECT_EQ(Mac6(mac), MacBytes(c.Mac));
    // The event is signalled even though the call already returned EFI_SUCCESS, so a caller may
    // wait on it in either case.
    EXPECT_EQ(resolved->Signals, 1);
  }
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ArpTest, ConfigureRules) {
  // Created bare, because Arp() would already have configured it and the first checks need an
  // unconfigured child.
  ArpChild child = CreateArpChild(Nic());
  EFI_ARP_PROTOCOL *arp = child.Arp;
  uint8_t mac[6];
  Bytes station = kOurIp;
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_NOT_STARTED);
  // Resetting a child that was never configured is accepted.
  EXPECT_EQ(arp->Configure(arp, nullptr), EFI_SUCCESS);

  // The fields are protocol type, address length, station address, entry timeout, retry count and
  // retry interval. Each rejected variant leaves the child unconfigured, so the valid one below
  // still counts as the first.
  EFI_ARP_CONFIG_DATA config{0x0800, 0, station.data(), 0, 0, 0};
  EXPECT_EQ(arp->Configure(arp, &config), EFI_INVALID_PARAMETER) << "no address length";
  config = {0x0800, 4, nullptr, 0, 0, 0};
  EXPECT_EQ(arp->Configure(arp, &config), EFI_INVALID_PARAMETER) << "no station address";
  config = {0x86dd, 16, station.data(), 0, 0, 0};
  EXPECT_EQ(arp->Configure(arp, &config), EFI_UNSUPPORTED);
  config = {0x0800, 4, station.data(), 0, 0, 0};
  ASSERT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
  EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS) << "the same address again";
  Bytes another = kOtherIp;
  config.StationAddress = another.data();
  // A configured child keeps its station address: repeating the same one is accepted, a different
  // one is refused.
  EXPECT_EQ(arp->Configure(arp, &config), EFI_ACCESS_DENIED);
  // A null target is legal by itself, as AnswersWithoutAPacket shows; it is the missing MAC buffer
  // that makes this call invalid.
  EXPECT_EQ(arp->Request(arp, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ArpTest, UnconfiguringEndsTheChildsRequestsAndItsAnswers) {
  EFI_ARP_PROTOCOL *arp = Arp();
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6];
  std::memset(mac, 0xaa, 6);
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  // Removes the first request from the capture, so that any frame seen at the end would be a retry
  // or an answer.
  TakeSent();
  // A null configuration resets the child, and its pending request ends just as a cancelled one
  // does.
  ASSERT_EQ(arp->Configure(arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(resolved->Signals, 1);
  EXPECT_EQ(Mac6(mac), MacBytes(kZeroMac));
  EXPECT_EQ(Nic().ArpStatistics().PendingRequests, 0u);

  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp)));
  // Two seconds pass the first retry, due at 1 s, had the request survived the reset.
  Fw().Events().AdvanceSeconds(2);
  EXPECT_TRUE(TakeSent().empty()) << "no station address, no answer, no retries";
}

TEST_F(ArpTest, CacheEntriesAddFindDeleteAndFlush) {
  EFI_ARP_PROTOCOL *arp = Arp();
  Bytes staticIp = {10, 0, 0, 50}, dynamicIp = {10, 0, 0, 51};
  Bytes staticMac = MacBytes(kPeerMac), dynamicMac = MacBytes(kOtherMac);
  // A timeout of 0 makes the entry static, while the next one gets 100'000'000 units of 100 ns,
  // which is 10 s. The difference decides what Flush removes below.
  ASSERT_EQ(arp->Add(arp, FALSE, staticIp.data(), staticMac.data(), 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(arp->Add(arp, FALSE, dynamicIp.data(), dynamicMac.data(), 100'000'000, FALSE), EFI_SUCCESS);
  // The last argument is the overwrite flag. With FALSE an existing entry is kept and the call is
  // refused.
  EXPECT_EQ(arp->Add(arp, FALSE, staticIp.data(), dynamicMac.data(), 0, FALSE), EFI_ACCESS_DENIED);
  // A normal entry needs both addresses. A deny entry may do with one, but not with none, as the
  // next call checks.
  EXPECT_EQ(arp->Add(arp, FALSE, staticIp.data(), nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(arp->Add(arp, TRUE, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);

  UINT32 length = 0, count = 0;
  EFI_ARP_FIND_DATA *entries = nullptr;
  ASSERT_EQ(arp->Find(arp, TRUE, staticIp.data(), &length, &count, &entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  // A record is a 12-byte header, 4 bytes of IP address and 6 of MAC, 22 in all, padded to 24.
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(entries->Size, 24u);
  EXPECT_TRUE(entries->StaticFlag);
  EXPECT_FALSE(entries->DenyFlag);
  EXPECT_EQ(entries->HwAddressType, 1);
  EXPECT_EQ(entries->SwAddressType, 0x0800);
  // The addresses follow the header without fields of their own: the IP address at offset 12, the
  // MAC at 16.
  const auto *record = reinterpret_cast<const uint8_t *>(entries);
  EXPECT_EQ(Bytes(record + 12, record + 16), staticIp);
  EXPECT_EQ(Bytes(record + 16, record + 22), staticMac);
  // Find allocated the records from pool and the caller owns them; without this the block would
  // stay allocated.
  Bs()->FreePool(entries);

  // A null address matches all entries, and a null entries pointer asks for the count alone, so
  // nothing has to be freed.
  ASSERT_EQ(arp->Find(arp, FALSE, nullptr, nullptr, &count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(count, 2u);
  // FALSE as the second argument makes the address a MAC instead of an IP address.
  ASSERT_EQ(arp->Find(arp, FALSE, dynamicMac.data(), nullptr, &count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(arp->Find(arp, TRUE, const_cast<uint8_t *>(kOtherIp.data()), &length, &count, nullptr, FALSE),
            EFI_NOT_FOUND);
  // With no output requested at all the call is invalid.
  EXPECT_EQ(arp->Find(arp, TRUE, nullptr, nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);

  ASSERT_EQ(arp->Flush(arp), EFI_SUCCESS);
  EXPECT_EQ(arp->Find(arp, TRUE, dynamicIp.data(), nullptr, &count, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(arp->Find(arp, TRUE, staticIp.data(), nullptr, &count, nullptr, FALSE), EFI_SUCCESS) << "static stays";
  // The static entry is still there, but Flush has nothing dynamic left to remove and says so.
  EXPECT_EQ(arp->Flush(arp), EFI_NOT_FOUND);
  ASSERT_EQ(arp->Delete(arp, TRUE, staticIp.data()), EFI_SUCCESS);
  EXPECT_EQ(arp->Delete(arp, TRUE, staticIp.data()), EFI_NOT_FOUND);
  EXPECT_EQ(Nic().ArpStatistics().CacheEntries, 0u);
}

TEST_F(ArpTest, AnAddedEntryAnswersAPendingRequest) {
  EFI_ARP_PROTOCOL *arp = Arp();
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6] = {};
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  Bytes peerMac = MacBytes(kPeerMac);
  // Adding the entry completes the waiting request just as a reply would, with no frame from the
  // peer.
  ASSERT_EQ(arp->Add(arp, FALSE, const_cast<uint8_t *>(kPeerIp.data()), peerMac.data(), 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(resolved->Signals, 1);
  EXPECT_EQ(Mac6(mac), peerMac);
}

TEST_F(ArpTest, DeniedAddressesAreNeitherResolvedNorLearned) {
  EFI_ARP_PROTOCOL *arp = Arp();
  Bytes deniedMac = MacBytes(kOtherMac);
  // One deny entry names an IP address alone, the next a MAC alone. The first blocks looking up an
  // address, the second blocks packets from a sender.
  ASSERT_EQ(arp->Add(arp, TRUE, const_cast<uint8_t *>(kPeerIp.data()), nullptr, 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(arp->Add(arp, TRUE, nullptr, deniedMac.data(), 0, FALSE), EFI_SUCCESS);
  uint8_t mac[6];
  EXPECT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_ACCESS_DENIED);

  // Apart from its sender this is the kind of request that is answered and learned elsewhere, so
  // the silence comes from the deny entry.
  Wire().Inject(Ethernet(kBroadcastMac, kOtherMac, 0x0806, ArpPacket(1, kOtherMac, kOtherIp, kZeroMac, kOurIp)));
  EXPECT_TRUE(TakeSent().empty()) << "nothing for a denied sender";
  UINT32 count = 0;
  EXPECT_EQ(arp->Find(arp, TRUE, const_cast<uint8_t *>(kOtherIp.data()), nullptr, &count, nullptr, FALSE),
            EFI_NOT_FOUND);
}

TEST_F(ArpTest, LearnedEntriesExpireAndARefreshKeepsThem) {
  EFI_ARP_PROTOCOL *arp = Arp(20'000'000);  // 2 s
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp)));
  UINT32 count = 0;
  void *peer = const_cast<uint8_t *>(kPeerIp.data());
  Fw().Events().AdvanceSeconds(1);
  // The last argument asks for a refresh, which restarts the 2 s lifetime: the entry now ends at 3
  // s instead of 2 s.
  ASSERT_EQ(arp->Find(arp, TRUE, peer, nullptr, &count, nullptr, TRUE), EFI_SUCCESS);
  // This reaches 2.5 s, past the original end and before the refreshed one. The lookup that
  // follows passes FALSE and so does not prolong the entry.
  Fw().Events().Advance(15'000'000);
  EXPECT_EQ(arp->Find(arp, TRUE, peer, nullptr, &count, nullptr, FALSE), EFI_SUCCESS) << "refreshed at 1 s";
  // Now at 3.5 s, beyond the refreshed end.
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(arp->Find(arp, TRUE, peer, nullptr, &count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, AKnownSenderIsUpdatedByAnyPacket) {
  EFI_ARP_PROTOCOL *arp = Arp();
  // Addressed to us, so the peer enters the cache; the update that follows depends on that entry.
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp)));
  // The peer moved to another MAC and tells someone else: merged all the same.
  Wire().Inject(Ethernet(kBroadcastMac, kOtherMac, 0x0806, ArpPacket(1, kOtherMac, kPeerIp, kZeroMac, kOtherIp)));
  uint8_t mac[6] = {};
  ASSERT_EQ(arp->Request(arp, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_SUCCESS);
  EXPECT_EQ(Mac6(mac), MacBytes(kOtherMac));
  // A stranger talking to someone else is not learned.
  Bytes strangerIp = {10, 0, 0, 9};
  // The same kind of packet as the one that moved the peer, but its sender has no entry to update.
  Wire().Inject(Ethernet(kBroadcastMac, kOtherMac, 0x0806, ArpPacket(1, kOtherMac, strangerIp, kZeroMac, kOtherIp)));
  UINT32 count = 0;
  EXPECT_EQ(arp->Find(arp, TRUE, strangerIp.data(), nullptr, &count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, ChildrenShareTheCacheAndEachAnswersForItsAddress) {
  EFI_ARP_PROTOCOL *first = Arp();
  // A second child on the same controller, with its own station address but the same MAC.
  EFI_ARP_PROTOCOL *second = ConfiguredArp(Nic(), kOtherIp);
  CountedEvent *resolved = NewEvent();
  uint8_t mac[6] = {};
  ASSERT_EQ(first->Request(first, const_cast<uint8_t *>(kPeerIp.data()), resolved->Event, mac), EFI_NOT_READY);
  InjectReply(kPeerMac, kPeerIp);
  ASSERT_EQ(resolved->Signals, 1);
  // The reply came in for the first child's request, yet the second child gets a cache hit.
  EXPECT_EQ(second->Request(second, const_cast<uint8_t *>(kPeerIp.data()), nullptr, mac), EFI_SUCCESS);
  TakeSent();

  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOtherIp)));
  // The sender IP in the answer is the second child's address, the one that was asked for.
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0806,
                                                    ArpPacket(2, kOurMac, kOtherIp, kPeerMac, kPeerIp))});
}

TEST_F(ArpTest, TwoControllersOnOneSegmentResolveEachOther) {
  constexpr MacAddress kSecondMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  sim::SimNetController *second = AddController({.Mac = kSecondMac});
  Segment().Connect(Wire());
  Segment().Connect(*second->Memory());
  // The constants change roles here: our controller speaks for kPeerIp and the second one for
  // kOurIp.
  EFI_ARP_PROTOCOL *a = ConfiguredArp(Nic(), kPeerIp);
  EFI_ARP_PROTOCOL *b = ConfiguredArp(*second, kOurIp);

  CountedEvent *resolved = NewEvent();
  uint8_t mac[6] = {};
  ASSERT_EQ(a->Request(a, const_cast<uint8_t *>(kOurIp.data()), resolved->Event, mac), EFI_NOT_READY);
  // Frames cross the segment as the clock moves. Ten steps of 10 ms give at most 100 ms, well
  // short of the 1 s retry, so the answer has to come from the first request.
  for (int step = 0; step < 10 && resolved->Signals == 0; ++step) Fw().Events().Advance(100'000);
  ASSERT_EQ(resolved->Signals, 1);
  EXPECT_EQ(Mac6(mac), MacBytes(kSecondMac));
  EXPECT_EQ(Nic().ArpStatistics().RequestsSent, 1u);

  uint8_t back[6] = {};
  EXPECT_EQ(b->Request(b, const_cast<uint8_t *>(kPeerIp.data()), nullptr, back), EFI_SUCCESS)
      << "the request taught the answering side";
  EXPECT_EQ(Mac6(back), MacBytes(kOurMac));
  // Teardown destroys the controllers before it drops the segment, so both wires leave the segment
  // while they still exist.
  Segment().Disconnect(Wire());
  Segment().Disconnect(*second->Memory());
}

}  // namespace
}  // namespace linktest
