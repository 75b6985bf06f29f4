// MNP Receive: which frames reach a child and with which flags, the receive
// data handed over, frames shared by children and given back through their
// recycle events, queueing without a token, and tokens ended by Cancel or a
// reset.
#include <string>
#include <vector>

#include "LinkFixture.h"

namespace linktest {
namespace {

// A receive token with its counted event.
struct RxRequest {
  CountedEvent *Done;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  // EFI_NOT_READY marks a token nobody has completed, which lets a test tell a pending token from
  // a finished one.
  explicit RxRequest(CountedEvent *done) : Done(done) {
    Token.Event = done->Event;
    Token.Status = EFI_NOT_READY;
  }
  // Meaningful only once the token has completed with EFI_SUCCESS; before that the pointer is
  // still null.
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx() const { return Token.Packet.RxData; }
};

class MnpReceiveTest : public LinkTest {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A
  // refused Receive is therefore reported, but the test goes on.
  RxRequest Post(EFI_MANAGED_NETWORK_PROTOCOL *mnp) {
    RxRequest request(NewEvent());
    EXPECT_EQ(mnp->Receive(mnp, &request.Token), EFI_SUCCESS);
    return request;
  }
  // Signalling the recycle event gives the frame back to MNP. The ASSERT returns from this helper
  // only, not from the test that called it.
  void Recycle(const RxRequest &request) { ASSERT_EQ(Bs()->SignalEvent(request.Rx()->RecycleEvent), EFI_SUCCESS); }
};

// One frame sent to one child. Adjust changes the usual configuration before Configure, and the
// three flags are read only for delivered frames, so other rows leave them out.
struct FilterCase {
  const char *Name;
  MacAddress Destination;
  uint16_t Type;
  void (*Adjust)(EFI_MANAGED_NETWORK_CONFIG_DATA &);
  bool JoinGroup;
  bool Delivered;
  BOOLEAN Broadcast, Multicast, Promiscuous;
};

// For rows that use the configuration unchanged, so the loop can call Adjust without a null check.
void Keep(EFI_MANAGED_NETWORK_CONFIG_DATA &) {}
void Promiscuous(EFI_MANAGED_NETWORK_CONFIG_DATA &c) { c.EnablePromiscuousReceive = TRUE; }
void NoUnicast(EFI_MANAGED_NETWORK_CONFIG_DATA &c) { c.EnableUnicastReceive = FALSE; }
void NoBroadcast(EFI_MANAGED_NETWORK_CONFIG_DATA &c) { c.EnableBroadcastReceive = FALSE; }
void NoMulticast(EFI_MANAGED_NETWORK_CONFIG_DATA &c) { c.EnableMulticastReceive = FALSE; }
// A type filter of 0 accepts any protocol type.
void AnyType(EFI_MANAGED_NETWORK_CONFIG_DATA &c) { c.ProtocolTypeFilter = 0; }

TEST_F(MnpReceiveTest, DeliversWhatTheChildsFilterAccepts) {
  // The promiscuous flag is expected only for unicast to another station. A group frame let in by
  // promiscuous mode is still flagged as multicast alone.
  const FilterCase cases[] = {
      {"unicast to us", kOurMac, 0x0800, Keep, false, true, FALSE, FALSE, FALSE},
      {"unicast to us, unicast off", kOurMac, 0x0800, NoUnicast, false, false},
      {"unicast to another", kOtherMac, 0x0800, Keep, false, false},
      {"unicast to another, promiscuous", kOtherMac, 0x0800, Promiscuous, false, true, FALSE, FALSE, TRUE},
      {"broadcast", kBroadcastMac, 0x0800, Keep, false, true, TRUE, FALSE, FALSE},
      {"broadcast, broadcast off", kBroadcastMac, 0x0800, NoBroadcast, false, false},
      {"joined group", kGroupMac, 0x0800, Keep, true, true, FALSE, TRUE, FALSE},
      {"joined group, multicast off", kGroupMac, 0x0800, NoMulticast, true, false},
      {"group not joined", kGroupMac, 0x0800, Keep, false, false},
      {"group not joined, promiscuous", kGroupMac, 0x0800, Promiscuous, false, true, FALSE, TRUE, FALSE},
      {"another protocol type", kOurMac, 0x86dd, Keep, false, false},
      {"another protocol type, any type", kOurMac, 0x86dd, AnyType, false, true, FALSE, FALSE, FALSE},
  };
  for (const FilterCase &c : cases) {
    // A new child for each row, destroyed at its end, keeps groups and settings of one row from
    // letting in the frame of the next.
    MnpChild child = CreateMnpChild();
    EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
    c.Adjust(config);
    ASSERT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_SUCCESS) << c.Name;
    // Joining has to follow Configure, since Groups refuses a child that is not configured.
    if (c.JoinGroup) {
      EFI_MAC_ADDRESS group = EfiMac(kGroupMac);
      ASSERT_EQ(child.Mnp->Groups(child.Mnp, TRUE, &group), EFI_SUCCESS) << c.Name;
    }
    RxRequest request = Post(child.Mnp);
    Wire().Inject(Ethernet(c.Destination, kPeerMac, c.Type, {0xde, 0xad}));

    EXPECT_EQ(request.Done->Signals, c.Delivered ? 1 : 0) << c.Name;
    // The signal count is tested again because EXPECT does not stop the test: with no delivery
    // there is no receive data to read.
    if (c.Delivered && request.Done->Signals == 1) {
      EXPECT_EQ(request.Token.Status, EFI_SUCCESS) << c.Name;
      EXPECT_EQ(request.Rx()->BroadcastFlag, c.Broadcast) << c.Name;
      EXPECT_EQ(request.Rx()->MulticastFlag, c.Multicast) << c.Name;
      EXPECT_EQ(request.Rx()->PromiscuousFlag, c.Promiscuous) << c.Name;
      Recycle(request);
    }
    DestroyMnpChild(child);
  }
  // Zero after all rows means that delivered frames came back through Recycle and that refused
  // frames were not kept either.
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 0u);
}

