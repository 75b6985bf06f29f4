// The datapath's steady state: once warm, a child's datagrams, sent or
// received, cost no pool allocation or free and no event; what is kept for
// that is bounded, shrinks back after a burst, and goes with the service.
#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Input.h"

namespace insttest {
namespace {

// CreateEvent and CloseEvent calls through the boot-services table.
struct EventCalls {
  static inline UINT64 Created = 0, Closed = 0;
  static inline EFI_BOOT_SERVICES Saved{};
  static EFI_STATUS EFIAPI Create(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event) {
    Created++;
    return Saved.CreateEvent(Type, Tpl, Notify, Context, Event);
  }
  static EFI_STATUS EFIAPI Close(EFI_EVENT Event) {
    Closed++;
    return Saved.CloseEvent(Event);
  }
};

class SteadyStateTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = OwnChild("10.0.0.1", "255.255.255.0");
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
    EventCalls::Saved = *Bs();
    Bs()->CreateEvent = EventCalls::Create;
    Bs()->CloseEvent = EventCalls::Close;
  }
  void BeforeTeardown() override {
    Bs()->CreateEvent = EventCalls::Saved.CreateEvent;
    Bs()->CloseEvent = EventCalls::Saved.CloseEvent;
    Ip4InstanceFixture::BeforeTeardown();
  }

  struct Calls {
    unsigned Allocations;
    size_t Blocks;
    UINT64 Created, Closed;
    bool operator==(const Calls &) const = default;
  };
  Calls Now() {
    return {Fw().Memory().AllocationCount(), Fw().Memory().PoolBlocksOutstanding(), EventCalls::Created,
            EventCalls::Closed};
  }

  // One datagram of Length bytes from the peer, as Linux cuts it.
  void InjectDatagram(UINT16 Id, size_t Length) {
    for (size_t Offset = 0; Offset < Length; Offset += 1480) {
      InDatagram D;
      D.Src = Ip("10.0.0.2");
      D.Dst = Ip("10.0.0.1");
      D.Id = Id;
      D.Payload = Pattern(std::min<size_t>(1480, Length - Offset));
      D.Fragment = (UINT16)(Offset / 8 | (Offset + 1480 < Length ? 0x2000 : 0));
      Inject(D);
    }
  }

  Child C;
};

struct SteadyCase {
  const char *Name;
  bool Send;
  size_t Length;
};

class SteadyStateCases : public SteadyStateTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(SteadyStateCases, NoPoolCallAndNoEventPerDatagramOnceWarm) {
  const SteadyCase &Case = GetParam();
  TxRequest *Tx = NewTx("10.0.0.2", Case.Length, {8});  // a UDP driver's header and payload
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  UINT16 Id = 1;
  auto Round = [&] {
    if (Case.Send) {
      ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
      Settle();
      ASSERT_EQ(Tx->Token.Status, EFI_SUCCESS);
      Wire().ClearSent();
    } else {
      ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
      InjectDatagram(Id++, Case.Length);
      ASSERT_EQ(Rx.Status, EFI_SUCCESS);
      ASSERT_EQ(Rx.Packet.RxData->DataLength, Case.Length);
      ASSERT_EQ(Bs()->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
      Rx.Status = EFI_NOT_READY;
    }
  };
  for (int Warm = 0; Warm < 4; Warm++) ASSERT_NO_FATAL_FAILURE(Round());
  Calls Before = Now();
  for (int Steady = 0; Steady < 16; Steady++) ASSERT_NO_FATAL_FAILURE(Round());
  EXPECT_EQ(Now(), Before);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, SteadyStateCases,
                         ::testing::Values(SteadyCase{"Send1472", true, 8 + 1472},
                                           SteadyCase{"Send65000", true, 65000},
                                           SteadyCase{"Receive1480", false, 1480},
                                           // in 44 fragments: the reassembly entry too
                                           SteadyCase{"Receive65000", false, 65000}),
                         [](const ::testing::TestParamInfo<SteadyCase> &Info) { return std::string(Info.param.Name); });

// On a link that completes frames at once, a datagram in 44 pieces reuses
// the token (and event) of each piece for the next.
TEST_F(SteadyStateTest, PiecesCompletedAtOnceReuseOneToken) {
  TxRequest *Tx = NewTx("10.0.0.2", 65000);
  size_t Events = Fw().Events().OpenEventCount();
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Wire().TakeSent().size(), 44u);
  EXPECT_LE(C.Instance->Interface->SpareFrameCount, 2u);
  EXPECT_LE(Fw().Events().OpenEventCount(), Events + 2);
}

