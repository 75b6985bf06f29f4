// Link interfaces: frames to broadcast, multicast and unicast next hops
// (one ARP wait queue per next hop, in order), ARP failure, cancellation and
// freeing with completions still in flight, callbacks that re-enter the
// interface, and receive completions that carry no frame.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

#include "Ip4RxTestSupport.h"

namespace {

using namespace ip4test;

// A packet over a test buffer, remembering whether its storage went back.
struct TestPacket {
  Frame Bytes;
  int Released = 0;
  NBUF *Packet = nullptr;
  explicit TestPacket(UINT8 Tag, size_t Length = 40) : Bytes(Length, Tag) {
    NBUF_FRAGMENT Fragment = {(UINT32)Bytes.size(), Bytes.data()};
    Packet = NbufFromExt(&Fragment, 1, 0, 0, [](VOID *Arg) { ++*static_cast<int *>(Arg); }, &Released);
  }
};

struct Completion {
  NBUF *Packet;
  EFI_STATUS Status;
};

class Ip4IfTest : public Ip4RxFixture {
 protected:
  void SetUp() override {
    Ip4RxFixture::SetUp();
    SetDefaultAddress();
    If = Service->DefaultIf;
  }

  // Completion callback: records, releases the packet, then runs OnDone.
  static VOID Done(IP4_INSTANCE_DATA *, NBUF *Packet, EFI_STATUS Status, UINT32, VOID *Context) {
    auto *Self = static_cast<Ip4IfTest *>(Context);
    Self->Completions.push_back({Packet, Status});
    NbufFree(Packet);
    if (Self->OnDone) Self->OnDone();
  }

  EFI_STATUS Send(TestPacket &P, UINT32 NextHop, IP4_LINK_INTERFACE *On = nullptr) {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    return IpLinkSend(On != nullptr ? On : If, nullptr, P.Packet, NextHop, Done, this);
  }

  std::vector<Frame> TakeSent() {
    std::vector<Frame> Out;
    for (auto &F : Wire().TakeSent()) Out.push_back(std::move(F.Bytes));
    return Out;
  }
  static sim::MacAddress DstOf(const Frame &F) {
    sim::MacAddress Mac;
    std::copy(F.begin(), F.begin() + 6, Mac.begin());
    return Mac;
  }
  static UINT16 TypeOf(const Frame &F) { return (UINT16)(F[12] << 8 | F[13]); }

  void ArpReply(UINT32 From = kPeerIp, sim::MacAddress FromMac = kPeerMac) {
    Frame Arp = {0, 1, 8, 0, 6, 4, 0, 2};
    Arp.insert(Arp.end(), FromMac.begin(), FromMac.end());
    for (int I = 0; I < 4; I++) Arp.push_back((UINT8)(From >> (24 - 8 * I)));
    Arp.insert(Arp.end(), kOurMac.begin(), kOurMac.end());
    for (int I = 0; I < 4; I++) Arp.push_back((UINT8)(kOurIp >> (24 - 8 * I)));
    Frame F(kOurMac.begin(), kOurMac.end());
    F.insert(F.end(), FromMac.begin(), FromMac.end());
    F.push_back(0x08);
    F.push_back(0x06);
    F.insert(F.end(), Arp.begin(), Arp.end());
    Wire().Inject(F);
    Settle();
  }

