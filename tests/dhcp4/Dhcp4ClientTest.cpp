// The RFC 2131 exchange against the scripted server: what goes on the wire,
// what is accepted back, retransmission and the lease timers.
#include "Dhcp4Fixture.h"
#include "sim/SimEvents.h"

namespace dhcp4test {
namespace {

// The result points into the vector passed in, so it goes stale once Seen grows or is cleared;
// tests copy out what they need first. Type is the DHCP message type: 1 DISCOVER, 2 OFFER, 3
// REQUEST, 5 ACK, 6 NAK. Null means no such message was recorded.
const ClientMessage *FirstOfType(const std::vector<ClientMessage> &seen, uint8_t type) {
  for (const ClientMessage &m : seen)
    if (m.Type == type) return &m;
  return nullptr;
}

// Keeps the order of the recording, so index 0 is the earliest. The pointers share the lifetime
// limit of FirstOfType.
std::vector<const ClientMessage *> AllOfType(const std::vector<ClientMessage> &seen, uint8_t type) {
  std::vector<const ClientMessage *> out;
  for (const ClientMessage &m : seen)
    if (m.Type == type) out.push_back(&m);
  return out;
}

TEST_F(Dhcp4Test, SynchronousStartBindsWithTheServersLeaseAndFramesItsOwnBroadcasts) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
  // A null event makes Start synchronous: it returns only when the exchange has ended, so the
  // server script has to be installed beforehand.
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);

  EFI_DHCP4_MODE_DATA mode = Mode(dhcp4);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(Host(mode.ClientAddress), kOfferedIp);
  EXPECT_EQ(Host(mode.SubnetMask), 0xffffff00u);
  EXPECT_EQ(Host(mode.RouterAddress), kRouterIp);
  EXPECT_EQ(Host(mode.ServerAddress), kServerIp);
  EXPECT_EQ(mode.LeaseTime, 3600u);
  EXPECT_EQ(std::memcmp(mode.ClientMacAddress.Addr, kClientMac.data(), 6), 0);
  ASSERT_NE(mode.ReplyPacket, nullptr);
  EXPECT_EQ(mode.ConfigData.OptionCount, 1u);

  const ClientMessage *discover = FirstOfType(Seen, 1);
  const ClientMessage *request = FirstOfType(Seen, 3);
  ASSERT_NE(discover, nullptr);
  ASSERT_NE(request, nullptr);
  for (const ClientMessage *m : {discover, request}) {
    EXPECT_EQ(m->EtherDestination, kBroadcastMac);
    // Bytes 6 to 11 of an Ethernet frame are the source address, right after the six-byte
    // destination.
    EXPECT_EQ(std::memcmp(m->Frame.data() + 6, kClientMac.data(), 6), 0);
    EXPECT_EQ(m->IpSource, 0u);
    EXPECT_EQ(m->IpDestination, kBroadcastIp);
    EXPECT_TRUE(m->IpChecksumOk);
    EXPECT_TRUE(m->UdpChecksumOk);
    EXPECT_EQ(m->SourcePort, 68);
    EXPECT_EQ(m->Dhcp[0], 1);  // BOOTREQUEST
    // Offset 28 is chaddr: four single-byte fields, the 4-byte xid, secs and flags of two bytes
    // each, and four IPv4 addresses, 4 + 4 + 4 + 16.
    EXPECT_EQ(std::memcmp(&m->Dhcp[28], kClientMac.data(), 6), 0);
    // 300 bytes is the classic BOOTP message size, 236 fixed bytes plus a 64-byte vendor area;
    // short option lists have to be padded up to it.
    EXPECT_GE(m->Dhcp.size(), 300u);
    // The caller's parameter request list, as given.
    const Option *list = m->Find(55);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Data, (Bytes{1, 3, 6}));
    ASSERT_NE(m->Find(57), nullptr);
  }
  // The REQUEST continues the DISCOVER's transaction. It names the chosen address (option 50) and
  // the chosen server (option 54), while the DISCOVER cannot name a server because none has been
  // picked yet.
  EXPECT_EQ(request->Xid, discover->Xid);
  ASSERT_NE(request->Find(50), nullptr);
  EXPECT_EQ(request->Find(50)->Data, Addr(kOfferedIp));
  ASSERT_NE(request->Find(54), nullptr);
  EXPECT_EQ(request->Find(54)->Data, Addr(kServerIp));
  EXPECT_EQ(discover->Find(54), nullptr);

  std::vector<EFI_DHCP4_EVENT> events;
  for (const Called &c : Calls) events.push_back(c.Event);
  EXPECT_EQ(events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SendRequest, Dhcp4RcvdAck,
                                                  Dhcp4BoundCompleted}));
  // Bound, the client takes no frames from the link.
  const uint64_t received = Nic().Dhcp4Statistics().FramesReceived;
  // The stray reply carries the transaction's real xid, so a mismatch cannot explain its being
  // ignored. The unchanged FramesReceived shows it was never taken in, as opposed to taken in and
  // then dropped.
  Reply stray;
  stray.Xid = request->Xid;
  Inject(stray);
  EXPECT_EQ(Nic().Dhcp4Statistics().FramesReceived, received);

  EXPECT_EQ(dhcp4->Stop(dhcp4), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Stopped);
  EXPECT_EQ(Mode(dhcp4).ReplyPacket, nullptr);
}

