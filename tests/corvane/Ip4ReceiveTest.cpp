// Receive: tokens meet datagrams in order, what the child gets (header in
// network order, options, data without a copy for the last child served),
// recycling, refusals that leave no trace, and a token that waits when a
// datagram cannot be handed over at once.
#include <algorithm>

#include "Ip4InstanceTestSupport.h"

namespace insttest {
namespace {

class ReceiveTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = OwnChild("10.0.0.1", "255.255.255.0");
  }
  InDatagram ToUs(size_t Length = 32) {
    InDatagram D;
    D.Src = Ip("10.0.0.2");
    D.Dst = Ip("10.0.0.1");
    D.Payload = Pattern(Length, (UINT8)Length);
    return D;
  }
  static Bytes DataOf(const EFI_IP4_RECEIVE_DATA *RxData) {
    Bytes Out;
    for (UINT32 I = 0; I < RxData->FragmentCount; I++) {
      const auto *P = static_cast<const UINT8 *>(RxData->FragmentTable[I].FragmentBuffer);
      Out.insert(Out.end(), P, P + RxData->FragmentTable[I].FragmentLength);
    }
    return Out;
  }
  size_t FramesHeld() { return Nic->MnpStatistics().DeliveriesInUse; }
  // A 10-byte datagram that could not be handed to the waiting token Rx is
  // queued; the next arrival hands it over, older first, and queues itself.
  void ExpectTheQueuedDatagramServesTheTokenNext(EFI_IP4_COMPLETION_TOKEN &Rx) {
    EXPECT_EQ(SignalCount(Rx), 0);
    EXPECT_EQ(C.Instance->RxTokens.Count, 1u);
    ASSERT_EQ(C.Instance->ReceivedCount, 1u);
    Inject(ToUs(20));
    ASSERT_EQ(SignalCount(Rx), 1);
    EXPECT_EQ(Rx.Packet.RxData->DataLength, 10u);  // the older datagram first
    gBS->SignalEvent(Rx.Packet.RxData->RecycleSignal);
    EXPECT_EQ(C.Instance->ReceivedCount, 1u);
  }
  static UINT32 HeaderSum(const UINT8 *H) {
    UINT32 Sum = 0;
    for (size_t I = 0; I < 20; I += 2) Sum += Be16(H + I);
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return Sum;
  }

  Child C;
};

TEST_F(ReceiveTest, QueuedDatagramCompletesTheTokenBeforeReceiveReturns) {
  InDatagram D = ToUs();
  D.Options = {0x94, 0x04, 0x00, 0x00};
  D.Id = 0x1234;
  Inject(D);
  ASSERT_EQ(C.Instance->ReceivedCount, 1u);

  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  ASSERT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *RxData = Rx.Packet.RxData;
  ASSERT_NE(RxData, nullptr);
  EXPECT_EQ(RxData->HeaderLength, 24u);
  EXPECT_EQ(RxData->OptionsLength, 4u);
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(RxData->Options), static_cast<UINT8 *>(RxData->Options) + 4), D.Options);
  // The header in network order, as it came.
  const auto *H = reinterpret_cast<const UINT8 *>(RxData->Header);
  EXPECT_EQ(Be16(H + 2), 24 + 32);
  EXPECT_EQ(Be16(H + 4), 0x1234);
  EXPECT_EQ(Be32(H + 12), Ip("10.0.0.2"));
  EXPECT_EQ(HostOf(RxData->Header->SourceAddress), Ip("10.0.0.2"));
  EXPECT_EQ(RxData->DataLength, 32u);
  EXPECT_EQ(DataOf(RxData), D.Payload);

  EXPECT_EQ(FramesHeld(), 1u);
  gBS->SignalEvent(RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
  EXPECT_TRUE(IsListEmpty(&C.Instance->Delivered));
}

TEST_F(ReceiveTest, TokensCompleteInTheOrderTheyWereQueued) {
  EFI_IP4_COMPLETION_TOKEN &First = NewRxToken(), &Second = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &First), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Second), EFI_SUCCESS);
  EXPECT_EQ(SignalCount(First), 0);
  Inject(ToUs(10));
  EXPECT_EQ(SignalCount(First), 1);
  EXPECT_EQ(SignalCount(Second), 0);
  Inject(ToUs(20));
  ASSERT_EQ(SignalCount(Second), 1);
  EXPECT_EQ(First.Packet.RxData->DataLength, 10u);
  EXPECT_EQ(Second.Packet.RxData->DataLength, 20u);
  gBS->SignalEvent(First.Packet.RxData->RecycleSignal);
  gBS->SignalEvent(Second.Packet.RxData->RecycleSignal);
}

