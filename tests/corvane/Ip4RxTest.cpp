// The receive path over the in-memory wire: each header check, reception
// going on after bad frames and transient failures, demultiplexing onto a
// child's queue, reassembly of fragments with their receive buffers handed
// back, and the ageing of what waits.
#include <gtest/gtest.h>

#include <functional>

#include "Ip4RxTestSupport.h"
#include "corvane/Ip4Reassembly.h"

namespace {

using namespace ip4test;

// Shared base for tests that need one addressed interface and one bound child before the first
// frame. Tests inject bytes with Receive, then watch two things: the child's queue, for what was
// delivered, and FramesHeld, for receive buffers not yet given back. Child has a receive timeout
// of 0, so its queued datagrams do not age while a test advances the clock.
class Ip4RxTest : public Ip4RxFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates Service, which the address and the child both
    // need.
    Ip4RxFixture::SetUp();
    SetDefaultAddress();
    Child = BoundChild(UdpConfig());
  }
  // The receive is still posted and a good datagram still arrives.
  void ExpectReceptionGoesOn() {
    // Compares with the count on entry, so it also works when datagrams are already queued. The
    // probe datagram stays in the child's queue and holds a receive buffer, so checks for
    // FramesHeld of 0 belong before this call.
    size_t Before = Child->ReceivedCount;
    Receive(Datagram{}.Bytes());
    EXPECT_EQ(Child->ReceivedCount, Before + 1) << "reception stopped";
  }
  IP4_INSTANCE_DATA *Child = nullptr;
};

// One row of the header table. Make builds the frame when the test runs; PayloadBytes is looked at
// only for delivered rows, and its default of 32 matches the default payload of Datagram.
struct HeaderCase {
  const char *Name;
  std::function<Frame()> Make;
  bool Delivered;
  UINT32 PayloadBytes = 32;
};

// Damages a valid 52-byte datagram (20 of header, 32 of payload). The checksum is normally
// recomputed afterwards, so that a drop is due to the changed field and not to a stale sum; rows
// about the checksum itself pass false.
Frame Mutated(std::function<void(Frame &)> Change, bool FixChecksum = true) {
  Frame F = Datagram{}.Bytes();
  Change(F);
  // The sum covers the header length that the frame now claims: 0x44 sums 16 bytes. A claim longer
  // than the frame, such as 0x4F for 60 bytes in a frame of 52, falls back to 20 so that Checksum
  // does not read past the end.
  if (FixChecksum) Datagram::Checksum(F, (F[0] & 0x0F) * 4 > F.size() ? 20 : (F[0] & 0x0F) * 4);
  return F;
}