  IP4_LINK_INTERFACE *If = nullptr;
  std::vector<Completion> Completions;
  std::function<void()> OnDone;
};

TEST_F(Ip4IfTest, BroadcastGoesToTheBroadcastMacAtOnce) {
  TestPacket P(0xB1);
  ASSERT_EQ(Send(P, 0xFFFFFFFF), EFI_SUCCESS);
  auto Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(DstOf(Sent[0]), (sim::MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(TypeOf(Sent[0]), 0x0800);
  EXPECT_EQ(Frame(Sent[0].begin() + 14, Sent[0].end()), P.Bytes);  // no copy of ours in between, same bytes
  Settle();
  ASSERT_EQ(Completions.size(), 1u);
  EXPECT_EQ(Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(P.Released, 1);
}

TEST_F(Ip4IfTest, MulticastGoesToTheGroupMac) {
  TestPacket P(0xC1);
  ASSERT_EQ(Send(P, 0xE0000001), EFI_SUCCESS);
  auto Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(DstOf(Sent[0]), (sim::MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}));
  Settle();
}

TEST_F(Ip4IfTest, UnicastWaitsForArpAndLeavesInOrder) {
  TestPacket A(0xA1), B(0xA2);
  ASSERT_EQ(Send(A, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(B, kPeerIp), EFI_SUCCESS);
  auto Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);  // only the ARP request
  EXPECT_EQ(TypeOf(Sent[0]), 0x0806);
  ASSERT_FALSE(IsListEmpty(&If->ArpQues));
  EXPECT_EQ(If->ArpQues.ForwardLink->ForwardLink, &If->ArpQues) << "one queue per next hop";
  EXPECT_TRUE(Completions.empty());

  ArpReply();
  Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(DstOf(Sent[0]), kPeerMac);
  EXPECT_EQ(Sent[0][14], 0xA1);
  EXPECT_EQ(Sent[1][14], 0xA2);
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  ASSERT_EQ(Completions.size(), 2u);
  EXPECT_EQ(Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Completions[1].Status, EFI_SUCCESS);

  // Known now: sent at once, without a queue.
  TestPacket C(0xA3);
  ASSERT_EQ(Send(C, kPeerIp), EFI_SUCCESS);
  Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(TypeOf(Sent[0]), 0x0800);
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  Settle();
}

TEST_F(Ip4IfTest, ArpFailureCompletesEveryQueuedFrameWithNoMapping) {
  TestPacket A(1), B(2), Other(3);
  ASSERT_EQ(Send(A, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(B, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(Other, 0x0A000003), EFI_SUCCESS);
  Tick(10);  // ARP gives up
  ASSERT_EQ(Completions.size(), 3u);
  for (const Completion &C : Completions) EXPECT_EQ(C.Status, EFI_NO_MAPPING);
  EXPECT_EQ(Completions[0].Packet, A.Packet);
  EXPECT_EQ(Completions[1].Packet, B.Packet);
  EXPECT_TRUE(IsListEmpty(&If->ArpQues));
  for (auto &F : TakeSent()) EXPECT_EQ(TypeOf(F), 0x0806);  // no datagram left
}

TEST_F(Ip4IfTest, InterfaceWithoutAddressSendsOnlyBroadcastAndMulticast) {
  SetDefaultAddress(0, 0);
  EXPECT_EQ(If->Arp, nullptr);
  TestPacket U(1), Bc(2), Mc(3);
  EXPECT_EQ(Send(U, kPeerIp), EFI_NO_MAPPING);
  EXPECT_EQ(Send(Bc, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(Send(Mc, 0xE00000FB), EFI_SUCCESS);
  EXPECT_EQ(TakeSent().size(), 2u);
  Settle();
  EXPECT_EQ(Completions.size(), 2u);  // the refused one is the caller's again
  NbufFree(U.Packet);
}

TEST_F(Ip4IfTest, RefusedFrameIsTheCallersAgain) {
  Wire().SetRefusal(EFI_DEVICE_ERROR);
  TestPacket P(1);
  EFI_STATUS Status = Send(P, 0xFFFFFFFF);
  Settle();
  if (EFI_ERROR(Status)) {
    EXPECT_TRUE(Completions.empty());
    NbufFree(P.Packet);
  } else {
    ASSERT_EQ(Completions.size(), 1u);  // MNP took it and reported the failure through the token
    EXPECT_TRUE(EFI_ERROR(Completions[0].Status));
  }
  EXPECT_EQ(P.Released, 1);
}

TEST_F(Ip4IfTest, SecondReceiveIsRefused) {
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EXPECT_NE(If->RecvRequest, nullptr);
  EXPECT_EQ(IpLinkReceive(If, nullptr, IpRxAcceptFrame, Service), EFI_ALREADY_STARTED);
}

TEST_F(Ip4IfTest, CancelByPacketCompletesQueuedAndSentFrames) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TestPacket Queued(1), Sent(2), Kept(3);
  ASSERT_EQ(Send(Queued, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(Sent, 0xFFFFFFFF), EFI_SUCCESS);
  ASSERT_EQ(Send(Kept, 0xFFFFFFFF), EFI_SUCCESS);
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    IpLinkCancelFrames(If, EFI_ABORTED, IpLinkFrameOfPacket, Queued.Packet);
    IpLinkCancelFrames(If, EFI_ABORTED, IpLinkFrameOfPacket, Sent.Packet);
  }
  Settle();
  ASSERT_EQ(Completions.size(), 2u);
  EXPECT_EQ(Completions[0].Packet, Queued.Packet);
  EXPECT_EQ(Completions[0].Status, EFI_ABORTED);
  EXPECT_EQ(Completions[1].Packet, Sent.Packet);
  EXPECT_TRUE(EFI_ERROR(Completions[1].Status));
  Wire().ReleaseAll();
  Settle();
  EXPECT_EQ(Completions.size(), 3u);
  EXPECT_EQ(Completions[2].Status, EFI_SUCCESS);
}

TEST_F(Ip4IfTest, CallbacksMayReenterTheInterfaceDuringACancel) {
  TestPacket A(1), B(2), C(3);
  std::deque<TestPacket> Later;
  ASSERT_EQ(Send(A, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(B, kPeerIp), EFI_SUCCESS);
  ASSERT_EQ(Send(C, 0x0A000003), EFI_SUCCESS);
  // Each cancelled frame's callback sends again to its next hop and runs
  // whatever deferred procedures are queued, as a child's token signal would.
  OnDone = [&] {
    if (Later.size() >= 3) return;
    Later.emplace_back(9);
    EXPECT_EQ(Send(Later.back(), kPeerIp), EFI_SUCCESS);
    NetUtilDispatchDpc();
  };
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    IpLinkCancelFrames(If, EFI_ABORTED, nullptr, nullptr);
  }
  OnDone = nullptr;
  Settle();
  EXPECT_GE(Completions.size(), 3u);
  ArpReply();
  Tick(10);
  EXPECT_EQ(Completions.size(), 3u + Later.size());
  EXPECT_EQ(A.Released + B.Released + C.Released, 3);
  for (TestPacket &P : Later) EXPECT_EQ(P.Released, 1);
}

TEST_F(Ip4IfTest, FreeingAnInterfaceRunsItsCompletionsFirst) {
  // An interface of a child's own address with a frame waiting for ARP, one
  // held by the link and the receive of nobody.
  IP4_LINK_INTERFACE *Own = IpLinkCreate(Service->Mnp, Service->Controller, Service->ImageHandle);
  ASSERT_NE(Own, nullptr);
  InsertTailList(&Service->Interfaces, &Own->Link);
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    ASSERT_EQ(IpLinkSetAddress(Own, 0x0A000101, 0xFFFFFF00), EFI_SUCCESS);
  }
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TestPacket Waiting(1), Held(2);
  ASSERT_EQ(Send(Waiting, 0x0A000102, Own), EFI_SUCCESS);
  ASSERT_EQ(Send(Held, 0xFFFFFFFF, Own), EFI_SUCCESS);
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    ASSERT_EQ(IpLinkReceive(Own, nullptr, Done, this), EFI_SUCCESS);
    EXPECT_EQ(IpLinkFree(Own, nullptr), EFI_SUCCESS);
  }
  // Both frames completed inside the free; the receive went to nobody.
  ASSERT_EQ(Completions.size(), 2u);
  EXPECT_EQ(Completions[0].Status, EFI_ABORTED);
  EXPECT_TRUE(EFI_ERROR(Completions[1].Status));
  // Whatever the link or ARP does later finds nothing of the interface.
  Wire().ReleaseAll();
  Tick(10);
  EXPECT_EQ(Completions.size(), 2u);
  EXPECT_EQ(Fw().ViolationCount(), 0u);
}

// ---- Receive completions without a frame -------------------------------------

// An MNP child that keeps the receive token for the test to complete.
struct FakeMnp {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol{};  // first member
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Pending = nullptr;
  FakeMnp() {
    Protocol.GetModeData = [](EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                              EFI_SIMPLE_NETWORK_MODE *Mode) -> EFI_STATUS {
      *Mode = {};
      Mode->HwAddressSize = 6;
      return EFI_SUCCESS;
    };
    Protocol.Receive = [](EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
      reinterpret_cast<FakeMnp *>(This)->Pending = Token;
      return EFI_SUCCESS;
    };
    Protocol.Cancel = [](EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
      auto *Self = reinterpret_cast<FakeMnp *>(This);
      if (Self->Pending != Token) return EFI_NOT_FOUND;
      Token->Status = EFI_ABORTED;
      Self->Pending = nullptr;
      return gBS->SignalEvent(Token->Event);
    };
  }
  void Complete(EFI_STATUS Status, EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Pending;
    Pending = nullptr;
    Token->Status = Status;
    Token->Packet.RxData = RxData;
    gBS->SignalEvent(Token->Event);
    NetUtilDispatchDpc();
  }
};

struct Received {
  NBUF *Packet;
  EFI_STATUS Status;
};

class Ip4IfReceiveTest : public Ip4DriverFixture {
 protected:
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    ASSERT_EQ(NetUtilDpcInit(), EFI_SUCCESS);
    If = IpLinkCreate(&Mnp.Protocol, nullptr, nullptr);
    ASSERT_NE(If, nullptr);
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                [](EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }, &Recycled,
                                &RxData.RecycleEvent),
              EFI_SUCCESS);
  }
  void BeforeTeardown() override {
    for (Received &R : Got)
      if (R.Packet != nullptr) NbufFree(R.Packet);
    if (If != nullptr) IpLinkFree(If, nullptr);
    Bs()->CloseEvent(RxData.RecycleEvent);
    Ip4DriverFixture::BeforeTeardown();
  }
  static VOID Keep(IP4_INSTANCE_DATA *, NBUF *Packet, EFI_STATUS Status, UINT32, VOID *Context) {
    static_cast<Ip4IfReceiveTest *>(Context)->Got.push_back({Packet, Status});
  }
  void Post() { ASSERT_EQ(IpLinkReceive(If, nullptr, Keep, this), EFI_SUCCESS); }

  FakeMnp Mnp;
  IP4_LINK_INTERFACE *If = nullptr;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  int Recycled = 0;
  std::vector<Received> Got;
};

TEST_F(Ip4IfReceiveTest, SuccessWithoutReceiveDataIsAnError) {
  Post();
  Mnp.Complete(EFI_SUCCESS, nullptr);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Packet, nullptr);
  EXPECT_TRUE(EFI_ERROR(Got[0].Status));
  EXPECT_EQ(If->RecvRequest, nullptr);
}