TEST_F(Dhcp4Test, StartWithAnEventSignalsItOnceWhenBound) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  // With an event, Start returns while the client is still selecting; the offer and the ACK are
  // handled as the simulated clock moves.
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Selecting);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  // The extra ten seconds would expose a second signal or a leftover DISCOVER retransmission
  // timer, whose first wait is about 4 s.
  Fw().Events().AdvanceSeconds(10);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(AllOfType(Seen, 1).size(), 1u);
}

// Replies that are not ours or not sound are dropped; the offer after them is taken.
TEST_F(Dhcp4Test, RepliesNotOursOrMalformedAreDropped) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  // No script is installed yet, so pumping only records the DISCOVER and the client stays in
  // Dhcp4Selecting, where each spoiled reply below finds it.
  PumpServer();
  const ClientMessage *discover = FirstOfType(Seen, 1);
  ASSERT_NE(discover, nullptr);
  const uint32_t xid = discover->Xid;

  // Each case starts from a sound offer and Spoil breaks one thing in it, so a rejection can be
  // put down to that defect.
  struct Case {
    const char *Name;
    std::function<void(Reply &)> Spoil;
  };
  // The indices rely on the order of LeaseOptions(): the server identifier is first and the router
  // fourth. In the overrun case, option 6 claims 8 bytes but only 2 follow. Cases that set Type to
  // 0 also have the builder's own type option blanked in the loop, which leaves the two-byte
  // option 53 as the only message type in its case.
  const Case cases[] = {
      {"wrong xid", [](Reply &r) { r.Xid ^= 1; }},
      {"wrong client hardware address", [](Reply &r) { r.Chaddr[5] ^= 1; }},
      {"option running past the end", [](Reply &r) { r.NoEnd = true, r.Raw = {6, 8, 10, 0}; }},
      {"length byte missing at the end", [](Reply &r) { r.NoEnd = true, r.Raw = {6}; }},
      {"no message type", [](Reply &r) { r.Type = 0, r.Options.insert(r.Options.begin(), {0, {}}); }},
      {"message type of two bytes", [](Reply &r) { r.Type = 0, r.Options.insert(r.Options.begin(), {53, {2, 2}}); }},
      {"server identifier of three bytes", [](Reply &r) { r.Options[0] = {54, {10, 0, 0}}; }},
      {"router of five bytes", [](Reply &r) { r.Options[3] = {3, {10, 0, 0, 254, 1}}; }},
      {"overload of a bad value", [](Reply &r) { r.Options.push_back({52, {7}}); }},
      {"offered broadcast address", [](Reply &r) { r.Yiaddr = kBroadcastIp; }},
      {"offer without a server identifier", [](Reply &r) { r.Options.erase(r.Options.begin()); }},
      {"an ACK while selecting", [](Reply &r) { r.Type = 5; }},
      {"bad UDP checksum", [](Reply &r) { r.BadUdpChecksum = true; }},
      {"bad IPv4 header checksum", [](Reply &r) { r.BadIpChecksum = true; }},
      {"unicast to another address", [](Reply &r) { r.IpDestination = 0x0a000033, r.EtherDestination = kClientMac; }},
  };
  for (const Case &c : cases) {
    Reply reply;
    reply.Xid = xid;
    reply.Options = LeaseOptions();
    c.Spoil(reply);
    // The type option is the builder's; "no message type" replaces it with a pad.
    Bytes frame = reply.Build();
    if (reply.Type == 0) {
      // Options start after the Ethernet, IPv4 and UDP headers, 236 fixed DHCP bytes and the
      // 4-byte cookie: 14 + 20 + 8 + 240 = 282. The code, length and value of option 53 become
      // three pad bytes. The checksum must be cleared too, or the edited frame would fail on that
      // instead of on its message type.
      const size_t typeAt = 14 + 20 + 8 + 240;
      frame[typeAt] = 0, frame[typeAt + 1] = 0, frame[typeAt + 2] = 0;
      frame[14 + 20 + 6] = 0, frame[14 + 20 + 7] = 0;  // no UDP checksum
    }
    const uint64_t dropped = Nic().Dhcp4Statistics().RepliesDropped;
    Wire().Inject(frame);
    EXPECT_EQ(Mode(dhcp4).State, Dhcp4Selecting) << c.Name;
    // The two checksum cases are held only to the unchanged state; the others must each raise
    // RepliesDropped by exactly one.
    if (!reply.BadUdpChecksum && !reply.BadIpChecksum) {
      EXPECT_EQ(Nic().Dhcp4Statistics().RepliesDropped, dropped + 1) << c.Name;
    }
  }
  EXPECT_EQ(Nic().Dhcp4Statistics().RepliesAccepted, 0u);

  // A truncated frame (the IPv4 length claims more than arrived).
  Reply good;
  good.Xid = xid;
  good.Options = LeaseOptions();
  Bytes cut = good.Build();
  // Only the tail goes; the headers stay intact and still state the old length.
  cut.resize(cut.size() - 40);
  Wire().Inject(cut);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Selecting);

  // The script goes in before the good offer so that the REQUEST it triggers gets an ACK. Binding
  // here also shows that the rejected frames did not end or damage the pending transaction.
  ServeNormally();
  Inject(good);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  EXPECT_EQ(signals, 1);
}