TEST_F(ReceiveTest, FragmentedDatagramArrivesWhole) {
  InDatagram D = ToUs(3000);
  Bytes Whole = D.Payload;
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  for (UINT32 Offset : {1480u, 0u, 2960u}) {
    InDatagram Piece = D;
    UINT32 Length = std::min<UINT32>(1480, 3000 - Offset);
    Piece.Payload.assign(Whole.begin() + Offset, Whole.begin() + Offset + Length);
    Piece.Fragment = (UINT16)(Offset / 8 | (Offset + Length < 3000 ? 0x2000 : 0));
    Inject(Piece);
  }
  ASSERT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Packet.RxData->DataLength, 3000u);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), Whole);
  // The first fragment's header, unchanged: its checksum verifies.
  const auto *H = reinterpret_cast<const UINT8 *>(Rx.Packet.RxData->Header);
  EXPECT_EQ(Be16(H + 2), 1500);
  EXPECT_EQ(Be16(H + 6), 0x2000);
  EXPECT_EQ(HeaderSum(H), 0xFFFF);
  gBS->SignalEvent(Rx.Packet.RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

// Two children take one datagram: the first served gets a private copy,
// the last the received buffer itself.
TEST_F(ReceiveTest, TheLastChildGetsTheOriginalTheOthersCopies) {
  Child Other = OwnChild("10.0.0.1", "255.255.255.0");
  EFI_IP4_COMPLETION_TOKEN &First = NewRxToken(), &Last = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &First), EFI_SUCCESS);
  ASSERT_EQ(Other.Ip4->Receive(Other.Ip4, &Last), EFI_SUCCESS);
  InDatagram D = ToUs(100);
  Inject(D);
  ASSERT_EQ(SignalCount(First), 1);
  ASSERT_EQ(SignalCount(Last), 1);
  EXPECT_EQ(DataOf(First.Packet.RxData), D.Payload);
  EXPECT_EQ(DataOf(Last.Packet.RxData), D.Payload);
  EXPECT_NE(First.Packet.RxData->FragmentTable[0].FragmentBuffer, Last.Packet.RxData->FragmentTable[0].FragmentBuffer);

  // Only the original holds MNP's buffer.
  gBS->SignalEvent(First.Packet.RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 1u);
  gBS->SignalEvent(Last.Packet.RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

TEST_F(ReceiveTest, RefusedCallsLeaveNoTrace) {
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  EXPECT_EQ(C.Ip4->Receive(nullptr, &Rx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Ip4->Receive(C.Ip4, nullptr), EFI_INVALID_PARAMETER);
  EFI_IP4_COMPLETION_TOKEN NoEvent{};
  EXPECT_EQ(C.Ip4->Receive(C.Ip4, &NoEvent), EFI_INVALID_PARAMETER);

  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  EXPECT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_ACCESS_DENIED);
  EFI_IP4_COMPLETION_TOKEN &SameEvent = NewRxToken();
  SameEvent.Event = Rx.Event;
  EXPECT_EQ(C.Ip4->Receive(C.Ip4, &SameEvent), EFI_ACCESS_DENIED);
  EXPECT_EQ(C.Instance->RxTokens.Count, 1u);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, &SameEvent), EFI_NOT_FOUND);

  Child Idle = NewChild();
  EFI_IP4_COMPLETION_TOKEN &Other = NewRxToken();
  EXPECT_EQ(Idle.Ip4->Receive(Idle.Ip4, &Other), EFI_NOT_STARTED);
  EXPECT_TRUE(TokenMapIsEmpty(&Idle.Instance->RxTokens));
}

TEST_F(ReceiveTest, CancelAbortsAPendingReceive) {
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken(), &Kept = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Kept), EFI_SUCCESS);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, &Rx), EFI_SUCCESS);
  EXPECT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Packet.RxData, nullptr);
  EXPECT_EQ(SignalCount(Kept), 0);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, &Rx), EFI_NOT_FOUND);

  Inject(ToUs());
  EXPECT_EQ(SignalCount(Kept), 1);  // the next datagram goes to the one left
  gBS->SignalEvent(Kept.Packet.RxData->RecycleSignal);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, nullptr), EFI_SUCCESS);  // nothing pending
}

