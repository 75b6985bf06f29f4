// The MNP and ARP children under timers that interrupt: each scenario runs
// once per boot-service entry it makes, with that entry a preemption point
// (the clock jumps to the next deadline, MNP's poll or ARP's retry tick, or
// a second on), and must keep its invariants: every token and request
// completes once, and the pool and the events come back.
#include <memory>

#include "LinkFixture.h"
#include "PreemptionSweep.h"

namespace linktest {
namespace {

const Bytes kOurIp = {10, 0, 0, 2};
const Bytes kPeerIp = {10, 0, 0, 1};
const Bytes kOtherIp = {10, 0, 0, 3};

// An event of the scenario's own, counting its signals, closed with it.
struct OwnEvent {
  EFI_EVENT Event = nullptr;
  int Signals = 0;
  OwnEvent() {
    EXPECT_EQ(sim::Firmware::Current().BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, this, &Event),
              EFI_SUCCESS);
  }
  ~OwnEvent() { sim::Firmware::Current().BootServices()->CloseEvent(Event); }
  OwnEvent(const OwnEvent &) = delete;
  OwnEvent &operator=(const OwnEvent &) = delete;
  static VOID EFIAPI Count(EFI_EVENT, VOID *context) { static_cast<OwnEvent *>(context)->Signals++; }
};

class LinkPreemptionTest : public LinkTest {
 protected:
  // One unpreempted run first, then every point with the clock jumping to
  // the next deadline, then with it jumping a second at least. After each
  // run no frame, delivery or transmit is held and the pool is as it was;
  // the events may differ by the spare deliveries MNP keeps between ticks
  // (at most 8, each with its recycle event), which an interruption at
  // another point leaves a different number of.
  template <typename Scenario>
  void Sweep(Scenario &&run) {
    run();
    const size_t blocks = Fw().Memory().PoolBlocksOutstanding();
    const size_t events = Fw().Events().OpenEventCount();
    simtest::SweepPreemptionBothWays(
        Fw(),
        [&] {
          run();
          MNP_STATISTICS stats = Nic().MnpStatistics();
          EXPECT_EQ(stats.FramesInUse, 0u);
          EXPECT_EQ(stats.DeliveriesInUse, 0u);
          EXPECT_EQ(stats.TransmitsInFlight, 0u);
          EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), blocks);
          size_t now = Fw().Events().OpenEventCount();
          EXPECT_TRUE(now + 8 >= events && now <= events + 8) << now << " events, " << events << " before\n"
                                                              << Fw().Events().OpenEventReport();
        },
        10);
  }
};

// An MNP child as the IPv4 driver uses it: receives with a frame waiting,
// a transmit, Poll, a cancelled receive, recycling, reset and destroy.
TEST_F(LinkPreemptionTest, MnpChildReceiveTransmitPollCancel) {
  EFI_SERVICE_BINDING_PROTOCOL *binding = Nic().MnpServiceBinding();
  Sweep([&] {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(binding->CreateChild(binding, &handle), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_PROTOCOL *mnp = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(handle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<void **>(&mnp)),
              EFI_SUCCESS);
    EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
    ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);

    OwnEvent received, cancelled, sent;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx{received.Event, EFI_NOT_READY, {}};
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx2{cancelled.Event, EFI_NOT_READY, {}};
    Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, Bytes(46, 0x5a)));
    EXPECT_EQ(mnp->Receive(mnp, &rx), EFI_SUCCESS);
    TxRequest tx(sent.Event, {Bytes(60, 0x33)});
    EXPECT_EQ(mnp->Transmit(mnp, &tx.Token), EFI_SUCCESS);
    EFI_STATUS polled = mnp->Poll(mnp);
    EXPECT_TRUE(polled == EFI_SUCCESS || polled == EFI_NOT_READY || polled == EFI_TIMEOUT) << polled;
    EXPECT_EQ(mnp->Receive(mnp, &rx2), EFI_SUCCESS);
    EXPECT_EQ(mnp->Cancel(mnp, &rx2), EFI_SUCCESS);

    EXPECT_EQ(cancelled.Signals, 1);
    EXPECT_EQ(rx2.Status, EFI_ABORTED);
    EXPECT_EQ(sent.Signals, 1);
    EXPECT_EQ(tx.Token.Status, EFI_SUCCESS);
    ASSERT_EQ(received.Signals, 1);
    ASSERT_EQ(rx.Status, EFI_SUCCESS);
    EXPECT_EQ(RxPayload(rx.Packet.RxData), Bytes(46, 0x5a));
    EXPECT_EQ(Bs()->SignalEvent(rx.Packet.RxData->RecycleEvent), EFI_SUCCESS);

    EXPECT_EQ(mnp->Configure(mnp, nullptr), EFI_SUCCESS);
    EXPECT_EQ(binding->DestroyChild(binding, handle), EFI_SUCCESS);
    Wire().ClearSent();
  });
}