TEST_F(Ip4IfReceiveTest, DataLengthWithoutBytesIsAnErrorAndGoesBack) {
  Post();
  RxData.DataLength = 100;
  RxData.PacketData = nullptr;
  Mnp.Complete(EFI_SUCCESS, &RxData);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Packet, nullptr);
  EXPECT_TRUE(EFI_ERROR(Got[0].Status));
  EXPECT_EQ(Recycled, 1);
}

TEST_F(Ip4IfReceiveTest, EmptyFrameBecomesAnEmptyPacketRecycledOnce) {
  Post();
  UINT8 Byte = 0;
  RxData.DataLength = 0;
  RxData.PacketData = &Byte;
  RxData.BroadcastFlag = TRUE;
  Mnp.Complete(EFI_SUCCESS, &RxData);
  ASSERT_EQ(Got.size(), 1u);
  ASSERT_NE(Got[0].Packet, nullptr);
  EXPECT_EQ(Got[0].Packet->TotalSize, 0u);
  EXPECT_EQ(NbufGetByte(Got[0].Packet, 0, nullptr), nullptr);
  EXPECT_EQ(Recycled, 0);
  NbufFree(Got[0].Packet);
  Got[0].Packet = nullptr;
  EXPECT_EQ(Recycled, 1);
}

