// Every operation of the IPv4 driver under allocation failure, as one table:
// each row sets up a scenario and takes one step, which is walked with the
// Nth allocation failing for every N until it succeeds. At every N the step
// either succeeds or fails the documented way (a failing status, or on the
// receive side a datagram dropped whole), nothing is left half-made, the
// same step then works with no failure injected, and once the scenario is
// taken down again the pool, the events and the handles are back to what a
// run without failures leaves.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "Ip4MessageTestSupport.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Reassembly.h"

namespace insttest {
namespace {

constexpr const char *kOurs = "10.0.0.1";
constexpr const char *kPeer = "10.0.0.2";
constexpr const char *kRouter = "10.0.0.254";
constexpr const char *kGroup = "224.1.2.3";

class AllocationSweep;

// What one step did: Done is the effect the step is for (a status of
// EFI_SUCCESS, a delivery, a reply on the wire).
struct Outcome {
  bool Done = false;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct SweepCase {
  const char *Name;
  // Builds what the step needs, with no failure injected.
  std::function<void(AllocationSweep &)> Setup;
  // The step, run with the Nth allocation failing.
  std::function<Outcome(AllocationSweep &)> Step;
  // After a failed step: what must (not) be there. Optional.
  std::function<void(AllocationSweep &, const Outcome &)> AfterFailure;
  // A failing status this step may answer besides running out of memory.
  EFI_STATUS AlsoAllowed = EFI_OUT_OF_RESOURCES;
};

class AllocationSweep : public Ip4InstanceFixture, public ::testing::WithParamInterface<SweepCase> {
 public:
  // What the table's rows use of the fixture.
  using Ip4InstanceFixture::Bs;
  using Ip4InstanceFixture::Children;
  using Ip4InstanceFixture::Fw;
  using Ip4InstanceFixture::Image;
  using Ip4InstanceFixture::Inject;
  using Ip4InstanceFixture::InterfaceCount;
  using Ip4InstanceFixture::LearnPeer;
  using Ip4InstanceFixture::LoadDriver;
  using Ip4InstanceFixture::NewChild;
  using Ip4InstanceFixture::NewTx;
  using Ip4InstanceFixture::Nic;
  using Ip4InstanceFixture::OwnConfig;
  using Ip4InstanceFixture::Service;
  using Ip4InstanceFixture::ServiceOf;
  using Ip4InstanceFixture::Settle;
  using Ip4InstanceFixture::SignalCount;
  using Ip4InstanceFixture::TakeIp;
  using Ip4InstanceFixture::Wire;

  // The scenario's pieces, made by Setup and taken down by TakeDown.
  Child C{};
  Child Other{};
  TxRequest *Tx = nullptr;
  EFI_IP4_COMPLETION_TOKEN *Rx = nullptr;
  UINT16 NextId = 100;

  // Ends the injected failure once the operation itself has run, so that
  // the checks after it allocate freely; whether the failing allocation was
  // reached is kept.
  void Disarm() {
    if (!Armed) return;
    Reached = Fw().Memory().AllocationCount() - AttemptsAtArm >= FailAt;
    Fw().Memory().ClearFaultInjection();
    Armed = false;
  }
  void Arm(unsigned N) {
    FailAt = N;
    AttemptsAtArm = Fw().Memory().AllocationCount();
    Reached = false;
    Armed = true;
    Fw().Memory().FailNthAllocation(N);
  }
  bool Armed = false, Reached = false;
  unsigned FailAt = 0, AttemptsAtArm = 0;

  void Reset() {
    C = {};
    Other = {};
    Tx = nullptr;
    Rx = nullptr;
  }

  // A child with its own address on 10.0.0.0/24 that has learnt the peer.
  void OwnAddressChild(bool IcmpErrors = false) {
    C = NewChild();
    EFI_IP4_CONFIG_DATA Config = OwnConfig(kOurs);
    Config.AcceptIcmpErrors = IcmpErrors ? TRUE : FALSE;
    ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
    LearnPeer(Ip(kPeer), Ip(kOurs));
  }