TEST_F(MnpReceiveTest, HandsOverTheFrameWithItsHeaderApart) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  RxRequest request = Post(mnp);
  // 14 bytes of header and 5 of payload make a packet of 19 bytes.
  const Bytes frame = Ethernet(kOurMac, kPeerMac, 0x0800, {0x45, 1, 2, 3, 4});
  Wire().Inject(frame);

  ASSERT_EQ(request.Done->Signals, 1);
  const EFI_MANAGED_NETWORK_RECEIVE_DATA *rx = request.Rx();
  EXPECT_EQ(rx->PacketLength, frame.size());
  EXPECT_EQ(rx->HeaderLength, 14u);
  EXPECT_EQ(rx->AddressLength, 6u);
  EXPECT_EQ(rx->DataLength, 5u);
  EXPECT_EQ(rx->ProtocolType, 0x0800);
  EXPECT_EQ(RxPayload(rx), (Bytes{0x45, 1, 2, 3, 4}));
  // The receive data gives the raw header and the two addresses as pointers, apart from the
  // payload, so a client needs no header arithmetic of its own.
  EXPECT_EQ(std::memcmp(rx->MediaHeader, frame.data(), 14), 0);
  EXPECT_EQ(std::memcmp(rx->DestinationAddress, kOurMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(rx->SourceAddress, kPeerMac.data(), 6), 0);
  EXPECT_NE(rx->RecycleEvent, nullptr);
  Recycle(request);
}