// A queued token is never answered with an error: when the datagram cannot
// be handed over now, the call succeeds, the token waits, and the next
// datagram brings both.
TEST_F(ReceiveTest, ATokenThatCannotBeServedNowWaitsAndTheCallSucceeds) {
  ip4test::PoolOnlyDatapath PoolOnly;
  Inject(ToUs(10));
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  // The token map item comes from a batch made at the first insert: make it
  // now, so that the failure below falls on the delivery.
  EFI_IP4_COMPLETION_TOKEN &Warm = NewRxToken();
  ASSERT_EQ(TokenMapInsertTail(&C.Instance->RxTokens, &Warm, nullptr), EFI_SUCCESS);
  TokenMapRemoveHead(&C.Instance->RxTokens, nullptr);

  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  Fw().Memory().ClearFaultInjection();
  ExpectTheQueuedDatagramServesTheTokenNext(Rx);
}

// The same when the token was waiting first: the datagram that arrives and
// cannot be handed over (no wrap can be made for a child that has none
// kept yet) stays queued for the token.
TEST_F(ReceiveTest, ADatagramForAWaitingTokenThatCannotBeHandedOverStaysQueued) {
  ip4test::PoolOnlyDatapath PoolOnly;
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  // The first allocation after the frame arrives is the child's wrap (the
  // frame's packet is made in its receive token's storage).
  Fw().Memory().FailNthAllocation(1);
  Inject(ToUs(10));
  Fw().Memory().ClearFaultInjection();
  ExpectTheQueuedDatagramServesTheTokenNext(Rx);
}

// A child left with a queued datagram and a waiting token by a failed
// hand-over is served when the next datagram arrives, even one that only
// another child takes (and that other child could be served without the
// pass over every child).
TEST_F(ReceiveTest, AStalledChildIsServedWhenADatagramForAnotherChildArrives) {
  ip4test::PoolOnlyDatapath PoolOnly;
  Child Tcp = NewChild();
  EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1", "255.255.255.0", 6);
  ASSERT_EQ(Tcp.Ip4->Configure(Tcp.Ip4, &Config), EFI_SUCCESS);
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken(), &TcpRx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  ASSERT_EQ(Tcp.Ip4->Receive(Tcp.Ip4, &TcpRx), EFI_SUCCESS);
  Fw().Memory().FailNthAllocation(1);  // C's wrap, as above
  Inject(ToUs(10));
  Fw().Memory().ClearFaultInjection();
  ASSERT_EQ(SignalCount(Rx), 0);
  ASSERT_EQ(C.Instance->ReceivedCount, 1u);

  for (int Round = 0; Round < 2; Round++) {
    InDatagram D = ToUs(20 + Round);
    D.Protocol = 6;
    Inject(D);
    ASSERT_EQ(SignalCount(TcpRx), Round + 1);
    EXPECT_EQ(TcpRx.Packet.RxData->DataLength, 20u + Round);
    gBS->SignalEvent(TcpRx.Packet.RxData->RecycleSignal);
    if (Round == 0) ASSERT_EQ(Tcp.Ip4->Receive(Tcp.Ip4, &TcpRx), EFI_SUCCESS);
    // Served by the first arrival, and only once.
    ASSERT_EQ(SignalCount(Rx), 1);
    EXPECT_EQ(C.Instance->ReceivedCount, 0u);
  }
  EXPECT_EQ(Rx.Packet.RxData->DataLength, 10u);
  gBS->SignalEvent(Rx.Packet.RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

// A child destroyed while it still holds a datagram: recycling it later
// touches nothing of the freed child.
TEST_F(ReceiveTest, RecyclingAfterTheChildIsGone) {
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  Child Gone = OwnChild("10.0.0.1", "255.255.255.0");
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(Gone.Ip4->Receive(Gone.Ip4, &Rx), EFI_SUCCESS);
  Inject(ToUs());
  ASSERT_EQ(SignalCount(Rx), 1);
  Inject(ToUs(50));  // one more waits on the child's queue
  EFI_EVENT Recycle = Rx.Packet.RxData->RecycleSignal;
  DestroyChild(Gone);
  gBS->SignalEvent(Recycle);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);  // the queued one went with the child, the delivered one now
}

}  // namespace
}  // namespace insttest