TEST_F(Ip4IfReceiveTest, OwnCancelReachesNobodyAndFrameRacingItGoesBack) {
  Post();
  IpLinkCancelReceive(If);
  NetUtilDispatchDpc();
  EXPECT_TRUE(Got.empty());
  EXPECT_EQ(If->RecvRequest, nullptr);

  // A frame completed just before the cancel: handed straight back.
  Post();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Mnp.Pending;
  UINT8 Bytes[20] = {};
  RxData.DataLength = sizeof(Bytes);
  RxData.PacketData = Bytes;
  Token->Status = EFI_SUCCESS;
  Token->Packet.RxData = &RxData;
  Mnp.Pending = nullptr;
  Bs()->SignalEvent(Token->Event);  // queued, not yet dispatched
  IpLinkCancelReceive(If);           // MNP no longer knows the token
  NetUtilDispatchDpc();
  EXPECT_TRUE(Got.empty());
  EXPECT_EQ(Recycled, 1);
}

// ---- Receive tokens kept with their frames' packets ---------------------------

// A frame MNP completes on the posted token: Bytes behind receive data of
// the fixture's recycle event.
struct TestFrame {
  UINT8 Bytes[24];
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  TestFrame(UINT8 Fill, EFI_EVENT Recycle) {
    std::memset(Bytes, Fill, sizeof(Bytes));
    RxData.PacketData = Bytes;
    RxData.DataLength = sizeof(Bytes);
    RxData.RecycleEvent = Recycle;
  }
};