TEST_F(MnpReceiveTest, DropsRuntsAndGiants) {
  // No timeouts, no type filter, and unicast, multicast, broadcast and promiscuous all on: only
  // the length can be a reason to drop a frame.
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp(EFI_MANAGED_NETWORK_CONFIG_DATA{
      0, 0, 0, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE});
  RxRequest request = Post(mnp);
  // 13 bytes are one short of an Ethernet header.
  Wire().Inject(Bytes(13, 0x02));
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, Bytes(1505, 0)));
  EXPECT_EQ(request.Done->Signals, 0);
  EXPECT_EQ(Nic().MnpStatistics().FramesDropped, 2u);

  // A full 1500-byte payload, 1514 bytes with the header, must still pass. The token posted at the
  // start is still waiting for it, since dropped frames consume none.
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, Bytes(1500, 0)));
  EXPECT_EQ(request.Done->Signals, 1);
  Recycle(request);
}

// Receivers write into what they get (the IPv4 driver turns header fields
// to host order in place): each child has a copy of its own.
TEST_F(MnpReceiveTest, AFrameForTwoChildrenIsCopiedForEachSoThatOneMayWriteIntoIt) {
  EFI_MANAGED_NETWORK_PROTOCOL *first = ConfiguredMnp();
  EFI_MANAGED_NETWORK_PROTOCOL *second = ConfiguredMnp();
  RxRequest a = Post(first);
  RxRequest b = Post(second);
  Wire().Inject(Ethernet(kBroadcastMac, kPeerMac, 0x0800, {7, 7, 7}));

  ASSERT_EQ(a.Done->Signals, 1);
  ASSERT_EQ(b.Done->Signals, 1);
  EXPECT_NE(a.Rx()->PacketData, b.Rx()->PacketData);
  EXPECT_NE(a.Rx()->RecycleEvent, b.Rx()->RecycleEvent);
  // Two copies of one wire frame count as two frames in use.
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 2u);
  // Byte 0 changes from 7 to 0x70 in the first copy; shared storage would show it in the second.
  static_cast<uint8_t *>(a.Rx()->PacketData)[0] = 0x70;
  EXPECT_EQ(RxPayload(b.Rx()), (Bytes{7, 7, 7})) << "the other's copy is untouched";

  // Giving back one copy must neither free nor reuse the other, so the count falls to 1 and then
  // to 0.
  Recycle(a);
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 1u);
  EXPECT_EQ(RxPayload(b.Rx()), (Bytes{7, 7, 7})) << "still readable by the other";
  Recycle(b);
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 0u);
  EXPECT_EQ(Nic().MnpStatistics().DeliveriesInUse, 0u);
  Recycle(b);  // a second signal changes nothing
  EXPECT_EQ(Nic().MnpStatistics().DeliveriesInUse, 0u);
}

TEST_F(MnpReceiveTest, RecycleFromANotifyWaitsForTheServiceToBeDone) {
  // A receiver that gives the frame back inside its TPL_NOTIFY notify, as a
  // driver dropping a frame would: the recycle runs after MNP's own work.
  struct Receiver {
    // The notify is a lambda without captures, so that it converts to a plain function pointer.
    // All it needs, boot services included, comes in through the context.
    EFI_BOOT_SERVICES *Bs;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
    int Runs = 0;
  } receiver{Bs()};
  auto notify = [](EFI_EVENT, VOID *context) {
    auto *r = static_cast<Receiver *>(context);
    r->Runs++;
    // MNP has to fill in RxData before it signals the token, because this notify reads it at once.
    r->Bs->SignalEvent(r->Token.Packet.RxData->RecycleEvent);
  };
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, &receiver, &receiver.Token.Event), EFI_SUCCESS);
  ASSERT_EQ(mnp->Receive(mnp, &receiver.Token), EFI_SUCCESS);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}));
  EXPECT_EQ(receiver.Runs, 1);
  // By the time Inject returns, the postponed recycle has run as well; no tick or poll is needed.
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 0u);
  Bs()->CloseEvent(receiver.Token.Event);
}