  void PostReceive() {
    Rx = &NewRxToken();
    ASSERT_EQ(C.Ip4->Receive(C.Ip4, Rx), EFI_SUCCESS);
  }

  // A received datagram was handed over: give it back and post again.
  bool Delivered() {
    if (Rx == nullptr || SignalCount(*Rx) == 0) return false;
    bool Ok = Rx->Status == EFI_SUCCESS || Rx->Status == EFI_ICMP_ERROR;
    Recycle(*Rx);
    Settle();
    PostReceive();
    return Ok;
  }

  // Gives a delivered datagram back, once.
  void Recycle(EFI_IP4_COMPLETION_TOKEN &Token) {
    if (SignalCount(Token) == 0 || Token.Packet.RxData == nullptr) return;
    gBS->SignalEvent(Token.Packet.RxData->RecycleSignal);
    Token.Packet.RxData = nullptr;
  }

  InDatagram Udp(size_t Length) {
    InDatagram D;
    D.Src = Ip(kPeer);
    D.Dst = Ip(kOurs);
    D.Protocol = 17;
    D.Id = NextId++;
    D.Payload = Pattern(Length);
    return D;
  }

  // Sends Tx and lets every frame complete; Done when the token completed
  // with EFI_SUCCESS. A failed Transmit must leave the token unknown and
  // never signal it.
  Outcome Send(EFI_IP4_PROTOCOL *Ip4) {
    Outcome Out;
    Out.Status = Ip4->Transmit(Ip4, &Tx->Token);
    Settle();
    Disarm();
    if (EFI_ERROR(Out.Status)) {
      EXPECT_EQ(SignalCount(Tx->Token), 0);
      EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
      return Out;
    }
    EXPECT_EQ(SignalCount(Tx->Token), 1);
    Out.Done = Tx->Token.Status == EFI_SUCCESS;
    Out.Status = Tx->Token.Status;
    TakeIp();
    return Out;
  }
  void Rearm(TxRequest *Request) {
    SignalOf(Request->Token.Event)->Count = 0;
    Request->Token.Status = EFI_NOT_READY;
  }

  bool IsMember(const Child &Of, const char *Group) {
    EFI_IP4_MODE_DATA Mode{};
    EXPECT_EQ(Of.Ip4->GetModeData(Of.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    EFI_IPv4_ADDRESS Want = Addr(Group);
    for (UINT32 I = 0; I < Mode.GroupCount; I++)
      if (std::memcmp(&Mode.GroupTable[I], &Want, sizeof(Want)) == 0) return true;
    return false;
  }
  size_t RouteCount(const Child &Of) { return Of.Instance->RouteTable ? Of.Instance->RouteTable->RouteCount : 0; }

  // Undoes Setup: children destroyed (which cancels what they still have),
  // the service and the driver back if the step took them away.
  void TakeDown() {
    Wire().ReleaseAll(EFI_SUCCESS);
    Settle();
    // A datagram queued by a failed delivery may have reached a token
    // posted later: the child's user gives every delivered one back.
    for (auto &Token : RxTokens) Recycle(*Token);
    Settle();
    // Fragments of a datagram whose other pieces were dropped wait in the
    // reassembly table until they expire.
    for (INTN Tick = 0; Service != nullptr && Service->Reassembly.EntryCount != 0 && Tick <= IP4_FRAGMENT_LIFE; Tick++)
      this->Tick();
    if (!Fw().Protocols().IsHandle(Image)) {
      Children.clear();
      ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    }
    if (ServiceOf(Nic) == nullptr) {
      Children.clear();
      ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
      Service = ServiceOf(Nic);
      ASSERT_NE(Service, nullptr);
    }
    for (EFI_HANDLE Handle : Children)
      if (Fw().Protocols().IsHandle(Handle))
        EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Handle), EFI_SUCCESS);
    Children.clear();
    for (auto &S : Signals) Bs()->CloseEvent(S->Event);
    Signals.clear();
    Requests.clear();
    RxTokens.clear();
    Settle();
    Wire().ClearSent();
    Reset();
  }

