// Reassembly: fragment orders, the overlap cases, duplicates, false
// datagrams, expiry and the bounds, with every fragment's buffer handed back
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "ReassemblyTestSupport.h"
#include "corvane/Ip4Reassembly.h"
#include "runtime/Containment.h"
#include "runtime/List.h"

namespace {

using ip4test::FragmentFactory;
using ip4test::FragmentSpec;
using ip4test::Pattern;

class ReassemblyTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
    IpRxInitReassembly(&Table);
  }
  void BeforeTeardown() override {
    IpRxCleanReassembly(&Table);
    EXPECT_TRUE(Fragments.AllRecycledOnce());
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
  }

  // Hands a fragment to the table; the answer is the whole datagram or null.
  NBUF *Feed(UINT32 Start, UINT32 Length, bool More, UINT8 Seed = 0, UINT16 Id = 1) {
    FragmentSpec Spec;
    Spec.Id = Id;
    Spec.Start = Start;
    Spec.Length = Length;
    Spec.More = More;
    Spec.Seed = Seed;
    return IpRxReassemble(&Table, Fragments.Make(Spec));
  }

  NBUF *FeedFrom(UINT32 Src, UINT16 Id, UINT32 Start, UINT32 Length, bool More) {
    FragmentSpec Spec;
    Spec.Src = Src;
    Spec.Id = Id;
    Spec.Start = Start;
    Spec.Length = Length;
    Spec.More = More;
    return IpRxReassemble(&Table, Fragments.Make(Spec));
  }

  bool Holds(UINT32 Src, UINT16 Id) {
    for (LIST_ENTRY &Bucket : Table.Bucket)
      for (LIST_ENTRY *Link : ListLinks(&Bucket)) {
        IP4_REASM_ENTRY *Entry = CONTAINER_OF(Link, IP4_REASM_ENTRY, Link);
        if (Entry->Src == Src && Entry->Id == Id) return true;
      }
    return false;
  }

  IP4_REASM_ENTRY *OnlyEntry() {
    IP4_REASM_ENTRY *Found = nullptr;
    for (LIST_ENTRY &Bucket : Table.Bucket)
      for (LIST_ENTRY *Link : ListLinks(&Bucket)) {
        EXPECT_EQ(Found, nullptr) << "more than one entry";
        Found = CONTAINER_OF(Link, IP4_REASM_ENTRY, Link);
      }
    return Found;
  }

  // The [Start, End) spans held by the only entry.
  std::vector<std::pair<INTN, INTN>> Spans() {
    std::vector<std::pair<INTN, INTN>> Out;
    IP4_REASM_ENTRY *Entry = OnlyEntry();
    if (Entry == nullptr) return Out;
    for (LIST_ENTRY *Link : ListLinks(&Entry->Fragments)) {
      NBUF *Packet = CONTAINER_OF(Link, NBUF, List);
      IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
      EXPECT_EQ((INTN)Packet->TotalSize, Clip->Length);
      EXPECT_EQ(Clip->Start + Clip->Length, Clip->End);
      Out.push_back({Clip->Start, Clip->End});
    }
    return Out;
  }

  IP4_REASM_TABLE Table;
  FragmentFactory Fragments;
};

using SpanList = std::vector<std::pair<INTN, INTN>>;

// Fragments of Total payload bytes in pieces of Piece bytes, in the order given.
std::vector<std::pair<UINT32, UINT32>> Cut(UINT32 Total, UINT32 Piece) {
  std::vector<std::pair<UINT32, UINT32>> Out;
  for (UINT32 Start = 0; Start < Total; Start += Piece) Out.push_back({Start, std::min(Piece, Total - Start)});
  return Out;
}

enum class Order { InOrder, Reverse, Random, LastFirst };

struct OrderCase {
  const char *Name;
  UINT32 Total;
  UINT32 Piece;
  Order Arrival;
};

class ReassemblyOrder : public ReassemblyTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReassemblyOrder, GivesTheWholeDatagramOnce) {
  const OrderCase &Case = GetParam();
  auto Pieces = Cut(Case.Total, Case.Piece);
  std::vector<size_t> Sequence(Pieces.size());
  for (size_t Index = 0; Index < Sequence.size(); Index++) Sequence[Index] = Index;
  switch (Case.Arrival) {
    case Order::InOrder: break;
    case Order::Reverse: std::reverse(Sequence.begin(), Sequence.end()); break;
    case Order::Random: std::shuffle(Sequence.begin(), Sequence.end(), std::mt19937(42)); break;
    case Order::LastFirst: std::rotate(Sequence.begin(), Sequence.end() - 1, Sequence.end()); break;
  }