TEST_F(MnpReceiveTest, FramesWaitForATokenOldestFirstWithABound) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // Payloads 0 to 69 arrive with no token waiting. The queue holds 64, so 0 to 5 are dropped and 6
  // is the oldest left.
  for (uint8_t i = 0; i < 70; ++i) Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {i}));
  EXPECT_EQ(Nic().MnpStatistics().FramesDropped, 6u) << "the queue keeps the newest 64";

  RxRequest request = Post(mnp);
  ASSERT_EQ(request.Done->Signals, 1) << "a queued frame completes the token inside Receive";
  EXPECT_EQ(RxPayload(request.Rx()), Bytes{6});
  Recycle(request);
  // The second token gets 7, which shows that the queue is emptied in order of arrival.
  RxRequest next = Post(mnp);
  ASSERT_EQ(next.Done->Signals, 1);
  EXPECT_EQ(RxPayload(next.Rx()), Bytes{7});
  Recycle(next);
}

// Every delivery holds an event, and U-Boot walks every event on each
// RestoreTPL and CheckEvent: after a burst only a few are kept, from the
// next tick on.
TEST_F(MnpReceiveTest, ABurstLeavesOnlyAFewSpareDeliveriesAfterTheNextTick) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // Taken after the child is configured, so later differences come only from deliveries and
  // tokens.
  const size_t before = Fw().Events().OpenEventCount();
  for (uint8_t i = 0; i < 45; ++i) Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {i}));
  // A queued frame takes its delivery, and so its event, on arrival and not when a token picks it
  // up.
  EXPECT_EQ(Fw().Events().OpenEventCount(), before + 45);
  std::vector<RxRequest> held;
  // 45 tokens bring 45 more events, which stay open for the rest of the test. The queued frames
  // complete them inside Receive.
  for (int i = 0; i < 45; ++i) held.push_back(Post(mnp));
  for (const RxRequest &request : held) Recycle(request);
  EXPECT_EQ(Fw().Events().OpenEventCount(), before + 45 + 45) << "the tokens' events, and the spares till the tick";

  // Advance counts in units of 100 ns: 10 * 10'000 is 10 ms, one tick.
  Fw().Events().Advance(10 * 10'000);
  // Of the 45 spare deliveries 37 are closed and 8 stay; the other 45 events belong to the tokens.
  EXPECT_EQ(Fw().Events().OpenEventCount(), before + 45 + 8) << "the service keeps 8 spare deliveries";
  // The spares and new ones serve the next burst as before.
  for (uint8_t i = 0; i < 20; ++i) Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {i}));
  RxRequest request = Post(mnp);
  ASSERT_EQ(request.Done->Signals, 1);
  EXPECT_EQ(RxPayload(request.Rx()), Bytes{0});
  Recycle(request);
  // Twenty frames took twenty deliveries, more than the 8 spares, and one was recycled.
  EXPECT_EQ(Nic().MnpStatistics().DeliveriesInUse, 19u);
}