// Many rows sit just past a limit. Total length 53 is one more than the 52 bytes received, 19 is
// one less than the header, and 40 leaves 40 - 20 = 20 bytes of payload. A source route of length
// 7 is used up when its pointer is 8 and still has a hop to visit when it is 4. Fragment offset
// 0x1FFF is byte 65528, so 40 more bytes end at 65568, beyond the 65535 a datagram can have.
const HeaderCase kHeaderCases[] = {
    {"Valid", [] { return Datagram{}.Bytes(); }, true},
    {"Version6", [] { return Mutated([](Frame &F) { F[0] = 0x65; }); }, false},
    {"HeaderLength16", [] { return Mutated([](Frame &F) { F[0] = 0x44; }); }, false},
    {"HeaderLengthBeyondTotal", [] { return Mutated([](Frame &F) { F[0] = 0x4F; PutBe16(F, 2, 40); }); }, false},
    {"TotalBeyondFrame", [] { return Mutated([](Frame &F) { PutBe16(F, 2, 53); }); }, false},
    {"TotalBelowHeader", [] { return Mutated([](Frame &F) { PutBe16(F, 2, 19); }); }, false},
    {"PaddingTrimmed", [] { return Mutated([](Frame &F) { PutBe16(F, 2, 40); }); }, true, 20},
    {"BadChecksum", [] { return Mutated([](Frame &F) { F[10] ^= 0x01; }, false); }, false},
    {"ZeroChecksumAccepted", [] { return Mutated([](Frame &F) { F[10] = F[11] = 0; F[8] = 1; }, false); }, true},
    {"ValidOptions", [] { Datagram D; D.Options = {1, 1, 1, 0}; return D.Bytes(); }, true},
    // The options are summed too: a NOP turned into an end of list is still a valid list.
    {"BadChecksumOverOptions", [] { Datagram D; D.Options = {1, 1, 1, 0}; Frame F = D.Bytes(); F[21] ^= 0x01; return F; }, false},
    {"UsedUpSourceRoute", [] { Datagram D; D.Options = {131, 7, 8, 10, 0, 0, 9, 0}; return D.Bytes(); }, true},
    {"UnusedSourceRoute", [] { Datagram D; D.Options = {131, 7, 4, 10, 0, 0, 9, 0}; return D.Bytes(); }, false},
    {"OptionLengthOne", [] { Datagram D; D.Options = {68, 1, 0, 0}; return D.Bytes(); }, false},
    {"OptionRunsPastHeader", [] { Datagram D; D.Options = {68, 8, 0, 0}; return D.Bytes(); }, false},
    {"NotForUs", [] { Datagram D; D.Dst = 0x0A000063; return D.Bytes(); }, false},
    {"SubnetBroadcast", [] { Datagram D; D.Dst = 0x0A0000FF; return D.Bytes(); }, true},
    {"LimitedBroadcastFromSubnet", [] { Datagram D; D.Dst = 0xFFFFFFFF; return D.Bytes(); }, true},
    {"LimitedBroadcastFromElsewhere", [] { Datagram D; D.Dst = 0xFFFFFFFF; D.Src = 0xC0A80505; return D.Bytes(); }, false},
    {"FromSubnetBroadcast", [] { Datagram D; D.Src = 0x0A0000FF; return D.Bytes(); }, false},
    {"OtherProtocol", [] { Datagram D; D.Protocol = 6; return D.Bytes(); }, false},
    {"FragmentWithDontFragment", [] { Datagram D; D.Fragment = 0x4000 | 0x2000; return D.Bytes(); }, false},
    {"MoreFragmentsOddLength", [] { Datagram D; D.Fragment = 0x2000; D.Payload.resize(31); return D.Bytes(); }, false},
    {"PastLargestDatagram", [] { Datagram D; D.Fragment = 0x1FFF; D.Payload.resize(40); return D.Bytes(); }, false},
    {"HeaderOnly", [] { Datagram D; D.Payload.clear(); return D.Bytes(); }, true, 0},
};

// Takes the set-up from Ip4RxTest and the row from the parameter interface, so each row runs with
// a fresh service and child.
class HeaderChecks : public Ip4RxTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderChecks, DeliverOrDropAndGoOn) {
  const HeaderCase &Case = GetParam();
  Receive(Case.Make());
  if (Case.Delivered) {
    // Fatal on purpose: the next line takes the first element of the queue, which must exist.
    ASSERT_EQ(Child->ReceivedCount, 1u);
    NBUF *Packet = Queue(Child)[0];
    EXPECT_EQ(Packet->TotalSize, Case.PayloadBytes);
    // The unary plus makes a temporary value, so the macro binds its reference to that and not to
    // the header field itself.
    EXPECT_EQ(+Packet->Ip.Ip4->Source, kPeerIp);  // host order now
  } else {
    EXPECT_EQ(Child->ReceivedCount, 0u);
    // Holds for drops only, since a delivered datagram keeps its buffer while queued. It has to be
    // read before the probe below queues another one.
    EXPECT_EQ(FramesHeld(), 0u) << "a dropped frame's buffer was not handed back";
  }
  ExpectReceptionGoesOn();
}

// The row's name becomes part of the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Frames, HeaderChecks, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &Info) { return Info.param.Name; });