  NBUF *Whole = nullptr;
  for (size_t Step = 0; Step < Sequence.size(); Step++) {
    auto [Start, Length] = Pieces[Sequence[Step]];
    NBUF *Answer = Feed(Start, Length, Start + Length < Case.Total);
    if (Step + 1 < Sequence.size()) {
      ASSERT_EQ(Answer, nullptr) << "complete after " << Step + 1 << " fragments";
    } else {
      Whole = Answer;
    }
  }
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Table.EntryCount, 0u);

  std::vector<UINT8> Expected(Case.Total);
  for (UINT32 Index = 0; Index < Case.Total; Index++) Expected[Index] = Pattern(Index);
  EXPECT_EQ(ip4test::Bytes(Whole), Expected);

  // The header is the first fragment's as it came (more fragments, offset
  // 0, its own length).
  IP4_HEADER *Head = Whole->Ip.Ip4;
  EXPECT_EQ(+Head->TotalLength, std::min(Case.Piece, Case.Total) + 20);
  EXPECT_EQ(Head->Fragment & (IP4_HEAD_MF_MASK | IP4_HEAD_OFFSET_MASK), IP4_HEAD_MF_MASK);
  EXPECT_EQ(Whole->TotalSize, Case.Total);
  EXPECT_EQ(IP4_GET_CLIP(Whole)->Start, 0);
  EXPECT_EQ(IP4_GET_CLIP(Whole)->Cast, 2u);

  // The fragments' buffers go back only with the whole datagram.
  EXPECT_EQ(Fragments.Outstanding(), Pieces.size());
  NbufFree(Whole);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

const OrderCase kOrders[] = {
    {"Two_InOrder", 2960, 1480, Order::InOrder},
    {"Two_Reverse", 2960, 1480, Order::Reverse},
    {"Eight_InOrder", 8 * 1480, 1480, Order::InOrder},
    {"Eight_Reverse", 8 * 1480, 1480, Order::Reverse},
    {"Eight_Random", 8 * 1480, 1480, Order::Random},
    {"Eight_LastFirst", 8 * 1480, 1480, Order::LastFirst},
    {"FortyFour_InOrder", 65000, 1480, Order::InOrder},
    {"FortyFour_Reverse", 65000, 1480, Order::Reverse},
    {"FortyFour_Random", 65000, 1480, Order::Random},
    {"Largest_Random", 65515, 1480, Order::Random},
    {"Tiny_Random", 512, 8, Order::Random},
};
INSTANTIATE_TEST_SUITE_P(Orders, ReassemblyOrder, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<OrderCase> &Info) { return Info.param.Name; });