  struct Balance {
    size_t Blocks, Events, Handles;
    bool operator==(const Balance &) const = default;
    friend std::ostream &operator<<(std::ostream &Out, const Balance &B) {
      return Out << B.Blocks << " pool blocks, " << B.Events << " events, " << B.Handles << " handles";
    }
  };
  // The link layer keeps spare delivery records, each with an event, for
  // reuse; how many depends on how many frames were held at once, so they
  // are left out of the count.
  Balance Now() {
    return {Fw().Memory().PoolBlocksOutstanding(),
            Fw().Events().OpenEventCount() - Nic->MnpStatistics().SpareDeliveries, Fw().Protocols().HandleCount()};
  }
};

TEST_P(AllocationSweep, EveryFailingAllocationIsHandled) {
  const SweepCase &Case = GetParam();
  // A run without failures first: what it leaves behind (caches a first run
  // fills, the peer in the ARP cache) is the state every later run must
  // return to.
  Case.Setup(*this);
  ASSERT_FALSE(HasFatalFailure());
  Outcome First = Case.Step(*this);
  ASSERT_TRUE(First.Done) << Case.Name << ": the step fails with no failure injected: " << First.Status;
  TakeDown();
  const Balance Before = Now();

  unsigned N = 1;
  for (;; N++) {
    ASSERT_LT(N, 400u) << Case.Name << ": never succeeds";
    Case.Setup(*this);
    ASSERT_FALSE(HasFatalFailure()) << N;
    Arm(N);
    Outcome Out = Case.Step(*this);
    Disarm();
    const bool Reached = this->Reached;
    if (std::getenv("SWEEP_TRACE"))
      std::fprintf(stderr, "%s N=%u done=%d reached=%d status=%s\n", Case.Name, N, Out.Done, Reached,
                   std::to_string(Out.Status).c_str());
    if (Out.Done && !Reached) {
      // Fewer allocations than N: the walk is complete.
      TakeDown();
      EXPECT_EQ(Now(), Before) << Case.Name << " at N=" << N;
      break;
    }
    if (Out.Done) {
      // Done although an allocation failed: a degradation the step survives
      // (a receive buffer posted again later, say); the next try must work.
      Outcome Again = Case.Step(*this);
      EXPECT_TRUE(Again.Done) << Case.Name << " at N=" << N << ": degraded, then the next try fails: " << Again.Status;
      TakeDown();
      EXPECT_EQ(Now(), Before) << Case.Name << " at N=" << N;
      if (HasFailure()) break;
      continue;
    }
    EXPECT_TRUE(Out.Status == EFI_OUT_OF_RESOURCES || Out.Status == EFI_SUCCESS || Out.Status == Case.AlsoAllowed)
        << Case.Name << " at N=" << N << ": " << Out.Status;
    if (Case.AfterFailure) Case.AfterFailure(*this, Out);
    // The same step works once memory is back.
    Outcome Again = Case.Step(*this);
    EXPECT_TRUE(Again.Done) << Case.Name << " at N=" << N << ": the next try fails: " << Again.Status;
    TakeDown();
    EXPECT_EQ(Now(), Before) << Case.Name << " at N=" << N << "\n" << Fw().Events().OpenEventReport();
    if (HasFailure()) break;
  }
  EXPECT_FALSE(HasFailure()) << Case.Name << " failed at N=" << N;
}

const SweepCase kCases[] = {
    {"ReceiveDelivery",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       S.Inject(S.Udp(200));
       S.Disarm();
       return Outcome{S.Delivered()};
     },
     [](AllocationSweep &S, const Outcome &) { EXPECT_EQ(S.SignalCount(*S.Rx), 0); }},
    {"ReceiveTwoChildren",  // the clone for the second receiver
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.Other = S.NewChild();
       EFI_IP4_CONFIG_DATA Config = S.OwnConfig(kOurs);
       Config.AcceptPromiscuous = TRUE;
       ASSERT_EQ(S.Other.Ip4->Configure(S.Other.Ip4, &Config), EFI_SUCCESS);
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       S.Inject(S.Udp(200));
       S.Disarm();
       return Outcome{S.Delivered()};
     },
     nullptr},
    {"Reassembly",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       for (const InDatagram &F : Fragments(S.Udp(3000), 1000)) S.Inject(F);
       S.Disarm();
       return Outcome{S.Delivered()};
     },
     nullptr},
    {"EchoReply", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       InDatagram D = S.Udp(0);
       D.Protocol = IP4_PROTO_ICMP;
       D.Payload = Echo(0x42, 1, Pattern(100)).Encode();
       S.Inject(D);
       S.Disarm();
       auto Sent = S.TakeIp();
       return Outcome{Sent.size() == 1 && Sent[0].Protocol == IP4_PROTO_ICMP && Sent[0].Payload[0] == 0};
     },
     nullptr},
    {"IcmpErrorToTheSender",
     [](AllocationSweep &S) {
       S.OwnAddressChild(true);
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       InDatagram D = S.Udp(0);
       D.Protocol = IP4_PROTO_ICMP;
       D.Payload = IcmpMessage{.Type = 3, .Code = 3, .Data = Quoted(Ip(kOurs), Ip(kPeer), 17)}.Encode();
       S.Inject(D);
       S.Disarm();
       bool Error = S.SignalCount(*S.Rx) == 1 && S.Rx->Status == EFI_ICMP_ERROR;
       return Outcome{S.Delivered() && Error};
     },
     nullptr},
    {"JoinGroup", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       EFI_IPv4_ADDRESS Group = Addr(kGroup);
       Outcome Out{false, S.C.Ip4->Groups(S.C.Ip4, TRUE, &Group)};
       S.Settle();
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && S.IsMember(S.C, kGroup);
       return Out;
     },
     // IGMP's join failing (its membership record, the report) is answered
     // as the device's error.
     [](AllocationSweep &S, const Outcome &) { EXPECT_FALSE(S.IsMember(S.C, kGroup)); }, EFI_DEVICE_ERROR},
    {"LeaveGroup",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       EFI_IPv4_ADDRESS Group = Addr(kGroup);
       ASSERT_EQ(S.C.Ip4->Groups(S.C.Ip4, TRUE, &Group), EFI_SUCCESS);
       S.Settle();
     },
     [](AllocationSweep &S) {
       EFI_IPv4_ADDRESS Group = Addr(kGroup);
       Outcome Out{false, S.C.Ip4->Groups(S.C.Ip4, FALSE, &Group)};
       S.Settle();
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && !S.IsMember(S.C, kGroup);
       if (Out.Status == EFI_NOT_FOUND) Out.Done = !S.IsMember(S.C, kGroup);
       return Out;
     },
     [](AllocationSweep &S, const Outcome &) { EXPECT_TRUE(S.IsMember(S.C, kGroup)); }},
    {"AddRoute", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       EFI_IPv4_ADDRESS Subnet = Addr("192.168.7.0"), Mask = Addr("255.255.255.0"), Gateway = Addr(kRouter);
       size_t Before = S.RouteCount(S.C);
       Outcome Out{false, S.C.Ip4->Routes(S.C.Ip4, FALSE, &Subnet, &Mask, &Gateway)};
       S.Disarm();
       if (Out.Status == EFI_ACCESS_DENIED) {  // the retry after a half-made add would say so
         ADD_FAILURE() << "a failed add left the route in";
         return Out;
       }
       Out.Done = Out.Status == EFI_SUCCESS && S.RouteCount(S.C) == Before + 1;
       if (Out.Done) EXPECT_EQ(S.C.Ip4->Routes(S.C.Ip4, TRUE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
       return Out;
     },
     nullptr},
    {"ModeDataRouteTable",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       EFI_IPv4_ADDRESS Subnet = Addr("192.168.7.0"), Mask = Addr("255.255.255.0"), Gateway = Addr(kRouter);
       ASSERT_EQ(S.C.Ip4->Routes(S.C.Ip4, FALSE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
     },
     [](AllocationSweep &S) {
       EFI_IP4_MODE_DATA Mode{};
       Outcome Out{false, S.C.Ip4->GetModeData(S.C.Ip4, &Mode, nullptr, nullptr)};
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && Mode.RouteCount >= 1 && Mode.RouteTable != nullptr;
       return Out;
     },
     nullptr},
    {"Reconfigure", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       // A configured child is configured anew after Configure(NULL).
       EFI_IP4_CONFIG_DATA Config = S.OwnConfig("10.0.1.1");
       Outcome Out{false, S.C.Ip4->Configure(S.C.Ip4, nullptr)};
       if (!EFI_ERROR(Out.Status)) Out.Status = S.C.Ip4->Configure(S.C.Ip4, &Config);
       S.Disarm();
       if (EFI_ERROR(Out.Status)) {
         EFI_IP4_MODE_DATA Mode{};
         EXPECT_EQ(S.C.Ip4->GetModeData(S.C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
         EXPECT_FALSE(Mode.IsStarted);  // left unconfigured, not half-made
         Config = S.OwnConfig(kOurs);
         EXPECT_EQ(S.C.Ip4->Configure(S.C.Ip4, &Config), EFI_SUCCESS);
         return Out;
       }
       EFI_IP4_MODE_DATA Mode{};
       EXPECT_EQ(S.C.Ip4->GetModeData(S.C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
       Out.Done = Mode.IsConfigured && HostOf(Mode.ConfigData.StationAddress) == Ip("10.0.1.1");
       // Back to the first address for the retry.
       Config = S.OwnConfig(kOurs);
       EXPECT_EQ(S.C.Ip4->Configure(S.C.Ip4, nullptr), EFI_SUCCESS);
       EXPECT_EQ(S.C.Ip4->Configure(S.C.Ip4, &Config), EFI_SUCCESS);
       return Out;
     },
     nullptr},
    {"Unconfigure", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       Outcome Out{false, S.C.Ip4->Configure(S.C.Ip4, nullptr)};
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && S.InterfaceCount() == 1;
       EFI_IP4_CONFIG_DATA Config = S.OwnConfig(kOurs);
       if (Out.Done) EXPECT_EQ(S.C.Ip4->Configure(S.C.Ip4, &Config), EFI_SUCCESS);
       return Out;
     },
     nullptr},
    {"TransmitOneFrame",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.Tx = S.NewTx(kPeer, 200);
     },
     [](AllocationSweep &S) {
       S.Rearm(S.Tx);
       return S.Send(S.C.Ip4);
     },
     nullptr, EFI_NOT_FOUND},
    {"TransmitWithOptions",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.Tx = S.NewTx(kPeer, 200);
       S.Tx->Options = {0x01, 0x01, 0x01, 0x00};  // no-operations and the end of the list
       S.Tx->Build(kPeer);
     },
     [](AllocationSweep &S) {
       S.Rearm(S.Tx);
       return S.Send(S.C.Ip4);
     },
     nullptr, EFI_NOT_FOUND},
    {"TransmitThroughAGateway",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       EFI_IPv4_ADDRESS Any = Addr("0.0.0.0"), Gateway = Addr(kRouter);
       ASSERT_EQ(S.C.Ip4->Routes(S.C.Ip4, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS);
       S.LearnPeer(Ip(kRouter), Ip(kOurs), kRouterMac);
       S.Tx = S.NewTx("192.168.9.9", 200);
     },
     [](AllocationSweep &S) {
       S.Rearm(S.Tx);
       return S.Send(S.C.Ip4);
     },
     nullptr, EFI_NOT_FOUND},
    {"TransmitFragmented",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.Tx = S.NewTx(kPeer, 4000, {1000, 1500});
     },
     [](AllocationSweep &S) {
       S.Rearm(S.Tx);
       return S.Send(S.C.Ip4);
     },
     nullptr, EFI_NOT_FOUND},
    {"Poll", [](AllocationSweep &S) { S.OwnAddressChild(); },
     [](AllocationSweep &S) {
       EFI_STATUS Status = S.C.Ip4->Poll(S.C.Ip4);
       S.Disarm();
       return Outcome{Status == EFI_SUCCESS || Status == EFI_NOT_READY, Status};
     },
     nullptr},
    {"CancelReceive",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       Outcome Out{false, S.C.Ip4->Cancel(S.C.Ip4, S.Rx)};
       S.Settle();
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && S.SignalCount(*S.Rx) == 1 && S.Rx->Status == EFI_ABORTED;
       if (Out.Done) S.PostReceive();
       return Out;
     },
     nullptr},
    {"CancelAll",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
       S.Wire().SetCompletion(sim::MemoryWire::Completion::Held);
       S.Tx = S.NewTx(kPeer, 3000);
       ASSERT_EQ(S.C.Ip4->Transmit(S.C.Ip4, &S.Tx->Token), EFI_SUCCESS);
     },
     [](AllocationSweep &S) {
       Outcome Out{false, S.C.Ip4->Cancel(S.C.Ip4, nullptr)};
       S.Settle();
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && S.SignalCount(*S.Rx) == 1 && S.SignalCount(S.Tx->Token) == 1;
       if (Out.Done) {
         S.Rearm(S.Tx);
         S.Wire().ReleaseAll(EFI_SUCCESS);
         S.Settle();
         S.PostReceive();
         EXPECT_EQ(S.C.Ip4->Transmit(S.C.Ip4, &S.Tx->Token), EFI_SUCCESS);
       }
       return Out;
     },
     nullptr},
    {"StopTheService",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       // The driver manages the MNP child it made on the controller.
       Outcome Out{false, S.Bs()->DisconnectController(S.Service->MnpChild, S.Image, nullptr)};
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && S.ServiceOf(S.Nic) == nullptr;
       if (!Out.Done) return Out;
       // The child is gone with its token cancelled; the service comes back
       // for the next try.
       EXPECT_EQ(S.SignalCount(*S.Rx), 1);
       S.Children.clear();
       EXPECT_EQ(S.Bs()->ConnectController(S.Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
       S.Service = S.ServiceOf(S.Nic);
       if (S.Service == nullptr) {
         ADD_FAILURE() << "the service does not come back";
         return Outcome{false, EFI_DEVICE_ERROR};
       }
       S.OwnAddressChild();
       S.PostReceive();
       return Out;
     },
     // The firmware's own bookkeeping (the open records it reads for the
     // driver) may run out: the stop fails as the device's error and the
     // service stays.
     [](AllocationSweep &S, const Outcome &) { EXPECT_NE(S.ServiceOf(S.Nic), nullptr); }, EFI_DEVICE_ERROR},
    {"UnloadTheDriver",
     [](AllocationSweep &S) {
       S.OwnAddressChild();
       S.PostReceive();
     },
     [](AllocationSweep &S) {
       Outcome Out{false, S.Bs()->UnloadImage(S.Image)};
       S.Disarm();
       Out.Done = Out.Status == EFI_SUCCESS && !S.Fw().Protocols().IsHandle(S.Image);
       if (!Out.Done) {
         EXPECT_NE(S.ServiceOf(S.Nic), nullptr);  // a failed unload keeps the driver serving
         return Out;
       }
       EXPECT_EQ(S.ServiceOf(S.Nic), nullptr);
       S.Children.clear();
       EXPECT_EQ(S.LoadDriver(), EFI_SUCCESS);
       EXPECT_EQ(S.Bs()->ConnectController(S.Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
       S.Service = S.ServiceOf(S.Nic);
       if (S.Service == nullptr) {
         ADD_FAILURE() << "the driver does not serve again";
         return Outcome{false, EFI_DEVICE_ERROR};
       }
       S.OwnAddressChild();
       S.PostReceive();
       return Out;
     },
     [](AllocationSweep &S, const Outcome &) { EXPECT_NE(S.ServiceOf(S.Nic), nullptr); }, EFI_DEVICE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Operations, AllocationSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace insttest