TEST_F(Dhcp4Test, AnUnicastOfferToTheOfferedAddressAndAnOverloadedFileFieldAreRead) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  PumpServer();
  ASSERT_FALSE(Seen.empty());
  // The offer carries its server identifier in the file field.
  Reply offer;
  offer.Xid = Seen[0].Xid;
  offer.IpDestination = kOfferedIp;
  offer.EtherDestination = kClientMac;
  // Option 52 with value 1 says that the file field holds further options. The ordinary option
  // area therefore has no server identifier.
  offer.Options = {{52, {1}}};
  Bytes frame = offer.Build();
  const size_t file = 14 + 20 + 8 + 108;
  const uint8_t inFile[] = {54, 4, 10, 0, 0, 1, 255};
  std::memcpy(&frame[file], inFile, sizeof(inFile));
  // Fix the UDP checksum: zero means none.
  frame[14 + 20 + 6] = 0, frame[14 + 20 + 7] = 0;
  Wire().Inject(frame);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Requesting);
  PumpServer();
  const ClientMessage *request = FirstOfType(Seen, 3);
  ASSERT_NE(request, nullptr);
  // The offer held this address as an option only in its file field, so finding it here proves the
  // field was parsed.
  EXPECT_EQ(request->Find(54)->Data, Addr(kServerIp));
}

TEST_F(Dhcp4Test, NakWhileRequestingStartsAFreshDiscovery) {
  bool nakSent = false;
  // Only the first REQUEST is refused. The full run is DISCOVER, OFFER, REQUEST, NAK, then a
  // second DISCOVER, OFFER, REQUEST and ACK, all inside one synchronous Start.
  Script = [&](const ClientMessage &m) {
    Reply reply;
    reply.Xid = m.Xid;
    reply.Options = LeaseOptions();
    if (m.Type == 1) {
      reply.Type = 2;
    } else if (m.Type == 3 && !nakSent) {
      nakSent = true;
      reply.Type = 6;
      reply.Yiaddr = 0;
      reply.Options = {{54, Addr(kServerIp)}};
    } else if (m.Type == 3) {
      reply.Type = 5;
    }
    Inject(reply);
  };
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  auto discovers = AllOfType(Seen, 1);
  ASSERT_EQ(discovers.size(), 2u);
  // The fresh discovery is a new transaction, so late replies to the refused one no longer match.
  EXPECT_NE(discovers[0]->Xid, discovers[1]->Xid);
  bool nakCalled = false;
  for (const Called &c : Calls) nakCalled |= c.Event == Dhcp4RcvdNak;
  EXPECT_TRUE(nakCalled);
}