// ARP requests made through the interface's ARP child.
struct ArpCalls {
  static inline UINT64 Requests = 0;
  static inline decltype(EFI_ARP_PROTOCOL::Request) Saved = nullptr;
  static EFI_STATUS EFIAPI Request(EFI_ARP_PROTOCOL *This, VOID *Target, EFI_EVENT Resolved, VOID *Mac) {
    Requests++;
    return Saved(This, Target, Resolved, Mac);
  }
};

// The pieces of a datagram leave in one call: the next hop's link address is
// asked of ARP once, and every piece carries it.
TEST_F(SteadyStateTest, ADatagramInPiecesAsksArpOnce) {
  EFI_ARP_PROTOCOL *Arp = C.Instance->Interface->Arp;
  ASSERT_NE(Arp, nullptr);
  ArpCalls::Requests = 0;
  ArpCalls::Saved = Arp->Request;
  Arp->Request = ArpCalls::Request;
  TxRequest *Tx = NewTx("10.0.0.2", 65000);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Settle();
  Arp->Request = ArpCalls::Saved;
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(ArpCalls::Requests, 1u);
  auto Frames = Wire().TakeSent();
  ASSERT_EQ(Frames.size(), 44u);
  for (const auto &Frame : Frames)
    EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), Frame.Bytes.begin())) << "a piece to another address";
}

// A burst that MNP holds keeps the frame tokens (with their events) of its
// busiest moment; two quiet ticks bring them back to the few kept.
TEST_F(SteadyStateTest, SpareFrameTokensShrinkBackAfterABurst) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TxRequest *Tx = NewTx("10.0.0.2", 65000);
  auto Burst = [&] {
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
    Settle();
    Wire().ReleaseAll(EFI_SUCCESS);
    Settle();
    ASSERT_EQ(Tx->Token.Status, EFI_SUCCESS);
  };
  ASSERT_NO_FATAL_FAILURE(Burst());
  IP4_LINK_INTERFACE *Interface = C.Instance->Interface;
  EXPECT_EQ(Interface->SpareFrameCount, 44u);
  size_t Events = Fw().Events().OpenEventCount();
  Tick(2);
  EXPECT_EQ(Interface->SpareFrameCount, IP4_FRAME_SPARE_KEEP);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events - (44 - IP4_FRAME_SPARE_KEEP));

  // A burst every second keeps them: nothing is freed while in use.
  for (int Second = 0; Second < 3; Second++) {
    ASSERT_NO_FATAL_FAILURE(Burst());
    Tick();
    EXPECT_EQ(Interface->SpareFrameCount, 44u);
  }
}

TEST_F(SteadyStateTest, RecycledWrapsAreKeptBoundedAndTrimmedAfterQuietTicks) {
  std::vector<EFI_IP4_COMPLETION_TOKEN *> Held;
  for (int Index = 0; Index < 10; Index++) {
    EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
    ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
    InjectDatagram((UINT16)(Index + 1), 100);
    ASSERT_EQ(Rx.Status, EFI_SUCCESS);
    Held.push_back(&Rx);
  }
  EXPECT_EQ(C.Instance->SpareRxCount, 0u);
  for (EFI_IP4_COMPLETION_TOKEN *Rx : Held) Bs()->SignalEvent(Rx->Packet.RxData->RecycleSignal);
  EXPECT_EQ(C.Instance->SpareRxCount, 10u);
  EXPECT_TRUE(IsListEmpty(&C.Instance->Delivered));
  Tick(2);
  EXPECT_EQ(C.Instance->SpareRxCount, IP4_RX_SPARE_KEEP);
}

// The arena goes with the last service; one block still held by a child
// keeps it until the child gives the datagram back.
TEST_F(SteadyStateTest, TheBlockCacheGoesWithTheLastServiceEvenWhenAChildHoldsADatagram) {
  EXPECT_TRUE(NbufCacheActive());
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  InjectDatagram(7, 100);
  ASSERT_EQ(Rx.Status, EFI_SUCCESS);
  EFI_EVENT Recycle = Rx.Packet.RxData->RecycleSignal;
  ASSERT_EQ(Service->Binding.DestroyChild(&Service->Binding, C.Handle), EFI_SUCCESS);
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_TRUE(NbufCacheActive());
  EXPECT_EQ(Bs()->SignalEvent(Recycle), EFI_SUCCESS);
  EXPECT_FALSE(NbufCacheActive());
}

}  // namespace
}  // namespace insttest
