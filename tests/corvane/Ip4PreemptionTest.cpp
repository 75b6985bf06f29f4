// Timers that interrupt: each scenario runs once per boot-service entry it
// makes, with that entry a preemption point where the clock jumps to the
// next deadline (the service's one-second tick, MNP's poll) and the notifies
// above the caller's TPL run before the service works. Under every point
// the child operations keep their invariants, every token completes once,
// and the pool and the events come back to what they were (but for the
// link's spare caches).
#include "Ip4InstanceTestSupport.h"
#include "PreemptionSweep.h"

namespace insttest {
namespace {

// A completion token with an event of its own, counting its signals;
// closed by the scenario that made it.
struct CountedToken {
  EFI_IP4_COMPLETION_TOKEN Token{};
  int Signals = 0;

  CountedToken() {
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, this, &Token.Event), EFI_SUCCESS);
    Token.Status = EFI_NOT_READY;
  }
  ~CountedToken() { gBS->CloseEvent(Token.Event); }
  CountedToken(const CountedToken &) = delete;
  CountedToken &operator=(const CountedToken &) = delete;

  static VOID EFIAPI Count(EFI_EVENT, VOID *Context) { static_cast<CountedToken *>(Context)->Signals++; }
};

// A transmit of Length pattern bytes in one fragment.
struct CountedTx {
  Bytes Payload;
  EFI_IP4_TRANSMIT_DATA Data{};
  CountedToken Done;

  CountedTx(const char *Dest, size_t Length) : Payload(Pattern(Length)) {
    Data.DestinationAddress = Addr(Dest);
    Data.TotalDataLength = (UINT32)Length;
    Data.FragmentCount = 1;
    Data.FragmentTable[0] = {(UINT32)Length, Payload.data()};
    Done.Token.Packet.TxData = &Data;
  }
};

class Ip4PreemptionTest : public Ip4InstanceFixture {
 protected:
  // Runs Scenario once unpreempted (the link settles its caches), then at
  // every point, twice: the clock jumping to the next deadline (MNP's 10 ms
  // poll, mostly) and jumping a second at least (the service's tick with
  // it). Each run must leave the pool as it found it, and the events but
  // for the caches that keep theirs: the interfaces' spare frames (counted)
  // and MNP's spare deliveries (at most 8), which an interruption elsewhere
  // leaves a different number of.
  template <typename Scenario>
  void Sweep(Scenario &&Run) {
    Run();
    Settle();
    auto OwnEvents = [&] { return Fw().Events().OpenEventCount() - SpareFrames(); };
    const size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
    const size_t Events = OwnEvents();
    for (UINT64 AtLeast : {UINT64(0), UINT64(IP4_TIMER_INTERVAL)}) {
      simtest::SweepResult Result = simtest::SweepPreemption(
          Fw(),
          [&] {
            Run();
            Settle();
            EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
            const size_t Now = OwnEvents();
            EXPECT_TRUE(Now + 8 >= Events && Now <= Events + 8) << Now << " vs " << Events;
          },
          AtLeast);
      EXPECT_TRUE(Result.Finished);
      EXPECT_GT(Result.Points, 10u);
      RecordProperty(AtLeast == 0 ? "PreemptionPoints" : "PreemptionPointsWithTheTick", (int)Result.Points);
    }
  }
  InDatagram FromPeer(const char *Dst, size_t Length) {
    InDatagram D;
    D.Src = Ip("10.0.0.2");
    D.Dst = Ip(Dst);
    D.Payload = Pattern(Length, (UINT8)Length);
    return D;
  }
};

// Configure, Groups, Routes, Transmit, Receive, Cancel and Poll of a child
// with its own address, with a datagram from the peer waiting on the wire.
TEST_F(Ip4PreemptionTest, ChildOperationsWithTrafficAndTheTickPending) {
  Sweep([&] {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Service->Binding.CreateChild(&Service->Binding, &Handle), EFI_SUCCESS);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Ip4)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1");
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));

    EFI_IPv4_ADDRESS Group = Addr("224.1.2.3");
    EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);
    EFI_IPv4_ADDRESS Subnet = Addr("192.168.5.0"), Mask = Addr("255.255.255.0"), Gateway = Addr("10.0.0.2");
    EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);

    // Traffic the link has not delivered yet.
    InDatagram In = FromPeer("10.0.0.1", 48);
    Wire().Inject(EthernetFrame(kOurMac, kPeerMac, 0x0800, In.Encode()));
    CountedToken Rx;
    EXPECT_EQ(Ip4->Receive(Ip4, &Rx.Token), EFI_SUCCESS);
    CountedTx Direct("10.0.0.2", 100), Routed("192.168.5.7", 1400);
    EXPECT_EQ(Ip4->Transmit(Ip4, &Direct.Done.Token), EFI_SUCCESS);
    EXPECT_EQ(Ip4->Transmit(Ip4, &Routed.Done.Token), EFI_SUCCESS);
    EFI_STATUS Polled = Ip4->Poll(Ip4);
    EXPECT_TRUE(Polled == EFI_SUCCESS || Polled == EFI_NOT_READY) << Polled;
    Settle();

    CountedToken Cancelled;
    EXPECT_EQ(Ip4->Receive(Ip4, &Cancelled.Token), EFI_SUCCESS);
    EXPECT_EQ(Ip4->Cancel(Ip4, &Cancelled.Token), EFI_SUCCESS);
    EXPECT_EQ(Cancelled.Signals, 1);
    EXPECT_EQ(Cancelled.Token.Status, EFI_ABORTED);
    Settle();

    EXPECT_EQ(Direct.Done.Signals, 1);
    EXPECT_EQ(Direct.Done.Token.Status, EFI_SUCCESS);
    EXPECT_EQ(Routed.Done.Signals, 1);
    EXPECT_EQ(Routed.Done.Token.Status, EFI_SUCCESS);
    std::vector<SentDatagram> Sent = TakeIp();
    size_t ToPeer = 0;
    for (const SentDatagram &D : Sent)
      if (D.Dst == Ip("10.0.0.2") || D.Dst == Ip("192.168.5.7")) ToPeer++;
    EXPECT_EQ(ToPeer, 2u);
    ASSERT_EQ(Rx.Signals, 1);
    ASSERT_EQ(Rx.Token.Status, EFI_SUCCESS);
    ASSERT_NE(Rx.Token.Packet.RxData, nullptr);
    EXPECT_EQ(Rx.Token.Packet.RxData->DataLength, 48u);
    gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleSignal);

    EXPECT_EQ(Ip4->Routes(Ip4, TRUE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
    EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &Group), EFI_SUCCESS);
    EXPECT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Handle), EFI_SUCCESS);
    Settle();
    Wire().ClearSent();
    EXPECT_EQ(Service->ChildCount, 0u);
  });
}