TEST_F(Ip4RxTest, EmptyAndShortFramesAreDroppedUnread) {
  // All four lengths are below the 20-byte minimum header. The bytes that remain are the start of
  // a valid header, so length is the sole reason to drop them.
  for (size_t Length : {0, 1, 10, 19}) {
    Frame Ip = Datagram{}.Bytes();
    Ip.resize(Length);
    Receive(Ip);
    EXPECT_EQ(Child->ReceivedCount, 0u) << Length;
  }
  EXPECT_EQ(FramesHeld(), 0u);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, FrameOfAnotherTypeNeverArrives) {
  // 0x86DD is the EtherType of IPv6. The bytes behind it are a valid IPv4 datagram, so nothing but
  // the type can keep it from the child.
  Receive(Datagram{}.Bytes(), 0x86DD);
  EXPECT_EQ(Child->ReceivedCount, 0u);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, AllocationFailureForTheNextReceiveTokenDoesNotStopReception) {
  ip4test::PoolOnlyDatapath PoolOnly;
  // The frame's packet is made in its receive token's storage and queued
  // without an allocation; the first allocation is the token of the next
  // post (the first one is held with the datagram).
  Fw().Memory().FailNthAllocation(1);
  Wire().Inject(Ethernet(Datagram{}.Bytes()));
  Settle();
  // Cleared before the tick, so that the retry made there can allocate its token.
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Child->ReceivedCount, 1u);
  // The datagram was delivered although no receive is posted any more; the tick below has to post
  // the next one.
  EXPECT_EQ(Service->DefaultIf->RecvRequest, nullptr);
  Tick();
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, FailedRepostIsPostedAgainByTheTick) {
  // MNP unconfigured: the pending receive completes with an error and the
  // re-post is refused.
  ASSERT_EQ(Service->Mnp->Configure(Service->Mnp, nullptr), EFI_SUCCESS);
  // Settling while MNP is still unconfigured makes the completion run now, so its re-post fails
  // and RecvRequest stays null until a tick.
  Settle();
  EXPECT_EQ(Service->DefaultIf->RecvRequest, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Service->MnpConfig;
  ASSERT_EQ(Service->Mnp->Configure(Service->Mnp, &Config), EFI_SUCCESS);

  Tick();
  EXPECT_NE(Service->DefaultIf->RecvRequest, nullptr);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, FrameArrivingWhileEveryAllocationFailsIsKeptAndReceptionGoesOn) {
  ip4test::PoolOnlyDatapath PoolOnly;
  // Unlike the single failure in the test above, every allocation from here on fails until the
  // injection is cleared.
  Fw().Memory().FailAllocationsAfter(0);
  Wire().Inject(Ethernet(Datagram{}.Bytes()));
  Settle();
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Child->ReceivedCount, 1u);
  EXPECT_EQ(FramesHeld(), 1u);
  Tick();
  ExpectReceptionGoesOn();
  // Both frames go back once the child's queue lets them go.
  for (NBUF *Packet : Queue(Child)) {
    // Queue returned a separate vector of pointers, so unlinking does not disturb the loop. The
    // packet leaves the list before it is freed because the link is part of the packet, and the
    // count is lowered by hand to stay equal to the list's length.
    RemoveEntryList(&Packet->List);
    Child->ReceivedCount--;
    NbufFree(Packet);
  }
  EXPECT_EQ(FramesHeld(), 0u);
}