TEST_F(Ip4IfReceiveTest, AFrameStillHeldWhenTheNextArrivesKeepsItsPacketAndItsToken) {
  TestFrame A(0xA1, RxData.RecycleEvent), B(0xB2, RxData.RecycleEvent);
  Post();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *First = Mnp.Pending;
  Mnp.Complete(EFI_SUCCESS, &A.RxData);
  Post();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Second = Mnp.Pending;
  EXPECT_NE(Second, First);  // the first is held with its packet
  Mnp.Complete(EFI_SUCCESS, &B.RxData);
  ASSERT_EQ(Got.size(), 2u);
  ASSERT_NE(Got[0].Packet, nullptr);
  ASSERT_NE(Got[1].Packet, nullptr);
  EXPECT_EQ(Got[0].Packet->BlockOp[0].Head, A.Bytes);
  EXPECT_EQ(Got[1].Packet->BlockOp[0].Head, B.Bytes);

  // The newer goes first: its frame goes back and its token serves the
  // next post, while the older packet stays as it was.
  NbufFree(Got[1].Packet);
  Got[1].Packet = nullptr;
  EXPECT_EQ(Recycled, 1);
  Post();
  EXPECT_EQ(Mnp.Pending, Second);
  EXPECT_EQ(Got[0].Packet->BlockOp[0].Head, A.Bytes);
  EXPECT_EQ(Got[0].Packet->TotalSize, sizeof(A.Bytes));
  {
    TplGuard Tpl(gBS, TPL_NOTIFY);  // as a child's recycle releases it
    NbufFree(Got[0].Packet);
  }
  Got[0].Packet = nullptr;
  EXPECT_EQ(Recycled, 2);
}

TEST_F(Ip4IfReceiveTest, APacketHeldPastItsInterfaceGoesBackAndTakesItsTokenAlong) {
  TestFrame A(0xA1, RxData.RecycleEvent);
  Post();
  Mnp.Complete(EFI_SUCCESS, &A.RxData);
  Post();  // a second token with MNP
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    EXPECT_EQ(IpLinkFree(If, nullptr), EFI_SUCCESS);
  }
  If = nullptr;
  EXPECT_EQ(Recycled, 0);
  ASSERT_EQ(Got.size(), 1u);
  {
    TplGuard Tpl(gBS, TPL_NOTIFY);
    NbufFree(Got[0].Packet);
  }
  Got[0].Packet = nullptr;
  EXPECT_EQ(Recycled, 1);
  // The teardown's leak report finds neither token.
}

TEST_F(Ip4IfReceiveTest, NoMemoryForAnotherTokenFailsOnlyThatPost) {
  ip4test::PoolOnlyDatapath PoolOnly;
  TestFrame A(0xA1, RxData.RecycleEvent);
  Post();
  Mnp.Complete(EFI_SUCCESS, &A.RxData);
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(IpLinkReceive(If, nullptr, Keep, this), EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(If->RecvRequest, nullptr);
  EXPECT_EQ(Got[0].Packet->BlockOp[0].Head, A.Bytes);
  NbufFree(Got[0].Packet);
  Got[0].Packet = nullptr;
  EXPECT_EQ(Recycled, 1);
  // The token given back serves the post without an allocation.
  Fw().Memory().FailAllocationsAfter(0);
  Post();
  Fw().Memory().ClearFaultInjection();
}

// Held frames keep no event open: only a token with MNP needs one, and
// firmware that walks every event on each TPL restore would pay for every
// frame a reassembly holds.
TEST_F(Ip4IfReceiveTest, HeldFramesKeepNoEventOpen) {
  constexpr size_t kHeld = 8;
  std::deque<TestFrame> Frames;
  Post();
  const size_t Open = Fw().Events().OpenEventCount();
  for (size_t I = 0; I < kHeld; I++) {
    Frames.emplace_back((UINT8)I, RxData.RecycleEvent);
    Mnp.Complete(EFI_SUCCESS, &Frames.back().RxData);
    Post();
    EXPECT_EQ(Fw().Events().OpenEventCount(), Open) << "after frame " << I;
  }
  ASSERT_EQ(Got.size(), kHeld);
  for (Received &R : Got) {
    NbufFree(R.Packet);
    R.Packet = nullptr;
  }
  EXPECT_EQ(Recycled, (int)kHeld);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Open);
}

TEST_F(Ip4IfReceiveTest, TokensIdleThroughATickGoDownToTheKeep) {
  constexpr size_t kHeld = 8;
  std::deque<TestFrame> Frames;
  for (size_t I = 0; I < kHeld; I++) {
    Frames.emplace_back((UINT8)I, RxData.RecycleEvent);
    Post();
    Mnp.Complete(EFI_SUCCESS, &Frames.back().RxData);
  }
  Post();
  for (Received &R : Got) {
    NbufFree(R.Packet);
    R.Packet = nullptr;
  }
  EXPECT_EQ(Recycled, (int)kHeld);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  IpLinkTick(If);  // used since the last tick: all kept
  EXPECT_EQ(If->RecvFreeCount, kHeld);
  IpLinkTick(If);  // idle through a whole tick
  EXPECT_EQ(If->RecvFreeCount, IP4_FRAME_RX_KEEP);
}

}  // namespace