TEST_F(Dhcp4Test, DiscoverRetransmitsWithRandomisedDoublingBackOffThenTimesOut) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  const uint64_t start = Fw().Events().Now();
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_TIMEOUT);
  const uint64_t end = Fw().Events().Now();
  std::vector<uint64_t> sends;
  for (const Called &c : Calls)
    if (c.Event == Dhcp4SendDiscover) sends.push_back(c.At);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], start);
  // Nominal waits in seconds after each try, about 60 s of simulated time in total. Each may vary
  // by one second either way, plus 0.1 s of slack at the top: the wait after try 2 must lie
  // between 7 and 9.1 s.
  const double expected[] = {4, 8, 16, 32};
  for (size_t i = 0; i < 4; i++) {
    // No fifth send exists to close the last wait, so that one is measured to the moment Start
    // gave up.
    const uint64_t next = i + 1 < sends.size() ? sends[i + 1] : end;
    const double gap = double(next - sends[i]) / kSecond;
    EXPECT_GE(gap, expected[i] - 1.0) << "after try " << i + 1;
    EXPECT_LE(gap, expected[i] + 1.1) << "after try " << i + 1;
  }
  // One transaction, every message a retransmission of the first.
  auto discovers = AllOfType(Seen, 1);
  ASSERT_EQ(discovers.size(), 4u);
  for (const ClientMessage *m : discovers) EXPECT_EQ(m->Xid, discovers[0]->Xid);
  EXPECT_EQ(Calls.back().Event, Dhcp4Fail);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
  EXPECT_EQ(Nic().Dhcp4Statistics().Retransmissions, 3u);
}

TEST_F(Dhcp4Test, ConfiguredTimeoutsAreUsedAndVaryBetweenRuns) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  // The list sets both the waits and the number of tries: eight entries give eight DISCOVERs.
  ASSERT_EQ(Configure(dhcp4, {2, 2, 2, 2, 2, 2, 2, 2}), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_TIMEOUT);
  std::vector<uint64_t> sends;
  for (const Called &c : Calls)
    if (c.Event == Dhcp4SendDiscover) sends.push_back(c.At);
  ASSERT_EQ(sends.size(), 8u);
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < sends.size(); i++) {
    gaps.push_back(sends[i] - sends[i - 1]);
    // Multiplying before dividing keeps the fraction in integer arithmetic: the limits are 1.5 s
    // and 2.6 s around the configured 2 s.
    EXPECT_GE(gaps.back(), 15 * kSecond / 10);
    EXPECT_LE(gaps.back(), 26 * kSecond / 10);
  }
  bool varied = false;
  for (uint64_t gap : gaps) varied |= gap != gaps[0];
  EXPECT_TRUE(varied) << "the back-off is randomised";
}

TEST_F(Dhcp4Test, RequestUnansweredTimesOutAfterItsTries) {
  // Only DISCOVERs are answered, so the client reaches Dhcp4Requesting and runs out of tries
  // there.
  Script = [&](const ClientMessage &m) {
    if (m.Type != 1) return;
    Reply offer;
    offer.Xid = m.Xid;
    offer.Options = LeaseOptions();
    Inject(offer);
  };
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4, {}, {1, 1}), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_TIMEOUT);
  // Two configured request timeouts mean two REQUESTs. Unlike a NAK, running out of them ends
  // Start and does not begin a new discovery.
  EXPECT_EQ(AllOfType(Seen, 3).size(), 2u);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
  // Configured still: a second Start runs again.
  ServeNormally();
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
}