TEST_F(Ip4RxTest, ErrorCompletionFromTheLinkIsFollowedByANewReceive) {
  // Reconfiguring MNP aborts its pending receive with an error.
  IP4_FRAME_RX_TOKEN *Before = Service->DefaultIf->RecvRequest;
  // Without a pending receive there would be nothing to abort, and the checks below would prove
  // nothing.
  ASSERT_NE(Before, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Service->MnpConfig;
  ASSERT_EQ(Service->Mnp->Configure(Service->Mnp, nullptr), EFI_SUCCESS);
  // MNP is configured again before anything settles, so the new receive is expected without a
  // tick, in contrast to the refused re-post tested above.
  ASSERT_EQ(Service->Mnp->Configure(Service->Mnp, &Config), EFI_SUCCESS);
  Settle();
  EXPECT_NE(Service->DefaultIf->RecvRequest, nullptr);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, DatagramsForTheChildShareTheReceiveBuffer) {
  Receive(Datagram{}.Bytes());
  EXPECT_EQ(FramesHeld(), 1u);  // the child's clone keeps MNP's buffer, no copy
  Unbind(Child);
  // Unbind has already released the child, and the teardown unbinds whatever is still listed in
  // Bound, so the list must be emptied here.
  Bound.clear();
  // Buffers return to MNP through queued notifications, so the count is read only after these have
  // run.
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

TEST_F(Ip4RxTest, ChildQueueIsBoundedByDroppingTheOldest) {
  // Sends five more than the queue holds, with Ids from 0 up. Ids 0 to 4 are pushed out, leaving 5
  // at the front and IP4_RX_MAX_QUEUED + 4 at the back.
  for (UINT16 Id = 0; Id < IP4_RX_MAX_QUEUED + 5; Id++) {
    Datagram D;
    D.Id = Id;
    Receive(D.Bytes());
  }
  EXPECT_EQ(Child->ReceivedCount, IP4_RX_MAX_QUEUED);
  EXPECT_EQ(+Queue(Child).front()->Ip.Ip4->Identification, 5);
  EXPECT_EQ(+Queue(Child).back()->Ip.Ip4->Identification, IP4_RX_MAX_QUEUED + 4);
  // One buffer per queued datagram: those of the five dropped ones have gone back.
  EXPECT_EQ(FramesHeld(), IP4_RX_MAX_QUEUED);
}

// A receive timeout in microseconds and the life in one-second ticks it should give.
struct LifeCase {
  UINT32 ReceiveTimeout;
  UINT32 Life;
};
// Built on Ip4RxFixture, not Ip4RxTest, because each case binds its own child with its own timeout
// and must set the address itself.
class QueuedLife : public Ip4RxFixture, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(QueuedLife, FromTheReceiveTimeoutInWideArithmetic) {
  SetDefaultAddress();
  EFI_IP4_CONFIG_DATA Config = UdpConfig();
  Config.ReceiveTimeout = GetParam().ReceiveTimeout;
  IP4_INSTANCE_DATA *Child = BoundChild(Config);
  Receive(Datagram{}.Bytes());
  ASSERT_EQ(Child->ReceivedCount, 1u);
  EXPECT_EQ(IP4_GET_CLIP(Queue(Child)[0])->Life, GetParam().Life);
}
// Timeouts round up to whole ticks: 1000000 gives 1 and 1000001 gives 2, while 0 stays 0 and means
// no ageing. 0xFFFFFFFE is 4294.97 seconds and gives 4295; adding 999999 to it for the rounding
// would wrap in 32 bits.
INSTANTIATE_TEST_SUITE_P(Timeouts, QueuedLife,
                         ::testing::Values(LifeCase{0, 0}, LifeCase{1, 1}, LifeCase{1000000, 1}, LifeCase{1000001, 2},
                                           LifeCase{0xFFFFFFFE, 4295}));

TEST_F(Ip4RxTest, QueuedDatagramAgesOutOnTheTick) {
  EFI_IP4_CONFIG_DATA Config = UdpConfig();
  Config.ReceiveTimeout = 1500000;  // two ticks
  IP4_INSTANCE_DATA *Short = BoundChild(Config);
  // One frame reaches both children, so the same datagram is seen ageing under two different
  // timeouts.
  Receive(Datagram{}.Bytes());
  ASSERT_EQ(Short->ReceivedCount, 1u);
  ASSERT_EQ(Child->ReceivedCount, 1u);
  Tick();
  // 1.5 seconds rounds up to a life of 2, so the first tick leaves 1 and the second removes the
  // datagram.
  EXPECT_EQ(Short->ReceivedCount, 1u);
  Tick();
  EXPECT_EQ(Short->ReceivedCount, 0u);
  EXPECT_EQ(Child->ReceivedCount, 1u);  // timeout 0: kept
}

TEST_F(Ip4RxTest, ChildWithNoTimeoutAtAllReceivesNothing) {
  EFI_IP4_CONFIG_DATA Config = UdpConfig();
  Config.ReceiveTimeout = 0xFFFFFFFF;
  IP4_INSTANCE_DATA *Deaf = BoundChild(Config);
  Receive(Datagram{}.Bytes());
  EXPECT_EQ(Deaf->ReceivedCount, 0u);
  // Shows that the frame itself was deliverable, so the other child's timeout value is what kept
  // it out.
  EXPECT_EQ(Child->ReceivedCount, 1u);
}

TEST_F(Ip4RxTest, IcmpErrorQuotingUdpReachesAChildAcceptingErrors) {
  // ICMP input is not there yet: the filter is exercised directly.
  EFI_IP4_CONFIG_DATA Config = UdpConfig();
  Config.AcceptIcmpErrors = TRUE;
  IP4_INSTANCE_DATA *Errors = BoundChild(Config);
  Datagram D;
  D.Protocol = 1;
  // 36 bytes are the 8-byte ICMP header, a quoted 20-byte IP header and 8 quoted bytes. The
  // protocol is byte 9 of the quoted header, hence index 8 + 9.
  D.Payload = std::vector<UINT8>(36, 0);
  D.Payload[0] = 3;       // destination unreachable
  D.Payload[8 + 9] = 17;  // the quoted header's protocol
  Frame Bytes = D.Bytes();
  NBUF_FRAGMENT Fragment = {(UINT32)Bytes.size() - 20, Bytes.data() + 20};
  // The packet describes the bytes after the IP header without copying them. The release callback
  // is empty because the vector Bytes owns the storage, which must therefore outlive the packet.
  NBUF *Packet = NbufFromExt(&Fragment, 1, 0, 0, [](VOID *) {}, nullptr);
  ASSERT_NE(Packet, nullptr);
  // The receive path hands headers on in host order, so a direct call has to convert this one
  // first.
  IpInstHeaderByteOrder(reinterpret_cast<IP4_HEADER *>(Bytes.data()));
  Packet->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Bytes.data());
  *IP4_GET_CLIP(Packet) = {};
  IP4_GET_CLIP(Packet)->Cast = IP4_CAST_LOCAL_HOST;
  {
    // The enqueue is called from outside the receive path here, so the test raises the TPL itself.
    TplGuard Tpl(gBS, TPL_CALLBACK);
    EXPECT_EQ(IpRxInstanceEnqueue(Errors, Packet->Ip.Ip4, Packet), EFI_SUCCESS);
    // Same packet, same protocol: the two children differ only in AcceptIcmpErrors, so the refusal
    // comes from that setting.
    EXPECT_EQ(IpRxInstanceEnqueue(Child, Packet->Ip.Ip4, Packet), EFI_INVALID_PARAMETER);
  }
  NbufFree(Packet);
  EXPECT_EQ(Errors->ReceivedCount, 1u);
  // Done here and not left to the teardown, because the queued datagram's data lies in Bytes,
  // which ends with this function.
  Unbind(Errors);
  // Removes Errors, which was bound last; Child stays listed for the teardown.
  Bound.pop_back();
}

TEST_F(Ip4RxTest, PendingReceiveTokenGetsTheDatagram) {
  struct Signalled {
    int Count = 0;
  } Seen;
  EFI_IP4_COMPLETION_TOKEN Token{};
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
                              [](EFI_EVENT, VOID *Context) { static_cast<Signalled *>(Context)->Count++; }, &Seen,
                              &Token.Event),
            EFI_SUCCESS);
  // The token is put straight into the child's map, before the frame arrives, so that delivery
  // finds it waiting.
  ASSERT_EQ(TokenMapInsertTail(&Child->RxTokens, &Token, nullptr), EFI_SUCCESS);
  Datagram D;
  D.Payload = {1, 2, 3, 4, 5, 6, 7, 8};
  Receive(D.Bytes());
  EXPECT_EQ(Seen.Count, 1);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  // The datagram went to the token, so nothing remains in the queue.
  EXPECT_EQ(Child->ReceivedCount, 0u);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  EFI_IP4_RECEIVE_DATA *RxData = Token.Packet.RxData;
  EXPECT_EQ(RxData->HeaderLength, 20u);
  EXPECT_EQ(RxData->DataLength, 8u);
  ASSERT_EQ(RxData->FragmentCount, 1u);
  EXPECT_EQ(std::memcmp(RxData->FragmentTable[0].FragmentBuffer, D.Payload.data(), 8), 0);
  // The header is back in wire order for the child.
  EXPECT_EQ(RxData->Header->SourceAddress.Addr[0], 10);
  EXPECT_EQ(FramesHeld(), 1u);
  // Signalling the recycle event gives the datagram back, so RxData must not be used after this
  // line.
  Bs()->SignalEvent(RxData->RecycleSignal);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
  Bs()->CloseEvent(Token.Event);
}