TEST_F(MnpReceiveTest, QueuedFramesAgeOutAfterTheChildsTimeout) {
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  // This timeout is in microseconds, while Advance takes units of 100 ns.
  config.ReceivedQueueTimeoutValue = 50'000;  // 50 ms
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp(config);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}));
  // 30 ms pass before the second frame and 30 ms after it. At the Post the frames are 60 ms and 30
  // ms old, on either side of the 50 ms limit.
  Fw().Events().Advance(30 * 10'000);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {2}));
  Fw().Events().Advance(30 * 10'000);

  RxRequest request = Post(mnp);
  ASSERT_EQ(request.Done->Signals, 1);
  EXPECT_EQ(RxPayload(request.Rx()), Bytes{2}) << "the first frame waited 60 ms";
  Recycle(request);
  // A frame that ages out counts as dropped.
  EXPECT_EQ(Nic().MnpStatistics().FramesDropped, 1u);
}

TEST_F(MnpReceiveTest, CancelEndsPendingTokensWithAborted) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  RxRequest a = Post(mnp);
  // b is the one in the middle, so cancelling it alone shows that the tokens before and after it
  // stay pending.
  RxRequest b = Post(mnp);
  RxRequest c = Post(mnp);
  EXPECT_EQ(mnp->Receive(mnp, &a.Token), EFI_ACCESS_DENIED) << "already pending";

  EXPECT_EQ(mnp->Cancel(mnp, &b.Token), EFI_SUCCESS);
  EXPECT_EQ(b.Done->Signals, 1);
  EXPECT_EQ(b.Token.Status, EFI_ABORTED);
  EXPECT_EQ(mnp->Cancel(mnp, &b.Token), EFI_NOT_FOUND);

  // A null token cancels whatever is still pending, here a and c.
  EXPECT_EQ(mnp->Cancel(mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(a.Done->Signals, 1);
  EXPECT_EQ(c.Done->Signals, 1);
  EXPECT_EQ(a.Token.Status, EFI_ABORTED);
  EXPECT_EQ(c.Token.Status, EFI_ABORTED);
  // b had already ended and must not be signalled a second time by the cancel of the rest.
  EXPECT_EQ(b.Done->Signals, 1);

  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}));
  EXPECT_EQ(a.Done->Signals + c.Done->Signals, 2) << "no token left to complete";
}

TEST_F(MnpReceiveTest, ResetAbortsEveryTokenAndStopsTheChild) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // With completions held back, the transmit is still under way when the reset comes; otherwise
  // its token would have finished already.
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  RxRequest rx = Post(mnp);
  CountedEvent *sent = NewEvent();
  TxRequest tx(sent->Event, {{1}});
  ASSERT_EQ(mnp->Transmit(mnp, &tx.Token), EFI_SUCCESS);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0806, {9}));  // another type: nothing for the token

  // Configure with null is the reset. It ends receive and transmit tokens alike, each with one
  // signal.
  ASSERT_EQ(mnp->Configure(mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rx.Done->Signals, 1);
  EXPECT_EQ(rx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(sent->Signals, 1);
  EXPECT_EQ(tx.Token.Status, EFI_ABORTED);

  RxRequest after(NewEvent());
  EXPECT_EQ(mnp->Receive(mnp, &after.Token), EFI_NOT_STARTED);
  EXPECT_EQ(mnp->Cancel(mnp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(mnp->Poll(mnp), EFI_NOT_STARTED);
  // The wire still holds the frame whose token was aborted. Its late completion must find no
  // token, so the count of signals stays at 1.
  EXPECT_EQ(Wire().ReleaseAll(), 1u);
  EXPECT_EQ(sent->Signals, 1);
}

TEST_F(MnpReceiveTest, ReconfiguringWithFlushDropsQueuedFrames) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}));
  // No token was posted, so the frame is waiting in the child's queue and counts as in use.
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 1u);
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  config.EnablePromiscuousReceive = TRUE;
  // The child is configured again without a reset in between. The queued frame goes, because it
  // was accepted under the old filter.
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 0u);
  // The controller's receive filter follows the new configuration at once.
  EXPECT_NE(Nic().ReceiveFilterSetting() & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0u);
}

TEST_F(MnpReceiveTest, FramesOutliveTheChildThatReceivedThem) {
  MnpChild child = CreateMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  ASSERT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_SUCCESS);
  RxRequest request = Post(child.Mnp);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {4, 5}));
  ASSERT_EQ(request.Done->Signals, 1);

  // The client holds the frame, not the child, so payload and recycle event have to stay usable
  // until the client gives the frame back.
  DestroyMnpChild(child);
  EXPECT_EQ(RxPayload(request.Rx()), (Bytes{4, 5}));
  Recycle(request);
  EXPECT_EQ(Nic().MnpStatistics().FramesInUse, 0u);
}