TEST_F(Dhcp4Test, LeaseRenewsUnicastAtT1RebindsAtT2AndIsLostAtExpiry) {
  // With a 100 s lease, T1 falls at half, 50 s, and T2 at seven eighths, 87.5 s.
  ServeNormally(100);
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  // Lease times count from the sending of the REQUEST, not from the ACK. The time is copied
  // because Seen is cleared just below.
  const uint64_t requested = FirstOfType(Seen, 3)->SeenAt;
  Script = nullptr;  // the server goes silent
  Seen.clear();
  Calls.clear();

  // Advance takes a distance, so the current time is subtracted to land on an absolute point. The
  // target must still lie ahead, since the unsigned difference would wrap. 49 s is just short of
  // T1, and the next step goes to 51 s.
  Fw().Events().Advance(requested + 49 * kSecond - Fw().Events().Now());
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  Fw().Events().AdvanceSeconds(2);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Renewing);
  PumpServer();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, 3);
  EXPECT_EQ(Seen[0].EtherDestination, kServerMac);
  // A renewing client already owns its address: it sends from it and puts it in ciaddr, and leaves
  // out options 50 and 54.
  EXPECT_EQ(Seen[0].IpSource, kOfferedIp);
  EXPECT_EQ(Seen[0].IpDestination, kServerIp);
  EXPECT_EQ(Seen[0].Ciaddr, kOfferedIp);
  EXPECT_EQ(Seen[0].Find(50), nullptr);
  EXPECT_EQ(Seen[0].Find(54), nullptr);
  EXPECT_EQ(Mode(dhcp4).ClientAddress.Addr[3], 50);

  // T2 at 87.5 s: a broadcast REQUEST.
  Fw().Events().Advance(requested + 88 * kSecond - Fw().Events().Now());
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Rebinding);
  PumpServer();
  // Renewal retries may have gone out before T2, so the count is a minimum and only the last
  // message is inspected.
  ASSERT_GE(Seen.size(), 2u);
  EXPECT_EQ(Seen.back().EtherDestination, kBroadcastMac);
  EXPECT_EQ(Seen.back().IpDestination, kBroadcastIp);
  EXPECT_EQ(Seen.back().IpSource, kOfferedIp);
  EXPECT_EQ(Seen.back().Ciaddr, kOfferedIp);

  Fw().Events().Advance(requested + 101 * kSecond - Fw().Events().Now());
  EFI_DHCP4_MODE_DATA mode = Mode(dhcp4);
  EXPECT_EQ(mode.State, Dhcp4Init);
  EXPECT_EQ(Host(mode.ClientAddress), 0u);
  EXPECT_EQ(mode.ReplyPacket, nullptr);
  std::vector<EFI_DHCP4_EVENT> events;
  // The number of REQUEST retries is not pinned down here, so those events are left out and the
  // state changes are compared in exact order.
  for (const Called &c : Calls)
    if (c.Event != Dhcp4SendRequest) events.push_back(c.Event);
  EXPECT_EQ(events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4EnterRebinding, Dhcp4AddressLost}));
  // Nothing more goes out.
  Seen.clear();
  // Losing the lease leaves the client idle; it does not start discovery by itself.
  Fw().Events().AdvanceSeconds(600);
  PumpServer();
  EXPECT_TRUE(Seen.empty());
}

TEST_F(Dhcp4Test, AnsweredRenewalExtendsTheLeaseAndANakLosesIt) {
  ServeNormally(100);
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  Fw().Events().AdvanceSeconds(60);  // renewed at T1, answered
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  EXPECT_EQ(AllOfType(Seen, 3).size(), 2u);
  // The second lease runs from about 50 s, so its own T1 comes near 100 s. The normal script must
  // stay installed until this step is over.
  Fw().Events().AdvanceSeconds(60);  // 120 s: past the first lease, within the second
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);

  Script = [&](const ClientMessage &m) {
    Reply nak;
    nak.Type = 6;
    nak.Xid = m.Xid;
    nak.Yiaddr = 0;
    nak.Options = {{54, Addr(kServerIp)}};
    nak.IpDestination = kOfferedIp;
    nak.EtherDestination = kClientMac;
    Inject(nak);
  };
  int signals = 0;
  // FALSE asks for a renewal and TRUE for a rebind. The event is signalled when the attempt ends,
  // even though this one ends with the lease lost.
  ASSERT_EQ(dhcp4->RenewRebind(dhcp4, FALSE, NewEvent(&signals)), EFI_SUCCESS);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
  EXPECT_EQ(Calls.back().Event, Dhcp4AddressLost);
}