// ---- Fragments over the wire ---------------------------------------------

Frame FragmentBytes(UINT16 Id, UINT32 Start, UINT32 Length, bool More) {
  Datagram D;
  D.Id = Id;
  // The offset field counts units of 8 bytes, so Start must be a multiple of 8: 1480 is stored as
  // 185. Bit 0x2000 says that more fragments follow.
  D.Fragment = (UINT16)((More ? 0x2000 : 0) | (Start / 8));
  D.Payload.resize(Length);
  // Each byte holds its position in the whole datagram modulo 256, so byte 1480 is 200. A piece
  // put in the wrong place then shows up as a wrong value after reassembly.
  for (UINT32 Index = 0; Index < Length; Index++) D.Payload[Index] = (UINT8)(Start + Index);
  return D.Bytes();
}

TEST_F(Ip4RxTest, FragmentsAreReassembledAndTheirBuffersGoBackWithTheDatagram) {
  Receive(FragmentBytes(9, 1480, 520, false));  // last first
  Receive(FragmentBytes(9, 0, 1480, true));
  ASSERT_EQ(Child->ReceivedCount, 1u);
  NBUF *Whole = Queue(Child)[0];
  EXPECT_EQ(Whole->TotalSize, 2000u);
  // The first fragment's header as it came.
  EXPECT_EQ(+Whole->Ip.Ip4->TotalLength, 1500);
  // More-fragments set and offset 0: the field is left as the first fragment had it, although the
  // datagram is now whole.
  EXPECT_EQ(+Whole->Ip.Ip4->Fragment, IP4_HEAD_MF_MASK);
  std::vector<UINT8> Data(2000);
  // The payload is spread over two receive buffers; the copy gathers it into one for comparison.
  NbufCopy(Whole, 0, 2000, Data.data());
  for (UINT32 Index = 0; Index < 2000; Index++) ASSERT_EQ(Data[Index], (UINT8)Index) << Index;
  // Reassembly links the buffers rather than copying them, so both frames stay out until the child
  // lets the datagram go.
  EXPECT_EQ(FramesHeld(), 2u);
  Unbind(Child);
  Bound.clear();
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

TEST_F(Ip4RxTest, IncompleteDatagramExpiresAfter120TicksWithBuffersBack) {
  Receive(FragmentBytes(9, 0, 1480, true));
  // The pieces cover bytes 0 to 1479 and 2960 to 2967. The gap between them is never filled, so
  // only age can remove the entry.
  Receive(FragmentBytes(9, 2960, 8, false));
  EXPECT_EQ(FramesHeld(), 2u);
  Tick(119);
  // Checked one tick before the limit, so that expiring too early fails as well as expiring too
  // late.
  EXPECT_EQ(Service->Reassembly.EntryCount, 1u);
  EXPECT_EQ(FramesHeld(), 2u);
  Tick();
  EXPECT_EQ(Service->Reassembly.EntryCount, 0u);
  EXPECT_EQ(FramesHeld(), 0u);
  EXPECT_EQ(Child->ReceivedCount, 0u);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, FloodOfFragmentsNeitherStarvesTheLinkNorStopsReception) {
  // Many datagrams that never complete: the table keeps its bound, the link
  // keeps buffers to spare.
  for (UINT16 Id = 0; Id < 200; Id++) Receive(FragmentBytes(Id, 8, 8, true));
  EXPECT_EQ(Service->Reassembly.EntryCount, IP4_REASM_MAX_DATAGRAMS);
  // One buffer per remaining entry, which shows that entries pushed out gave theirs back.
  EXPECT_EQ(FramesHeld(), IP4_REASM_MAX_DATAGRAMS);
  ExpectReceptionGoesOn();
}

TEST_F(Ip4RxTest, ServiceTeardownHandsBackWhatReassemblyHolds) {
  Receive(FragmentBytes(9, 0, 1480, true));
  EXPECT_EQ(FramesHeld(), 1u);
  // The fixture's teardown stops the service; the leak check and MNP's
  // destruction (which refuses while buffers are out) follow.
}

}  // namespace