// An ARP child: a request the peer answers, one nobody answers (it fails
// once ARP gives up, or is cancelled), the cache operations, reset, destroy.
TEST_F(LinkPreemptionTest, ArpChildRequestsCancelAndCache) {
  EFI_SERVICE_BINDING_PROTOCOL *binding = Nic().ArpServiceBinding();
  Sweep([&] {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(binding->CreateChild(binding, &handle), EFI_SUCCESS);
    EFI_ARP_PROTOCOL *arp = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(handle, &gEfiArpProtocolGuid, reinterpret_cast<void **>(&arp)), EFI_SUCCESS);
    Bytes station = kOurIp;
    EFI_ARP_CONFIG_DATA config{0x0800, 4, station.data(), 0, 0, 0};
    ASSERT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);

    OwnEvent answered, unanswered;
    uint8_t peerMac[6] = {}, otherMac[6] = {};
    void *peer = const_cast<uint8_t *>(kPeerIp.data());
    void *other = const_cast<uint8_t *>(kOtherIp.data());
    EFI_STATUS first = arp->Request(arp, peer, answered.Event, peerMac);
    EXPECT_TRUE(first == EFI_NOT_READY || first == EFI_SUCCESS) << first;
    EXPECT_EQ(arp->Request(arp, other, unanswered.Event, otherMac), EFI_NOT_READY);
    Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0806, ArpPacket(2, kPeerMac, kPeerIp, kOurMac, kOurIp)));
    if (first == EFI_NOT_READY) {
      // Answered, unless a long interruption let ARP give up first.
      EXPECT_EQ(answered.Signals, 1);
      EXPECT_TRUE(Bytes(peerMac, peerMac + 6) == MacBytes(kPeerMac) || Bytes(peerMac, peerMac + 6) == Bytes(6, 0));
    }
    EFI_STATUS cancel = arp->Cancel(arp, other, unanswered.Event);
    EXPECT_TRUE(cancel == EFI_SUCCESS || cancel == EFI_NOT_FOUND) << cancel;
    EXPECT_EQ(unanswered.Signals, 1);

    uint8_t added[6] = {0x02, 0, 0, 0, 0, 0x44};
    Bytes addedIp = {10, 0, 0, 44};
    EXPECT_EQ(arp->Add(arp, FALSE, addedIp.data(), added, 0, FALSE), EFI_SUCCESS);
    UINT32 length = 0, count = 0;
    EFI_ARP_FIND_DATA *entries = nullptr;
    EXPECT_EQ(arp->Find(arp, TRUE, addedIp.data(), &length, &count, &entries, FALSE), EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    if (entries != nullptr) Bs()->FreePool(entries);
    EXPECT_EQ(arp->Delete(arp, TRUE, addedIp.data()), EFI_SUCCESS);
    arp->Flush(arp);

    EXPECT_EQ(arp->Configure(arp, nullptr), EFI_SUCCESS);
    EXPECT_EQ(binding->DestroyChild(binding, handle), EFI_SUCCESS);
    Wire().ClearSent();
  });
}

}  // namespace
}  // namespace linktest