TEST_F(MnpReceiveTest, PollMovesQueuedFramesAndSaysWhenNothingMoved) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  RxRequest request = Post(mnp);
  // EFI_NOT_READY here means that nothing moved; it is no error.
  EXPECT_EQ(mnp->Poll(mnp), EFI_NOT_READY);
  // Queued delivery leaves the frame with the wire until someone polls, so the token stays pending
  // up to the Poll below.
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}), sim::MemoryWire::Delivery::Queued);
  EXPECT_EQ(request.Done->Signals, 0);
  EXPECT_EQ(mnp->Poll(mnp), EFI_SUCCESS);
  EXPECT_EQ(request.Done->Signals, 1);
  Recycle(request);
}

TEST_F(MnpReceiveTest, FramesQueuedAboveCallbackArriveWhenTheFirmwareRunsAgain) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  RxRequest request = Post(mnp);
  {
    // Above TPL_CALLBACK the wire may not hand the frame up; it waits.
    EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
    Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {1}));
    // Lowering the level does not deliver the frame by itself; the next tick picks it up.
    Bs()->RestoreTPL(old);
  }
  EXPECT_EQ(request.Done->Signals, 0);
  Fw().Events().Advance(100'000);  // one tick
  EXPECT_EQ(request.Done->Signals, 1);
  Recycle(request);
}

TEST_F(MnpReceiveTest, RefusesBadReceiveCalls) {
  MnpChild child = CreateMnpChild();
  RxRequest request(NewEvent());
  // The token is complete, so the missing configuration alone is the reason.
  EXPECT_EQ(child.Mnp->Receive(child.Mnp, &request.Token), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  ASSERT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_SUCCESS);
  EXPECT_EQ(child.Mnp->Receive(child.Mnp, nullptr), EFI_INVALID_PARAMETER);
  // Done after Configure, so that the null event is what is refused and EFI_NOT_STARTED cannot
  // hide it.
  request.Token.Event = nullptr;
  EXPECT_EQ(child.Mnp->Receive(child.Mnp, &request.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(child.Mnp->Receive(nullptr, &request.Token), EFI_INVALID_PARAMETER);
}

class MnpVlanReceiveTest : public MnpReceiveTest {
 protected:
  // The same tests' controller with VLAN 7 set, which makes MNP handle tags on behalf of its
  // children.
  sim::NetControllerOptions ControllerOptions() override { return {.Mac = kOurMac, .VlanId = 7}; }
};

TEST_F(MnpVlanReceiveTest, OnlyFramesTaggedWithTheVlanArriveWithoutTheTag) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  RxRequest request = Post(mnp);
  // The frames are put together by hand because the tag sits between the addresses and the type.
  const Bytes addresses = Concat({MacBytes(kOurMac), MacBytes(kPeerMac)});
  Wire().Inject(Concat({addresses, Be16(0x0800), {1}}));                 // untagged
  Wire().Inject(Concat({addresses, {0x81, 0x00, 0x00, 0x08}, Be16(0x0800), {2}}));  // VLAN 8
  EXPECT_EQ(request.Done->Signals, 0);

  // The tag value 0x2007 has 1 in its top three bits, the priority, and 7 in its low twelve, the
  // VLAN. Only the VLAN decides, so the priority must not spoil the match.
  Wire().Inject(Concat({addresses, {0x81, 0x00, 0x20, 0x07}, Be16(0x0800), {3}}));  // VLAN 7, priority 1
  ASSERT_EQ(request.Done->Signals, 1);
  const EFI_MANAGED_NETWORK_RECEIVE_DATA *rx = request.Rx();
  EXPECT_EQ(rx->ProtocolType, 0x0800);
  EXPECT_EQ(rx->HeaderLength, 14u);
  // On the wire the frame has 19 bytes: 12 of addresses, 4 of tag, 2 of type and 1 of payload.
  // Without the tag 15 are reported.
  EXPECT_EQ(rx->PacketLength, 15u);
  EXPECT_EQ(RxPayload(rx), Bytes{3});
  const auto *header = static_cast<const uint8_t *>(rx->MediaHeader);
  // The header is closed up where the tag was: the type follows the addresses directly, as in an
  // untagged frame.
  EXPECT_EQ(Bytes(header, header + 14), Concat({addresses, Be16(0x0800)}));
  Recycle(request);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Clients' completion notifies only queue their work as a deferred
// procedure; MNP dispatches it once it is the outermost work, so a frame is
// consumed when it arrives rather than at the client's next tick.
struct DeferredConsumer {
  EFI_DPC_PROTOCOL *Dpc;
  int Queued = 0;
  int Ran = 0;
};

VOID EFIAPI ConsumeDeferred(VOID *Context) { static_cast<DeferredConsumer *>(Context)->Ran++; }

VOID EFIAPI QueueConsumer(EFI_EVENT, VOID *Context) {
  auto *consumer = static_cast<DeferredConsumer *>(Context);
  consumer->Queued++;
  // The procedure is queued to run at TPL_CALLBACK, below the TPL_NOTIFY of this notify. The
  // consumer must live until it has run.
  consumer->Dpc->QueueDpc(consumer->Dpc, TPL_CALLBACK, ConsumeDeferred, consumer);
}

class MnpDeferredWorkTest : public MnpReceiveTest {
 protected:
  // The base goes first, since the boot services and the DPC protocol used here belong to the
  // firmware it sets up.
  void SetUp() override {
    MnpReceiveTest::SetUp();
    ASSERT_EQ(Bs()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<void **>(&consumer_.Dpc)),
              EFI_SUCCESS);
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueConsumer, &consumer_, &event_), EFI_SUCCESS);
  }
  void TearDown() override {
    // Closed before the base takes the firmware down, in the reverse order of SetUp.
    Bs()->CloseEvent(event_);
    MnpReceiveTest::TearDown();
  }
  DeferredConsumer consumer_{};
  EFI_EVENT event_ = nullptr;
};