namespace {

using namespace ip4test;

// Adds no set-up of its own: each test sets the address and binds the children it needs.
class Ip4DeliverTest : public Ip4RxFixture {
 protected:
  // A receive token with a count of its completions. The event keeps a pointer to this object, so
  // it must stay in place until Recycle closes the event.
  struct Waiting {
    EFI_IP4_COMPLETION_TOKEN Token{};
    int Signals = 0;
  };
  void Await(IP4_INSTANCE_DATA *Child, Waiting &W) {
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
                                [](EFI_EVENT, VOID *Context) { static_cast<Waiting *>(Context)->Signals++; }, &W,
                                &W.Token.Event),
              EFI_SUCCESS);
    ASSERT_EQ(TokenMapInsertTail(&Child->RxTokens, &W.Token, nullptr), EFI_SUCCESS);
  }
  // Valid only after the token has completed, since it reads RxData. Giving the datagram back also
  // frees its receive buffer once no other child holds it.
  void Recycle(Waiting &W) {
    Bs()->SignalEvent(W.Token.Packet.RxData->RecycleSignal);
    Bs()->CloseEvent(W.Token.Event);
  }
};

TEST_F(Ip4DeliverTest, TwoChildrenShareOneFrameAndOnlyTheFirstServedGetsACopy) {
  SetDefaultAddress();
  IP4_INSTANCE_DATA *First = BoundChild(UdpConfig());
  IP4_INSTANCE_DATA *Second = BoundChild(UdpConfig());
  Waiting A, B;
  Await(First, A);
  Await(Second, B);
  Datagram D;
  D.Payload = {9, 8, 7, 6};
  // A single frame serves both waiting tokens.
  Receive(D.Bytes());
  ASSERT_EQ(A.Signals, 1);
  ASSERT_EQ(B.Signals, 1);
  EFI_IP4_RECEIVE_DATA *RxA = A.Token.Packet.RxData;
  EFI_IP4_RECEIVE_DATA *RxB = B.Token.Packet.RxData;
  // Different addresses show that the children do not share payload memory, so one cannot change
  // what the other reads.
  EXPECT_NE(RxA->FragmentTable[0].FragmentBuffer, RxB->FragmentTable[0].FragmentBuffer);
  EXPECT_EQ(std::memcmp(RxA->FragmentTable[0].FragmentBuffer, D.Payload.data(), 4), 0);
  EXPECT_EQ(std::memcmp(RxB->FragmentTable[0].FragmentBuffer, D.Payload.data(), 4), 0);
  // Both see the header in wire order, each its own.
  EXPECT_NE(RxA->Header, RxB->Header);
  // 20 bytes of header plus 4 of payload make 24.
  EXPECT_EQ(RxA->Header->TotalLength, HTONS(24));
  EXPECT_EQ(RxB->Header->TotalLength, HTONS(24));
  EXPECT_EQ(FramesHeld(), 1u);  // the second child holds MNP's buffer itself
  Recycle(A);
  Recycle(B);
  Settle();
  EXPECT_EQ(FramesHeld(), 0u);
}

TEST_F(Ip4DeliverTest, StoppingTheDefaultArpChildReplacesTheDefaultInterface) {
  SetDefaultAddress();
  EFI_HANDLE ArpHandle = Service->DefaultIf->ArpHandle;
  // Setting the address gave the interface an ARP child; its handle is what the driver is asked to
  // stop below.
  ASSERT_NE(ArpHandle, nullptr);
  // Set by hand so that the fall back to IP4_SVC_NOT_STARTED can be seen afterwards.
  Service->State = IP4_SVC_CONFIGURED;
  ASSERT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, ArpHandle, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(Service->DefaultIf, nullptr);
  // The old interface had an address, so an unconfigured one here means that it was replaced.
  EXPECT_FALSE(Service->DefaultIf->Configured);
  // The replacement takes the first place in the service's interface list.
  EXPECT_EQ(Service->Interfaces.ForwardLink, &Service->DefaultIf->Link);
  // The new interface already has a receive posted, so reception carries on without waiting for a
  // tick.
  EXPECT_NE(Service->DefaultIf->RecvRequest, nullptr);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);
  // The stopped ARP child is gone, and the replacement, having no address yet, has not made
  // another.
  EXPECT_EQ(Nic->ArpChildCount(), 0u);
}

}  // namespace