TEST_F(Dhcp4Test, RenewRebindOnRequestWaitsForTheAckOrTimesOutKeepingTheLease) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4, {}, {1, 1}), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->RenewRebind(dhcp4, FALSE, nullptr), EFI_ACCESS_DENIED);  // not bound
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  Seen.clear();
  // TRUE broadcasts the REQUEST at once, long before T2 of the 3600 s lease.
  EXPECT_EQ(dhcp4->RenewRebind(dhcp4, TRUE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].IpDestination, kBroadcastIp);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  Script = nullptr;
  // Both one-second tries go unanswered, but the lease has most of its hour left, so the client
  // falls back to Dhcp4Bound with its address.
  EXPECT_EQ(dhcp4->RenewRebind(dhcp4, FALSE, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  EXPECT_EQ(Host(Mode(dhcp4).ClientAddress), kOfferedIp);
}

TEST_F(Dhcp4Test, InitRebootAsksForTheOldAddressWithoutAServer) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  // A non-zero client address in the configuration selects Dhcp4InitReboot in place of Dhcp4Init.
  ASSERT_EQ(Configure(dhcp4, {}, {}, kOfferedIp), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4InitReboot);
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  ASSERT_FALSE(Seen.empty());
  // The first message is already a REQUEST. The address goes in option 50, with ciaddr zero
  // because the client does not hold it yet, and no server is named because no offer was chosen.
  EXPECT_EQ(Seen[0].Type, 3);
  EXPECT_EQ(Seen[0].Find(50)->Data, Addr(kOfferedIp));
  EXPECT_EQ(Seen[0].Find(54), nullptr);
  EXPECT_EQ(Seen[0].Ciaddr, 0u);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
  EXPECT_EQ(FirstOfType(Seen, 1), nullptr);
}

TEST_F(Dhcp4Test, CallbackAnswersSteerTheProcess) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // Answers sets what the callback returns for an event. An abort on the offer ends Start before
  // any REQUEST is sent.
  Answers[Dhcp4RcvdOffer] = EFI_ABORTED;
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_ABORTED);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
  EXPECT_EQ(FirstOfType(Seen, 3), nullptr);

  // Collecting: the offer kept is requested once the discover's wait ends.
  Answers[Dhcp4RcvdOffer] = EFI_NOT_READY;
  Calls.clear();
  Seen.clear();
  const uint64_t start = Fw().Events().Now();
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  const ClientMessage *request = FirstOfType(Seen, 3);
  ASSERT_NE(request, nullptr);
  // The first discover wait is 4 s give or take one, so 3 s is the earliest the kept offer may be
  // requested.
  EXPECT_GE(request->SeenAt - start, 3 * kSecond);
  bool selected = false;
  for (const Called &c : Calls) selected |= c.Event == Dhcp4SelectOffer;
  EXPECT_TRUE(selected);
}

TEST_F(Dhcp4Test, CallbackThatStopsTheProcessEndsItCleanly) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // Stop is called from inside the callback, while Start is still waiting further up the stack.
  // Start then reports EFI_ABORTED, and the state is Dhcp4Stopped, not the Dhcp4Init that a
  // callback abort leaves.
  OnCall = [&](EFI_DHCP4_EVENT event) {
    if (event == Dhcp4RcvdOffer) EXPECT_EQ(dhcp4->Stop(dhcp4), EFI_SUCCESS);
  };
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_ABORTED);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Stopped);
  EXPECT_EQ(FirstOfType(Seen, 3), nullptr);
}

TEST_F(Dhcp4Test, CallbackThatDestroysItsChildLeavesNoTrace) {
  ServeNormally();
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild(&handle);
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // The child goes away while its own offer is being handled. From then on dhcp4 must not be used,
  // so the checks below go through the event, the NIC and the recorded traffic.
  OnCall = [&](EFI_DHCP4_EVENT event) {
    if (event == Dhcp4RcvdOffer) DestroyChild(handle);
  };
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  Fw().Events().AdvanceSeconds(5);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(Nic().Dhcp4ChildCount(), 0u);
  EXPECT_EQ(FirstOfType(Seen, 3), nullptr);
}

TEST_F(Dhcp4Test, SynchronousStartRefusedAtCallbackLevel) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // UEFI holds back notifications at or below the current TPL, so a Start that waits here could
  // block the callbacks it depends on. It is refused up front and the state stays unchanged.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_INVALID_PARAMETER);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
}

TEST_F(Dhcp4Test, StartWithoutMediaAnswersNoMedia) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // Media is removed after Configure has succeeded, so it is Start that notices, and it answers
  // EFI_NO_MEDIA where an unanswered discovery would give EFI_TIMEOUT.
  Nic().SetMediaPresent(false);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_NO_MEDIA);
  EXPECT_TRUE(Seen.empty());
}

}  // namespace
}  // namespace dhcp4test