TEST_F(MnpDeferredWorkTest, ReceiveCompletionWorkRunsWhenTheFrameArrives) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{};
  token.Event = event_;
  ASSERT_EQ(mnp->Receive(mnp, &token), EFI_SUCCESS);

  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {0x45, 0x00}));
  EXPECT_EQ(consumer_.Queued, 1);
  // The test never calls DispatchDpc, so a count of 1 shows that MNP did so before Inject
  // returned.
  EXPECT_EQ(consumer_.Ran, 1);
  ASSERT_EQ(token.Status, EFI_SUCCESS);
  ASSERT_EQ(Bs()->SignalEvent(token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
}

TEST_F(MnpDeferredWorkTest, WorkQueuedUnderTheCallersCallbackLevelWaitsForTheCaller) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{};
  token.Event = event_;
  ASSERT_EQ(mnp->Receive(mnp, &token), EFI_SUCCESS);

  // A caller at TPL_CALLBACK has its own state half done: MNP's Poll must
  // not run the caller's deferred work inside it.
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, {0x45, 0x00}), sim::MemoryWire::Delivery::Queued);
  // Raised before the Poll, so that MNP finds itself called from TPL_CALLBACK and is not the
  // outermost work.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(mnp->Poll(mnp), EFI_SUCCESS);
  // The token completes as usual and its notify runs; only the deferred part is held back.
  EXPECT_EQ(consumer_.Queued, 1);
  EXPECT_EQ(consumer_.Ran, 0);
  Bs()->RestoreTPL(old);
  // DispatchDpc reports success only if it ran something, so the procedure was still queued after
  // RestoreTPL.
  EXPECT_EQ(consumer_.Dpc->DispatchDpc(consumer_.Dpc), EFI_SUCCESS);
  EXPECT_EQ(consumer_.Ran, 1);
  ASSERT_EQ(Bs()->SignalEvent(token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
}

}  // namespace
}  // namespace linktest