TEST_F(ReassemblyTest, DuplicateIsDroppedAtOnce) {
  EXPECT_EQ(Feed(0, 16, true), nullptr);
  EXPECT_EQ(Feed(0, 16, true, 9), nullptr);  // same span
  EXPECT_EQ(Fragments.RecycledCount(1), 1);
  EXPECT_EQ(Feed(0, 8, true, 9), nullptr);  // shorter
  EXPECT_EQ(Fragments.RecycledCount(2), 1);
  EXPECT_EQ(Spans(), (SpanList{{0, 16}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 16);
}

TEST_F(ReassemblyTest, SameStartLongerIsCutBehindTheHeldOne) {
  Feed(0, 16, true);
  Feed(0, 24, true, 9);
  EXPECT_EQ(Spans(), (SpanList{{0, 16}, {16, 24}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 24);
}

TEST_F(ReassemblyTest, LaterOverlapIsCutAtItsHead) {
  Feed(0, 16, true);
  Feed(8, 16, true, 9);
  EXPECT_EQ(Spans(), (SpanList{{0, 16}, {16, 24}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 24);
}

TEST_F(ReassemblyTest, EarlierOverlapIsCutAtItsTailAndTheHeldBytesWin) {
  Feed(8, 16, true, 9);
  Feed(0, 16, true);
  EXPECT_EQ(Spans(), (SpanList{{0, 8}, {8, 24}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 24);
  NBUF *Whole = Feed(24, 8, false);
  ASSERT_NE(Whole, nullptr);
  std::vector<UINT8> Data = ip4test::Bytes(Whole);
  ASSERT_EQ(Data.size(), 32u);
  EXPECT_EQ(Data[7], Pattern(7));
  EXPECT_EQ(Data[8], Pattern(8, 9));  // from the fragment held first
  EXPECT_EQ(Data[23], Pattern(23, 9));
  NbufFree(Whole);
}

TEST_F(ReassemblyTest, CoveringFragmentReplacesTheHeldOnes) {
  Feed(8, 8, true);
  Feed(16, 8, true);
  Feed(0, 24, true, 9);
  EXPECT_EQ(Spans(), (SpanList{{0, 24}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 24);
  EXPECT_EQ(OnlyEntry()->FragmentCount, 1u);
  EXPECT_EQ(Fragments.RecycledCount(0), 1);
  EXPECT_EQ(Fragments.RecycledCount(1), 1);
}

TEST_F(ReassemblyTest, CoveringAndOverlappingTheNext) {
  Feed(8, 8, true);
  Feed(24, 16, true);
  Feed(0, 32, true, 9);  // covers [8,16), overlaps [24,40)
  EXPECT_EQ(Spans(), (SpanList{{0, 24}, {24, 40}}));
  EXPECT_EQ(OnlyEntry()->CurLen, 40);
}

TEST_F(ReassemblyTest, FragmentsBeyondTheLastMakeTheDatagramFalse) {
  Feed(0, 16, true);
  Feed(24, 8, true);
  EXPECT_EQ(Feed(16, 8, false), nullptr);  // "ends at 24": 32 bytes held, but the list ends at 32
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, LastFragmentDisagreeingWithAHeldEndIsFalse) {
  Feed(0, 8, true);
  Feed(16, 16, true);   // held up to 32
  EXPECT_EQ(Feed(8, 16, false), nullptr);  // "ends at 24": cut to [8,16), total 24, list ends at 32
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, SecondLastFragmentRunningFurtherIsFalse) {
  Feed(16, 8, false);  // total 24
  Feed(0, 8, true);
  // Another "last" fragment, ending at 32: it covers [16,24) and the total
  // stays 24, so the held fragments end past it.
  EXPECT_EQ(Feed(8, 24, false), nullptr);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, ExpiresAfter120TicksWhateverArrives) {
  Feed(0, 8, true);
  for (int Tick = 1; Tick < 120; Tick++) {
    IpRxAgeReassembly(&Table);
    if (Tick == 60) Feed(8, 8, true);  // a later fragment does not renew the life
  }
  ASSERT_NE(OnlyEntry(), nullptr);
  EXPECT_EQ(OnlyEntry()->Life, 1);
  EXPECT_EQ(Fragments.Outstanding(), 2u);
  IpRxAgeReassembly(&Table);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, DatagramsAreKeptApartByKey) {
  Feed(0, 8, true, 0, 1);
  Feed(0, 8, true, 0, 2);
  FragmentSpec Other;
  Other.Start = 8;
  Other.Length = 8;
  Other.Id = 1;
  Other.Protocol = 6;  // same id, other protocol: another datagram
  EXPECT_EQ(IpRxReassemble(&Table, Fragments.Make(Other)), nullptr);
  EXPECT_EQ(Table.EntryCount, 3u);
  NBUF *Whole = Feed(8, 8, false, 0, 1);
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(+Whole->Ip.Ip4->Identification, 1);
  NbufFree(Whole);
  EXPECT_EQ(Table.EntryCount, 2u);
}

TEST_F(ReassemblyTest, NewDatagramBeyondTheBoundPushesOutTheOldest) {
  for (UINT16 Id = 1; Id <= IP4_REASM_MAX_DATAGRAMS; Id++) {
    Feed(8, 8, true, 0, Id);
    IpRxAgeReassembly(&Table);  // Id 1 is the oldest
  }
  EXPECT_EQ(Table.EntryCount, IP4_REASM_MAX_DATAGRAMS);
  Feed(8, 8, true, 0, 100);
  EXPECT_EQ(Table.EntryCount, IP4_REASM_MAX_DATAGRAMS);
  EXPECT_EQ(Fragments.RecycledCount(0), 1);  // Id 1's fragment went back
  EXPECT_EQ(Fragments.Outstanding(), IP4_REASM_MAX_DATAGRAMS);
  // Id 2 is still there and completes.
  NBUF *Whole = Feed(0, 8, true, 0, 2);
  EXPECT_EQ(Whole, nullptr);
  Whole = Feed(16, 8, false, 0, 2);
  ASSERT_NE(Whole, nullptr);
  NbufFree(Whole);
}

// A large datagram whose fragments keep arriving completes intact while a
// stream of spoofed first fragments, each from a source of its own and far
// more than the table holds, passes between every two of its fragments.
TEST_F(ReassemblyTest, DatagramStillArrivingOutlivesAFloodOfStaleFirstFragments) {
  constexpr UINT32 Genuine = 0x0A000002, Piece = 1480, Pieces = 44;
  UINT32 Spoofed = 0xC6336400;
  NBUF *Whole = nullptr;
  for (UINT32 Index = 0; Index < Pieces; Index++) {
    for (UINTN Flood = 0; Flood < 3 * IP4_REASM_MAX_DATAGRAMS / 4; Flood++)
      EXPECT_EQ(FeedFrom(Spoofed++, 7, 0, Piece, true), nullptr);
    Whole = FeedFrom(Genuine, 1, Index * Piece, Piece, Index + 1 < Pieces);
    EXPECT_LE(Table.EntryCount, IP4_REASM_MAX_DATAGRAMS);
    EXPECT_LE(Table.Charge, IP4_REASM_MAX_BYTES);
  }
  ASSERT_NE(Whole, nullptr);
  std::vector<UINT8> Want(Pieces * Piece);
  for (size_t Offset = 0; Offset < Want.size(); Offset++) Want[Offset] = Pattern(Offset);
  EXPECT_EQ(ip4test::Bytes(Whole), Want);
  NbufFree(Whole);
}

// A source holding more than half the storage bound gives up its own
// datagrams for room, even recently added to ones, before anybody else's.
TEST_F(ReassemblyTest, SourceHoldingMostOfTheStorageLosesItsOwnFirst) {
  constexpr UINT32 Other = 0x0A000002, Hog = 0x0A000009, Piece = 1480;
  ASSERT_EQ(FeedFrom(Other, 1, 0, Piece, true), nullptr);  // the least recently added to
  UINT16 Id = 1;
  while (Table.Charge + 2 * Piece <= IP4_REASM_MAX_BYTES) {
    for (UINT32 Index = 0; Index < 16 && Table.Charge + 2 * Piece <= IP4_REASM_MAX_BYTES; Index++)
      ASSERT_EQ(FeedFrom(Hog, Id, Index * Piece, Piece, true), nullptr);
    Id++;
  }
  ASSERT_TRUE(Holds(Other, 1));
  // The storage bound is reached: the hog's least recent datagram goes.
  for (int Round = 0; Round < 4; Round++) EXPECT_EQ(FeedFrom(Hog, (UINT16)(Id + Round), 0, Piece, true), nullptr);
  EXPECT_TRUE(Holds(Other, 1));
  EXPECT_FALSE(Holds(Hog, 1));
  EXPECT_LE(Table.Charge, IP4_REASM_MAX_BYTES);
  NBUF *Whole = FeedFrom(Other, 1, Piece, Piece, false);
  ASSERT_NE(Whole, nullptr);
  NbufFree(Whole);
}

// Storage is charged per held fragment as its whole receive buffer and is
// given back when a datagram completes, expires, is cut away or dropped.
TEST_F(ReassemblyTest, ChargeFollowsWhatIsHeld) {
  EXPECT_EQ(FeedFrom(1, 1, 0, 64, true), nullptr);
  UINTN One = Table.Charge;
  EXPECT_GE(One, 20u + 64u);
  EXPECT_EQ(FeedFrom(1, 1, 0, 64, true), nullptr);  // a duplicate: not held
  EXPECT_EQ(Table.Charge, One);
  EXPECT_EQ(FeedFrom(1, 1, 0, 128, true), nullptr);  // cut behind the held one: its whole buffer is held
  EXPECT_GT(Table.Charge, 2 * One);
  EXPECT_EQ(FeedFrom(1, 2, 0, 64, true), nullptr);
  NBUF *Whole = FeedFrom(1, 1, 128, 8, false);
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Table.Charge, One);  // datagram 2 alone
  NbufFree(Whole);
  for (INTN Tick = 0; Tick < IP4_FRAGMENT_LIFE; Tick++) IpRxAgeReassembly(&Table);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_EQ(Table.Charge, 0u);
}

TEST_F(ReassemblyTest, TooManyFragmentsDropTheDatagram) {
  for (UINT32 Index = 0; Index < IP4_REASM_MAX_FRAGMENTS; Index++) Feed(Index * 16, 8, true);
  ASSERT_NE(OnlyEntry(), nullptr);
  EXPECT_EQ(OnlyEntry()->FragmentCount, IP4_REASM_MAX_FRAGMENTS);
  EXPECT_EQ(Feed(IP4_REASM_MAX_FRAGMENTS * 16, 8, true), nullptr);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, PayloadPastTheLargestDatagramIsDropped) {
  Feed(0, 8, true);
  // End 65520: even a 20-byte header makes it 65540 bytes.
  EXPECT_EQ(Feed(65512, 8, false), nullptr);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_EQ(Feed(65512, 8, false), nullptr);  // and no entry is made for one alone
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, HeaderPlusPayloadPastTheLargestDatagramIsDropped) {
  // 65504 payload bytes fit behind a 20-byte header but not behind 60.
  FragmentSpec First;
  First.Length = 32768;
  First.More = true;
  First.HeaderLength = 60;
  EXPECT_EQ(IpRxReassemble(&Table, Fragments.Make(First)), nullptr);
  EXPECT_EQ(Feed(32768, 65504 - 32768, false), nullptr);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

TEST_F(ReassemblyTest, CleanDropsEverything) {
  Feed(0, 8, true, 0, 1);
  Feed(8, 8, true, 0, 2);
  IpRxCleanReassembly(&Table);
  EXPECT_EQ(Table.EntryCount, 0u);
  EXPECT_TRUE(Fragments.AllRecycledOnce());
}

}  // namespace