// Children sharing the default address, destroyed with work still pending:
// every token completes once (aborted or done), nothing stays behind.
TEST_F(Ip4PreemptionTest, CreateAndDestroyChildrenWithTokensPending) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  Sweep([&] {
    EFI_HANDLE A = nullptr, B = nullptr;
    ASSERT_EQ(Service->Binding.CreateChild(&Service->Binding, &A), EFI_SUCCESS);
    ASSERT_EQ(Service->Binding.CreateChild(&Service->Binding, &B), EFI_SUCCESS);
    EFI_IP4_PROTOCOL *IpA = nullptr, *IpB = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(A, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&IpA)), EFI_SUCCESS);
    ASSERT_EQ(Bs()->HandleProtocol(B, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&IpB)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Config = DefaultConfig();
    ASSERT_EQ(IpA->Configure(IpA, &Config), EFI_SUCCESS);
    ASSERT_EQ(IpB->Configure(IpB, &Config), EFI_SUCCESS);

    Wire().SetCompletion(sim::MemoryWire::Completion::Held);
    CountedToken RxA, RxB;
    CountedTx Waiting("10.0.0.3", 64);  // nobody answers ARP for it
    CountedTx Held("255.255.255.255", 64);
    EXPECT_EQ(IpA->Receive(IpA, &RxA.Token), EFI_SUCCESS);
    EXPECT_EQ(IpB->Receive(IpB, &RxB.Token), EFI_SUCCESS);
    EXPECT_EQ(IpA->Transmit(IpA, &Waiting.Done.Token), EFI_SUCCESS);
    EXPECT_EQ(IpB->Transmit(IpB, &Held.Done.Token), EFI_SUCCESS);

    EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, A), EFI_SUCCESS);
    EXPECT_EQ(RxA.Signals, 1);
    EXPECT_EQ(RxA.Token.Status, EFI_ABORTED);
    // Aborted, unless a long enough interruption let ARP give up first.
    EXPECT_EQ(Waiting.Done.Signals, 1);
    EXPECT_TRUE(Waiting.Done.Token.Status == EFI_ABORTED || Waiting.Done.Token.Status == EFI_NO_MAPPING)
        << Waiting.Done.Token.Status;
    Wire().SetCompletion(sim::MemoryWire::Completion::Immediate);
    Wire().ReleaseAll(EFI_SUCCESS);
    EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, B), EFI_SUCCESS);
    EXPECT_EQ(RxB.Signals, 1);
    EXPECT_EQ(RxB.Token.Status, EFI_ABORTED);
    EXPECT_EQ(Held.Done.Signals, 1);
    EXPECT_TRUE(Held.Done.Token.Status == EFI_SUCCESS || Held.Done.Token.Status == EFI_ABORTED)
        << Held.Done.Token.Status;
    Settle();
    Wire().ClearSent();
    EXPECT_EQ(Service->ChildCount, 0u);
  });
}

// The service stopped with a configured child and its pending receive, then
// started again.
TEST_F(Ip4PreemptionTest, StopWithAChildAndStartAgain) {
  Sweep([&] {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Service->Binding.CreateChild(&Service->Binding, &Handle), EFI_SUCCESS);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Ip4)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1");
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    CountedToken Rx;
    EXPECT_EQ(Ip4->Receive(Ip4, &Rx.Token), EFI_SUCCESS);
    Wire().Inject(EthernetFrame(kOurMac, kPeerMac, 0x0800, FromPeer("10.0.0.1", 20).Encode()));

    ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
    EXPECT_EQ(ServiceOf(Nic), nullptr);
    EXPECT_FALSE(Fw().Protocols().IsHandle(Handle));
    ASSERT_EQ(Rx.Signals, 1);
    if (Rx.Token.Status == EFI_SUCCESS) {
      // The datagram came in first: its recycle still works after the stop.
      ASSERT_NE(Rx.Token.Packet.RxData, nullptr);
      gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleSignal);
    } else {
      EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
    }
    Wire().ClearSent();
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
  });
}

}  // namespace
}  // namespace insttest
